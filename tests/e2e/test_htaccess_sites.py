"""corvane_cmd with the stock .htaccess files of real frameworks and CMSs (Joomla, Drupal 7 and
10, WordPress as the README gives it, Symfony, Laravel, CakePHP, Magento 2, Nextcloud, MediaWiki's
short URLs, HTML5 Boilerplate's security and header sections, common recipes) over stand-in files, each with requests that show
its intent: routes, denied files, headers, redirects. The answers are the ones Apache 2.4 gives for
the same files and requests. Also the .htaccess faults found against Apache: access rules of a
rewritten file, listings refused by Options, E= values that belong to one request, paths longer
than the limits, and scripts in folders whose files stop them."""

import base64
import http.client
import os
import unittest

from corvane_e2e import ProgramTestCase, set_keys, wait_until

# Joomla 4's stock htaccess.txt, its comments shortened.
JOOMLA = r"""##
# @package    Joomla
# @copyright  (C) 2005 Open Source Matters, Inc. <https://www.joomla.org>
# @license    GNU General Public License version 2 or later; see LICENSE.txt
##

## No directory listings
<IfModule mod_autoindex.c>
	IndexIgnore *
</IfModule>

## Suppress mime type detection in browsers for unknown types
<IfModule mod_headers.c>
	Header always set X-Content-Type-Options "nosniff"
</IfModule>

## Can be commented out if causes errors, see notes above.
Options +FollowSymlinks
Options -Indexes

## Disable inline JavaScript when directly opening SVG files or embedding them with the object-tag
<FilesMatch "\.svg$">
  <IfModule mod_headers.c>
    Header always set Content-Security-Policy "script-src 'none'"
  </IfModule>
</FilesMatch>

## Mod_rewrite in use.

RewriteEngine On

## Begin - Rewrite rules to block out some common exploits.
# Block any script trying to base64_encode data within the URL.
RewriteCond %{QUERY_STRING} base64_encode[^(]*\([^)]*\) [OR]
# Block any script that includes a <script> tag in URL.
RewriteCond %{QUERY_STRING} (<|%3C)([^s]*s)+cript.*(>|%3E) [NC,OR]
# Block any script trying to set a PHP GLOBALS variable via URL.
RewriteCond %{QUERY_STRING} GLOBALS(=|\[|\%[0-9A-Z]{0,2}) [OR]
# Block any script trying to modify a _REQUEST variable via URL.
RewriteCond %{QUERY_STRING} _REQUEST(=|\[|\%[0-9A-Z]{0,2})
# Return 403 Forbidden header and show the content of the root home page
RewriteRule .* index.php [F]
#
## End - Rewrite rules to block out some common exploits.

## Begin - Joomla! core SEF Section.
#
# PHP FastCGI fix for HTTP Authorization, required for the API application
RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]
# -- SEF URLs for the API application
# If the requested path starts with /api/, the file is not /api/index.php
# and the request did not match any of the rules above, treat it as a
# request to the API application.
RewriteCond %{REQUEST_URI} ^/api/
RewriteCond %{REQUEST_URI} !^/api/index\.php
# and the requested path and file doesn't directly match a physical file
RewriteCond %{REQUEST_FILENAME} !-f
# and the requested path and file doesn't directly match a physical folder
RewriteCond %{REQUEST_FILENAME} !-d
# internally rewrite the request to the /api/index.php script
RewriteRule .* api/index.php [L]
# -- SEF URLs for the public frontend application
# If the requested path and file is not /index.php and the request
# has not already been internally rewritten to the index.php script
RewriteCond %{REQUEST_URI} !^/index\.php
# and the requested path and file doesn't directly match a physical file
RewriteCond %{REQUEST_FILENAME} !-f
# and the requested path and file doesn't directly match a physical folder
RewriteCond %{REQUEST_FILENAME} !-d
# internally rewrite the request to the index.php script
RewriteRule .* index.php [L]
#
## End - Joomla! core SEF Section.
"""

# Drupal 10's stock .htaccess, its comments shortened.
DRUPAL = r"""#
# Apache/PHP/Drupal settings:
#

# Protect files and directories from prying eyes.
<FilesMatch "\.(engine|inc|install|make|module|profile|po|sh|.*sql|theme|twig|tpl(\.php)?|xtmpl|yml)(~|\.sw[op]|\.bak|\.orig|\.save)?$|^(\.(?!well-known).*|Entries.*|Repository|Root|Tag|Template|composer\.(json|lock)|web\.config|yarn\.lock|package\.json)$|^#.*#$|\.php(~|\.sw[op]|\.bak|\.orig|\.save)$">
  <IfModule mod_authz_core.c>
    Require all denied
  </IfModule>
  <IfModule !mod_authz_core.c>
    Order allow,deny
  </IfModule>
</FilesMatch>

# Don't show directory listings for URLs which map to a directory.
Options -Indexes

# Set the default handler.
DirectoryIndex index.php index.html index.htm

# Add correct encoding for SVGZ.
AddType image/svg+xml svg svgz
AddEncoding gzip svgz

# Most of the following PHP settings cannot be changed at runtime.
<IfModule mod_php.c>
  php_value assert.active                   0
</IfModule>

# Requires mod_expires to be enabled.
<IfModule mod_expires.c>
  # Enable expirations.
  ExpiresActive On

  # Cache all files for 2 weeks after access (A).
  ExpiresDefault A1209600

  <FilesMatch \.php$>
    # Do not allow PHP scripts to be cached unless they explicitly send cache
    # headers themselves.
    ExpiresActive Off
  </FilesMatch>
</IfModule>

# Set a fallback resource if mod_rewrite is not enabled.
FallbackResource /index.php

# Various rewrite rules.
<IfModule mod_rewrite.c>
  RewriteEngine on

  # Set "protossl" to "s" if we were accessed via https://.
  RewriteRule ^ - [E=protossl]
  RewriteCond %{HTTPS} on
  RewriteRule ^ - [E=protossl:s]

  # Make sure Authorization HTTP header is available to PHP
  # even when running as CGI or FastCGI.
  RewriteRule ^ - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]

  # Block access to "hidden" directories whose names begin with a period.
  RewriteRule "/\.|^\.(?!well-known/)" - [F]

  # To redirect all users to access the site WITH the 'www.' prefix:
  # RewriteCond %{HTTP_HOST} .
  # RewriteCond %{HTTP_HOST} !^www\. [NC]
  # RewriteRule ^ http%{ENV:protossl}://www.%{HTTP_HOST}%{REQUEST_URI} [L,R=301]

  # Modify the RewriteBase if you are using Drupal in a subdirectory.
  # RewriteBase /drupal

  # Redirect common PHP files to their new locations.
  RewriteCond %{REQUEST_URI} ^(.*)?/(install\.php) [OR]
  RewriteCond %{REQUEST_URI} ^(.*)?/(rebuild\.php)
  RewriteCond %{REQUEST_URI} !core
  RewriteRule ^ %1/core/%2 [L,QSA,R=301]

  # Rewrite install.php during installation to see if mod_rewrite is working
  RewriteRule ^core/install\.php core/install.php?rewrite=ok [QSA,L]

  # Pass all requests not referring directly to files in the filesystem to
  # index.php.
  RewriteCond %{REQUEST_FILENAME} !-f
  RewriteCond %{REQUEST_FILENAME} !-d
  RewriteCond %{REQUEST_URI} !=/favicon.ico
  RewriteRule ^ index.php [L]

  # For security reasons, deny access to other PHP files on public sites.
  # Allow access to PHP files in /core (like authorize.php or install.php):
  RewriteCond %{REQUEST_URI} !/core/[^/]*\.php$
  # Allow access to test-specific PHP files:
  RewriteCond %{REQUEST_URI} !/core/modules/system/tests/https?\.php
  # Allow access to Statistics module's custom front controller.
  RewriteCond %{REQUEST_URI} !/core/modules/statistics/statistics\.php$
  # Deny access to any other PHP files that do not match the rules above.
  # Specifically, disallow autoload.php from being served directly.
  RewriteRule "^(.+/.*|autoload)\.php($|/)" - [F]

  # Rules to correctly serve gzip compressed CSS and JS files.
  # Requires both mod_rewrite and mod_headers to be enabled.
  <IfModule mod_headers.c>
    # Serve gzip compressed CSS files if they exist and the client accepts gzip.
    RewriteCond %{HTTP:Accept-encoding} gzip
    RewriteCond %{REQUEST_FILENAME}\.gz -s
    RewriteRule ^(.*)\.css $1\.css\.gz [QSA]

    # Serve gzip compressed JS files if they exist and the client accepts gzip.
    RewriteCond %{HTTP:Accept-encoding} gzip
    RewriteCond %{REQUEST_FILENAME}\.gz -s
    RewriteRule ^(.*)\.js $1\.js\.gz [QSA]

    # Serve correct content types, and prevent double compression.
    RewriteRule \.css\.gz$ - [T=text/css,E=no-gzip:1,E=no-brotli:1]
    RewriteRule \.js\.gz$ - [T=text/javascript,E=no-gzip:1,E=no-brotli:1]

    <FilesMatch "(\.js\.gz|\.css\.gz)$">
      # Serve correct encoding type.
      Header set Content-Encoding gzip
      # Force proxies to cache gzipped & non-gzipped css/js files separately.
      Header append Vary Accept-Encoding
    </FilesMatch>
  </IfModule>
</IfModule>

# Various header fixes.
<IfModule mod_headers.c>
  # Disable content sniffing, since it's an attack vector.
  Header always set X-Content-Type-Options nosniff
  # Disable Proxy header, since it's an attack vector.
  RequestHeader unset Proxy
</IfModule>
"""

# Symfony's apache-pack public/.htaccess (symfony/recipes-contrib), its comments shortened.
SYMFONY = r"""# Use the front controller as index file.
DirectoryIndex index.php

# Disabling MultiViews prevents unwanted negotiation, e.g. "/index" should not resolve
# to the front controller "/index.php" but be rewritten to "/index.php/index".
<IfModule mod_negotiation.c>
    Options -MultiViews
</IfModule>

<IfModule mod_rewrite.c>
    RewriteEngine On

    # Determine the RewriteBase automatically and set it as environment variable.
    RewriteCond %{REQUEST_URI}::$1 ^(/.+)/(.*)::\2$
    RewriteRule ^(.*) - [E=BASE:%1]

    # Sets the HTTP_AUTHORIZATION header removed by Apache
    RewriteCond %{HTTP:Authorization} .
    RewriteRule ^ - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]

    # Redirect to URI without front controller to prevent duplicate content
    # (with and without `/index.php`). Only do this redirect on the initial
    # rewrite by Apache and not on subsequent cycles.
    RewriteCond %{ENV:REDIRECT_STATUS} ^$
    RewriteRule ^index\.php(?:/(.*)|$) %{ENV:BASE}/$1 [R=301,L]

    # If the requested filename exists, simply serve it.
    # We only want to let Apache serve files and not directories.
    RewriteCond %{REQUEST_FILENAME} -f
    RewriteRule ^ - [L]

    # Rewrites link with anchor
    RewriteRule ^(.*)#(.*)$ %{REQUEST_URI} [R=301,L,NE]

    # Rewrite all other queries to the front controller.
    RewriteRule ^ %{ENV:BASE}/index.php [L]
</IfModule>

<IfModule !mod_rewrite.c>
    <IfModule mod_alias.c>
        # When mod_rewrite is not available, we instruct a temporary redirect of
        # the start page to the front controller explicitly.
        RedirectMatch 307 ^/$ /index.php/
    </IfModule>
</IfModule>
"""

# A Laravel installation's root .htaccess (the usual one: everything goes to public/) and
# Laravel's own public/.htaccess (laravel/laravel).
LARAVEL_ROOT = r"""<IfModule mod_rewrite.c>
    RewriteEngine On
    RewriteRule ^(.*)$ public/$1 [L]
</IfModule>
"""

LARAVEL_PUBLIC = r"""<IfModule mod_rewrite.c>
    <IfModule mod_negotiation.c>
        Options -MultiViews -Indexes
    </IfModule>

    RewriteEngine On

    # Redirect Trailing Slashes If Not A Folder...
    RewriteCond %{REQUEST_FILENAME} !-d
    RewriteRule ^(.*)/$ /$1 [L,R=301]

    # Handle Front Controller...
    RewriteCond %{REQUEST_FILENAME} !-d
    RewriteCond %{REQUEST_FILENAME} !-f
    RewriteRule ^ index.php [L]

    # Handle Authorization Header
    RewriteCond %{HTTP:Authorization} .
    RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]
</IfModule>
"""

# CakePHP 4's application skeleton (cakephp/app): the root .htaccess and webroot/.htaccess.
CAKEPHP_ROOT = r"""# Uncomment the following to prevent the httpoxy vulnerability
# See: https://httpoxy.org/
#<IfModule mod_headers.c>
#    RequestHeader unset Proxy
#</IfModule>

<IfModule mod_rewrite.c>
    RewriteEngine on
    RewriteRule    ^(\.well-known/.*)$ $1 [L]
    RewriteRule    ^$    webroot/    [L]
    RewriteRule    (.*) webroot/$1    [L]
</IfModule>
"""

CAKEPHP_WEBROOT = r"""<IfModule mod_rewrite.c>
    RewriteEngine On
    RewriteCond %{REQUEST_FILENAME} !-f
    RewriteRule ^ index.php [L]
    RewriteCond %{HTTP:Authorization} ^(.*)
    RewriteRule .* - [e=HTTP_AUTHORIZATION:%1]
</IfModule>
"""

# Drupal 7's stock .htaccess, its comments shortened.
DRUPAL7 = r"""#
# Apache/PHP/Drupal settings:
#

# Protect files and directories from prying eyes.
<FilesMatch "\.(engine|inc|info|install|make|module|profile|test|po|sh|.*sql|theme|tpl(\.php)?|xtmpl)(~|\.sw[op]|\.bak|\.orig|\.save)?$|^(\..*|Entries.*|Repository|Root|Tag|Template|composer\.(json|lock))$|^#.*#$|\.php(~|\.sw[op]|\.bak|\.orig\.save)$">
  Order allow,deny
</FilesMatch>

# Don't show directory listings for URLs which map to a directory.
Options -Indexes

# Follow symbolic links in this directory.
Options +FollowSymLinks

# Make Drupal handle any 404 errors.
ErrorDocument 404 /index.php

# Set the default handler.
DirectoryIndex index.php index.html index.htm

# Override PHP settings that cannot be changed at runtime.

# PHP 5, Apache 1 and 2.
<IfModule mod_php5.c>
  php_flag magic_quotes_gpc                 off
  php_flag magic_quotes_sybase              off
  php_flag register_globals                 off
  php_flag session.auto_start               off
  php_value mbstring.http_input             pass
  php_value mbstring.http_output            pass
  php_flag mbstring.encoding_translation    off
</IfModule>

# Requires mod_expires to be enabled.
<IfModule mod_expires.c>
  # Enable expirations.
  ExpiresActive On

  # Cache all files for 2 weeks after access (A).
  ExpiresDefault A1209600

  <FilesMatch \.php$>
    # Do not allow PHP scripts to be cached unless they explicitly send cache
    # headers themselves.
    ExpiresActive Off
  </FilesMatch>
</IfModule>

# Various rewrite rules.
<IfModule mod_rewrite.c>
  RewriteEngine on

  # Set "protossl" to "s" if we were accessed via https://.
  RewriteRule ^ - [E=protossl]
  RewriteCond %{HTTPS} on
  RewriteRule ^ - [E=protossl:s]

  # Make sure Authorization HTTP header is available to PHP
  # even when running as CGI or FastCGI.
  RewriteRule ^ - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]

  # Block access to "hidden" directories whose names begin with a period.
  RewriteRule "(^|/)\." - [F]

  # RewriteCond %{HTTP_HOST} !^www\. [NC]
  # RewriteRule ^ http%{ENV:protossl}://www.%{HTTP_HOST}%{REQUEST_URI} [L,R=301]

  # Pass all requests not referring directly to files in the filesystem to
  # index.php. Clean URLs are handled in drupal_environment_initialize().
  RewriteCond %{REQUEST_FILENAME} !-f
  RewriteCond %{REQUEST_FILENAME} !-d
  RewriteCond %{REQUEST_URI} !=/favicon.ico
  RewriteRule ^ index.php [L]

  # Rules to correctly serve gzip compressed CSS and JS files.
  # Requires both mod_rewrite and mod_headers to be enabled.
  <IfModule mod_headers.c>
    # Serve gzip compressed CSS files if they exist and the client accepts gzip.
    RewriteCond %{HTTP:Accept-encoding} gzip
    RewriteCond %{REQUEST_FILENAME}\.gz -s
    RewriteRule ^(.*)\.css $1\.css\.gz [QSA]

    # Serve gzip compressed JS files if they exist and the client accepts gzip.
    RewriteCond %{HTTP:Accept-encoding} gzip
    RewriteCond %{REQUEST_FILENAME}\.gz -s
    RewriteRule ^(.*)\.js $1\.js\.gz [QSA]

    # Serve correct content types, and prevent mod_deflate double gzip.
    RewriteRule \.css\.gz$ - [T=text/css,E=no-gzip:1]
    RewriteRule \.js\.gz$ - [T=text/javascript,E=no-gzip:1]

    <FilesMatch "(\.js\.gz|\.css\.gz)$">
      # Serve correct encoding type.
      Header set Content-Encoding gzip
      # Force proxies to cache gzipped & non-gzipped css/js files separately.
      Header append Vary Accept-Encoding
    </FilesMatch>
  </IfModule>
</IfModule>

# Add headers to all responses.
<IfModule mod_headers.c>
  # Disable content sniffing, since it's an attack vector.
  Header always set X-Content-Type-Options nosniff
</IfModule>
"""


def magento_deny(name):
    """One of Magento 2's blocks that refuse a file of its root, for Apache 2.2 and 2.4."""
    return ("    <Files %s>\n        <IfVersion < 2.4>\n            order allow,deny\n"
            "            deny from all\n        </IfVersion>\n        <IfVersion >= 2.4>\n"
            "            Require all denied\n        </IfVersion>\n    </Files>\n" % name)


MAGENTO_HEADERS = r"""<IfModule mod_headers.c>
    Header set X-UA-Compatible "IE=edge"

    # `mod_headers` cannot match based on the content-type, however,
    # the `X-UA-Compatible` response header should be send only for
    # HTML documents and not for the other resources.

    <FilesMatch "\.(appcache|atom|bbaw|bmp|crx|css|cur|eot|f4[abpv]|flv|geojson|gif|htc|ico|jpe?g|js|json(ld)?|m4[av]|manifest|map|mp4|oex|og[agv]|opus|otf|pdf|png|rdf|rss|safariextz|svgz?|swf|topojson|tt[cf]|txt|vcard|vcf|vtt|webapp|web[mp]|webmanifest|woff2?|xloc|xml|xpi)$">
        Header unset X-UA-Compatible
    </FilesMatch>
</IfModule>
"""

MAGENTO_PHP_AND_REWRITES = r"""############################################
## default index file

    DirectoryIndex index.php

<IfModule mod_php7.c>
############################################
## adjust memory limit

    php_value memory_limit 756M
    php_value max_execution_time 18000

############################################
## disable automatic session start
## before autoload was initialized

    php_flag session.auto_start off

###########################################
## disable user agent verification to not break multiple image upload

    php_flag suhosin.session.cryptua off
</IfModule>
<IfModule mod_security.c>
###########################################
## disable POST processing to not break multiple image upload

    SecFilterEngine Off
    SecFilterScanPOST Off
</IfModule>

<IfModule mod_deflate.c>

############################################
## enable apache served files compression
## http://developer.yahoo.com/performance/rules.html#gzip

    # Insert filter on all content
    ###SetOutputFilter DEFLATE
    # Insert filter on selected content types only
    #AddOutputFilterByType DEFLATE text/html text/plain text/xml text/css text/javascript

    # Netscape 4.x has some problems...
    #BrowserMatch ^Mozilla/4 gzip-only-text/html

    # Don't compress images
    #SetEnvIfNoCase Request_URI \.(?:gif|jpe?g|png)$ no-gzip dont-vary

    # Make sure proxies don't deliver the wrong content
    #Header append Vary User-Agent env=!dont-vary

</IfModule>

<IfModule mod_ssl.c>

############################################
## make HTTPS env vars available for CGI mode

    SSLOptions StdEnvVars

</IfModule>

<IfModule mod_rewrite.c>

############################################
## enable rewrites

    Options +FollowSymLinks
    RewriteEngine on

############################################
## you can put here your magento root folder
## path relative to web root

    #RewriteBase /magento/

############################################
## workaround for HTTP authorization
## in CGI environment

    RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]

############################################
## TRACE and TRACK HTTP methods disabled to prevent XSS attacks

    RewriteCond %{REQUEST_METHOD} ^TRAC[EK]
    RewriteRule .* - [L,R=405]

############################################
## never rewrite for existing files, directories and links

    RewriteCond %{REQUEST_FILENAME} !-f
    RewriteCond %{REQUEST_FILENAME} !-d
    RewriteCond %{REQUEST_FILENAME} !-l

############################################
## rewrite everything else to index.php

    RewriteRule .* index.php [L]

</IfModule>


############################################
## Prevent character encoding issues from server overrides
## If you still have problems, use the second line instead

    AddDefaultCharset Off
    #AddDefaultCharset UTF-8
"""

# Magento 2.4's root .htaccess, its comments shortened.
MAGENTO_ROOT = r"""############################################
## overrides deployment configuration mode value
## use command bin/magento deploy:mode:set to switch modes

#   SetEnv MAGE_MODE developer

############################################
## uncomment these lines for CGI mode
## make sure to specify the correct cgi php binary file name
## it might be /cgi-bin/php-cgi

#    Action php5-cgi /cgi-bin/php5-cgi
#    AddHandler php5-cgi .php

""" + MAGENTO_PHP_AND_REWRITES + r"""    AddType 'text/html; charset=UTF-8' html

<IfModule mod_expires.c>

############################################
## Add default Expires header
## http://developer.yahoo.com/performance/rules.html#expires

    ExpiresDefault "access plus 1 year"
    ExpiresByType text/html A0
    ExpiresByType text/plain A0

</IfModule>

###########################################
## Deny access to root files to hide sensitive application information
    RedirectMatch 403 /\.git

""" + "".join(magento_deny(name) for name in (
    "composer.json", "composer.lock", ".gitignore", ".htaccess", ".htaccess.sample",
    ".php_cs.dist", ".travis.yml", "CHANGELOG.md", "COPYING.txt", "Gruntfile.js", "LICENSE.txt",
    "LICENSE_AFL.txt", "nginx.conf.sample", "package.json", "php.ini.sample", "README.md",
    "magento_umask", "auth.json", ".user.ini")) + r"""
# For 404s and 403s that aren't handled by the application, show plain 404 response
ErrorDocument 404 /pub/errors/404.php
ErrorDocument 403 /pub/errors/404.php

################################
## If running in cluster environment, uncomment this
## http://developer.yahoo.com/performance/rules.html#etags

    #FileETag none

""" + MAGENTO_HEADERS

# Magento 2.4's pub/.htaccess, its comments shortened.
MAGENTO_PUB = r"""############################################
## Optional override of deployment mode. We recommend you use the
## command bin/magento deploy:mode:set to switch modes instead

# Options are default, production, or developer
#   SetEnv MAGE_MODE default

""" + MAGENTO_PHP_AND_REWRITES + r"""
<IfModule mod_expires.c>
    ExpiresDefault "access plus 1 year"
    ExpiresByType text/html A0
    ExpiresByType text/plain A0
</IfModule>

###########################################
## Deny access to release notes to prevent disclosure of the installed Magento version

""" + magento_deny("RELEASE_NOTES.txt") + r"""
# For 404s and 403s that aren't handled by the application, show plain 404 response
ErrorDocument 404 /errors/404.php
ErrorDocument 403 /errors/404.php

""" + MAGENTO_HEADERS

# Magento 2.4's pub/media/.htaccess (the upload folder), its MIME and expiry tail shortened.
MAGENTO_MEDIA = r"""Options -Indexes

<IfModule mod_php5.c>
php_flag engine 0
</IfModule>

<IfModule mod_php7.c>
php_flag engine 0
</IfModule>

AddHandler cgi-script .php .pl .py .jsp .asp .htm .shtml .sh .cgi
Options -ExecCGI

<FilesMatch ".+\.(ph(p[3457]?|t|tml)|[aj]sp|p[ly]|sh|cgi|shtml?|html?)$">
SetHandler default-handler
</FilesMatch>

<IfModule mod_rewrite.c>

############################################
## enable rewrites

    Options +FollowSymLinks
    RewriteEngine on

    ## you can put here your magento root folder
    ## path relative to web root
    #RewriteBase /magento/

############################################
## never rewrite for existing files
    RewriteCond %{REQUEST_FILENAME} !-f

############################################
## rewrite everything else to get.php

    RewriteRule .* ../get.php [L]
</IfModule>

############################################
## setting MIME types

# JavaScript
AddType application/javascript js jsonp
AddType application/json json

# Images and icons
AddType image/svg+xml svg svgz
AddEncoding gzip svgz

<IfModule mod_expires.c>
    ExpiresActive On
    ExpiresDefault "access plus 1 year"
</IfModule>
"""

# Nextcloud's .htaccess (nextcloud/server), its rule comments shortened.
NEXTCLOUD = r"""<IfModule mod_headers.c>
    <IfModule mod_setenvif.c>
        <IfModule mod_fcgid.c>
            SetEnvIfNoCase ^Authorization$ "(.+)" XAUTHORIZATION=$1
            RequestHeader set XAuthorization %{XAUTHORIZATION}e env=XAUTHORIZATION
        </IfModule>
        <IfModule mod_proxy_fcgi.c>
            SetEnvIfNoCase Authorization "(.+)" HTTP_AUTHORIZATION=$1
        </IfModule>
        <IfModule mod_lsapi.c>
            SetEnvIfNoCase ^Authorization$ "(.+)" XAUTHORIZATION=$1
            RequestHeader set XAuthorization %{XAUTHORIZATION}e env=XAUTHORIZATION
        </IfModule>
    </IfModule>

    <IfModule mod_env.c>
        # Add security and privacy related headers
        # Avoid doubled headers by unsetting headers in "onsuccess" table,
        # then add headers to "always" table: https://github.com/nextcloud/server/pull/19002

        <If "%{REQUEST_URI} =~ m#/login$#">
            # Only on the login page we need any Origin or Referer header set.
            Header onsuccess unset Referrer-Policy
            Header always set Referrer-Policy "same-origin"
        </If>
        <Else>
            Header onsuccess unset Referrer-Policy
            Header always set Referrer-Policy "no-referrer"
        </Else>

        Header onsuccess unset X-Content-Type-Options
        Header always set X-Content-Type-Options "nosniff"

        Header onsuccess unset X-Frame-Options
        Header always set X-Frame-Options "SAMEORIGIN"

        Header onsuccess unset X-Permitted-Cross-Domain-Policies
        Header always set X-Permitted-Cross-Domain-Policies "none"

        Header onsuccess unset X-Robots-Tag
        Header always set X-Robots-Tag "noindex, nofollow"

        SetEnv modHeadersAvailable true
    </IfModule>

    # Add cache control for static resources
    <FilesMatch "\.(css|js|mjs|svg|gif|png|jpg|webp|ico|wasm|tflite)$">
        <If "%{QUERY_STRING} =~ /(^|&)v=/">
            Header set Cache-Control "max-age=15778463, immutable"
        </If>
        <Else>
            Header set Cache-Control "max-age=15778463"
        </Else>
    </FilesMatch>

    # Let browsers cache OTF and WOFF files for a week
    <FilesMatch "\.(otf|woff2?)$">
        Header set Cache-Control "max-age=604800"
    </FilesMatch>
</IfModule>

<IfModule mod_php.c>
    php_value default_charset 'UTF-8'
    php_value output_buffering 0
    <IfModule mod_env.c>
        SetEnv htaccessWorking true
    </IfModule>
</IfModule>

<IfModule mod_mime.c>
    AddType image/svg+xml svg svgz
    AddType application/wasm wasm
    AddEncoding gzip svgz
    # Serve ESM javascript files (.mjs) with correct mime type
    AddType text/javascript js mjs
</IfModule>

<IfModule mod_dir.c>
    DirectoryIndex index.php index.html
</IfModule>

<IfModule pagespeed_module>
    ModPagespeed Off
</IfModule>

#############
#### Rewrites
#############

<IfModule mod_rewrite.c>
    RewriteEngine on

    RewriteRule .* - [env=HTTP_AUTHORIZATION:%{HTTP:Authorization}]

    RewriteCond %{HTTP_USER_AGENT} DavClnt
    RewriteRule ^$ /remote.php/webdav/ [L,R=302]

    RewriteRule ^\.well-known/carddav /remote.php/dav/ [R=301,L]

    RewriteRule ^\.well-known/caldav /remote.php/dav/ [R=301,L]

    RewriteRule ^remote/(.*) remote.php [L]

    RewriteRule ^(?:build|tests|config|lib|3rdparty|templates)/.* - [R=404,L]

    RewriteRule ^(?:composer\.(?:json|lock)|package(?:-lock)?\.json|core/shipped\.json)$ - [R=404,L]

    RewriteRule ^\.well-known/(?!acme-challenge|pki-validation) /index.php [L]

    RewriteRule ^ocm-provider/?$ index.php [L]

    RewriteRule ^(?:\.(?!well-known)|autotest|occ|issue|indie|db_|console).* - [R=404,L]

</IfModule>

<IfModule mod_setenvif.c>
    SetEnvIfNoCase Transfer-Encoding "chunked" proxy-sendcl=1
</IfModule>

<IfModule mod_env.c>
    SetEnv ap_trust_cgilike_cl
</IfModule>

AddDefaultCharset utf-8
Options -Indexes
"""

# MediaWiki with short URLs (Manual:Short URL/Apache) in the document root, and two of the
# .htaccess files MediaWiki ships in its own folders.
MEDIAWIKI_ROOT = r"""## https://www.mediawiki.org/wiki/Manual:Short_URL/Apache

# Enable the rewrite engine
RewriteEngine On

# Short URL for wiki pages
RewriteRule ^/?wiki(/.*)?$ %{DOCUMENT_ROOT}/w/index.php [L]

# Redirect / to Main Page
RewriteRule ^/*$ %{DOCUMENT_ROOT}/w/index.php [L]
"""

MEDIAWIKI_DENY = "Require all denied\n"

MEDIAWIKI_IMAGES = r"""# Protect against bug T30235
<IfModule rewrite_module>
	RewriteEngine On
	RewriteOptions inherit
	RewriteCond %{QUERY_STRING} \.[^\\/:*?\x22<>|%]+(#|\?|$) [nocase]
	RewriteRule . - [forbidden]
	# Fix for bug T64289
	Options +FollowSymLinks
</IfModule>
"""

# The security and header sections of HTML5 Boilerplate's Apache configuration
# (h5bp/server-configs-apache), their comments shortened.
H5BP = r"""# ----------------------------------------------------------------------
# | Frame Options                                                      |
# ----------------------------------------------------------------------

<IfModule mod_headers.c>
    Header always set X-Frame-Options "DENY" "expr=%{CONTENT_TYPE} =~ m#text/html#i"
</IfModule>

# ----------------------------------------------------------------------
# | Content Security Policy (CSP)                                      |
# ----------------------------------------------------------------------

<IfModule mod_headers.c>
    Header always set Content-Security-Policy "\
        default-src 'self';\
        base-uri 'none';\
        form-action 'self';\
        frame-ancestors 'none';\
        object-src 'none';\
        upgrade-insecure-requests;\
        " "expr=%{CONTENT_TYPE} =~ m#text\/(html|javascript)|application\/pdf|xml#i"
</IfModule>

# ----------------------------------------------------------------------
# | File access                                                        |
# ----------------------------------------------------------------------

# Block access to directories without a default document.
Options -Indexes

# Block access to all hidden files and directories except for the
# visible content from within the `/.well-known/` hidden directory.
<IfModule mod_rewrite.c>
    RewriteEngine On
    RewriteCond %{REQUEST_URI} "!(^|/)\.well-known/([^./]+./?)+$" [NC]
    RewriteCond %{SCRIPT_FILENAME} -d [OR]
    RewriteCond %{SCRIPT_FILENAME} -f
    RewriteRule "(^|/)\." - [F]
</IfModule>

# Block access to files that can expose sensitive information.
<IfModule mod_authz_core.c>
    <FilesMatch "(^#.*#|\.(bak|conf|dist|fla|in[ci]|log|orig|psd|sh|sql|sw[op])|~)$">
        Require all denied
    </FilesMatch>
</IfModule>

# ----------------------------------------------------------------------
# | HTTP Strict Transport Security (HSTS)                              |
# ----------------------------------------------------------------------

<IfModule mod_headers.c>
    Header always set Strict-Transport-Security "max-age=16070400; includeSubDomains" "expr=%{HTTPS} == 'on'"
</IfModule>

# ----------------------------------------------------------------------
# | Content Type Options                                               |
# ----------------------------------------------------------------------

<IfModule mod_headers.c>
    Header always set X-Content-Type-Options "nosniff"
</IfModule>

# ----------------------------------------------------------------------
# | Referrer Policy                                                    |
# ----------------------------------------------------------------------

<IfModule mod_headers.c>
    Header always set Referrer-Policy "strict-origin-when-cross-origin" "expr=%{CONTENT_TYPE} =~ m#text\/(css|html|javascript)|application\/pdf|xml#i"
</IfModule>

# ----------------------------------------------------------------------
# | Server-side technology information                                 |
# ----------------------------------------------------------------------

<IfModule mod_headers.c>
    Header unset X-Powered-By
    Header always unset X-Powered-By
</IfModule>

# ----------------------------------------------------------------------
# | Server software information                                        |
# ----------------------------------------------------------------------

ServerSignature Off
"""

# Recipes users copy into their .htaccess files: extension-less .html pages (with "\ " in the
# pattern), a staging site open to one network or a login, and a bot block.
REMOVE_HTML = r"""RewriteEngine On
RewriteCond %{THE_REQUEST} ^[A-Z]{3,9}\ /([^\ ]+)\.html\ HTTP/
RewriteRule ^ /%1 [R=301,L]
RewriteCond %{REQUEST_FILENAME}.html -f
RewriteRule ^(.*)$ $1.html [L]
"""

STAGING = r"""AuthType Basic
AuthName "Staging"
AuthUserFile %s
<RequireAny>
    Require ip %s
    Require valid-user
</RequireAny>
"""

BOT_BLOCK = r"""SetEnvIfNoCase User-Agent "(scrapy|badbot)" bad_bot
<RequireAll>
    Require all granted
    Require not env bad_bot
</RequireAll>
"""

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_block(first, last):
    """The indented block of README.md from the line first to the line last, unindented."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("    " + first)
    end = lines.index("    " + last, start)
    return "\n".join(line[4:] for line in lines[start:end + 1]) + "\n"


# Stand-in of a script that a handler runs: it answers "RAN" (cfg/cgi.txt runs it with /bin/sh).
SCRIPT = "echo 'Content-Type: text/plain'\necho\necho RAN\n"


class SiteCase(ProgramTestCase):
    """A running corvane_cmd whose htdocs holds the given files (a stock site owns its document
    root: the shipped start page is removed). Without handlers the stand-in .php files come back
    as text and tell which file a request reached."""

    def serve(self, files, handlers="# no script handlers in this test\n", options=()):
        self.folder.remove("htdocs/index.html")
        for name, content in files.items():
            self.folder.write("htdocs/" + name, content)
        self.folder.write("cfg/cgi.txt", handlers)
        self.folder.write("cfg/speed.txt",
                          set_keys(self.folder.read("cfg/speed.txt"), threads="2",
                                   show_directory_index="true", htaccess_support="true"))
        self.process = self.folder.start(*options)
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)

    def get(self, path, headers=None, method="GET"):
        """(status, headers as a dict of lower-case names, body) of the request, sent as
        written."""
        connection = http.client.HTTPConnection("127.0.0.1", self.folder.http_port, timeout=20)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            body = response.read().decode("utf-8", "replace")
            return (response.status, {k.lower(): v for k, v in response.getheaders()}, body)
        finally:
            connection.close()

    def check(self, cases):
        """cases: (path, request headers, status, body or Location or None), optionally followed
        by the method."""
        for case in cases:
            path, headers, status, expected = case[:4]
            method = case[4] if len(case) > 4 else "GET"
            with self.subTest(path=path[:80], headers=headers, method=method):
                got, answer_headers, body = self.get(path, headers, method)
                self.assertEqual(got, status, body[:300])
                if expected is not None and 300 <= status < 400:
                    self.assertEqual(answer_headers.get("location"), expected)
                elif expected is not None:
                    self.assertEqual(body.strip(), expected)

    def check_headers(self, path, expected, headers=None):
        """expected: header name to its value, or None where the header must be absent."""
        _, answer, _ = self.get(path, headers)
        for name, value in expected.items():
            with self.subTest(path=path, header=name):
                self.assertEqual(answer.get(name.lower()), value)


class StockFiles(SiteCase):
    def test_joomla(self):
        self.serve({".htaccess": JOOMLA, "index.php": "JOOMLA FRONT",
                    "api/index.php": "JOOMLA API", "robots.txt": "ROBOTS",
                    "images/banner.png": "PNG", "images/logo.svg": "<svg/>"})
        self.check([
            ("/", {}, 200, "JOOMLA FRONT"),
            ("/component/content/article/7?Itemid=3", {}, 200, "JOOMLA FRONT"),
            ("/api/v1/users", {}, 200, "JOOMLA API"),
            ("/robots.txt", {}, 200, "ROBOTS"),
            # The exploit block: one true member of the [OR] group refuses the request.
            ("/?GLOBALS%5Bx%5D=1", {}, 403, None),
            ("/index.php?_REQUEST%5Ba%5D=1", {}, 403, None),
            ("/?q=%3Cscript%3Ealert(1)%3C/script%3E", {}, 403, None),
            ("/?x=base64_encode(y)", {}, 403, None),
            ("/?page=2", {}, 200, "JOOMLA FRONT"),
            # Options -Indexes: a folder without index file is not listed.
            ("/images/", {}, 403, None),
        ])
        _, headers, _ = self.get("/images/logo.svg")
        self.assertEqual(headers.get("content-security-policy"), "script-src 'none'")
        self.assertEqual(headers.get("x-content-type-options"), "nosniff")
        _, headers, _ = self.get("/robots.txt")
        self.assertNotIn("content-security-policy", headers)
        self.assertNotIn("htaccess", self.folder.read("log/error.log"))

    def test_drupal(self):
        self.serve({".htaccess": DRUPAL, "index.php": "DRUPAL FRONT",
                    "core/install.php": "DRUPAL INSTALL", "core/misc/drupal.js": "JS",
                    "composer.json": "{}",
                    "sites/default/settings.php": "SECRET", ".git/config": "SECRET",
                    "modules/custom/x.module": "SECRET", "dump.sql": "SECRET"})
        gzip = {"Accept-Encoding": "gzip"}
        self.check([
            ("/", {}, 200, "DRUPAL FRONT"),
            ("/node/1", {}, 200, "DRUPAL FRONT"),
            ("/user/login?destination=/node/1", gzip, 200, "DRUPAL FRONT"),
            ("/core/install.php", {}, 200, "DRUPAL INSTALL"),
            ("/install.php?langcode=en", {}, 301, "/core/install.php?langcode=en"),
            ("/core/misc/drupal.js", {}, 200, "JS"),
            ("/favicon.ico", {}, 404, None),
            # Files and folders the stock file refuses.
            ("/composer.json", {}, 403, None),
            ("/dump.sql", {}, 403, None),
            ("/modules/custom/x.module", {}, 403, None),
            ("/sites/default/settings.php", {}, 403, None),
            ("/.git/config", {}, 403, None),
            ("/core/misc/", {}, 403, None),
        ])
        # A client that takes gzip reaches the -s test of the pre-compressed copy.
        status, headers, body = self.get("/core/misc/drupal.js", gzip)
        self.assertEqual((status, body), (200, "JS"))
        self.assertEqual(headers.get("x-content-type-options"), "nosniff")
        # The lines of modules whose work Corvane does not do are skipped, never an error.
        self.assertNotIn("htaccess", self.folder.read("log/error.log"))

    def test_the_wordpress_block_of_the_readme(self):
        # As the README says: the block as it stands for a site at the root, and for a
        # subfolder with its RewriteBase and a relative last target.
        block = readme_block("# BEGIN WordPress", "# END WordPress")
        subfolder = block.replace("RewriteBase /\n", "RewriteBase /blog/\n").replace(
            "RewriteRule . /index.php [L]", "RewriteRule . index.php [L]")
        self.serve({".htaccess": block, "index.php": "WP FRONT", "style.css": "CSS",
                    "wp-admin/index.php": "WP ADMIN", "blog/.htaccess": subfolder,
                    "blog/index.php": "BLOG FRONT", "blog/logo.txt": "LOGO"})
        self.check([
            ("/", {}, 200, "WP FRONT"),
            ("/2024/05/hello-world/", {}, 200, "WP FRONT"),
            ("/category/news/?page=2", {}, 200, "WP FRONT"),
            ("/style.css", {}, 200, "CSS"),
            ("/wp-admin/", {}, 200, "WP ADMIN"),
            ("/blog/2024/05/hello-world/", {}, 200, "BLOG FRONT"),
            ("/blog/logo.txt", {}, 200, "LOGO"),
        ])

    def test_drupal7(self):
        self.serve({".htaccess": DRUPAL7, "index.php": "DRUPAL FRONT", "misc/drupal.js": "JS",
                    "misc/style.css": "CSS", "misc/style.css.gz": "GZIPPED CSS",
                    "modules/node/node.module": "SECRET", "includes/bootstrap.inc": "SECRET",
                    "themes/garland/page.tpl.php": "SECRET", "dump.sql": "SECRET",
                    ".git/config": "SECRET", "composer.json": "SECRET",
                    "sites/default/settings.php": "SETTINGS", "misc/empty/.keep": ""})
        self.check([
            ("/", {}, 200, "DRUPAL FRONT"),
            ("/node/1", {}, 200, "DRUPAL FRONT"),
            ("/user/login?destination=node", {}, 200, "DRUPAL FRONT"),
            ("/misc/drupal.js", {}, 200, "JS"),
            # "Order allow,deny" alone in its <FilesMatch>: nobody is let in.
            ("/modules/node/node.module", {}, 403, None),
            ("/includes/bootstrap.inc", {}, 403, None),
            ("/themes/garland/page.tpl.php", {}, 403, None),
            ("/dump.sql", {}, 403, None),
            ("/composer.json", {}, 403, None),
            ("/.git/config", {}, 403, None),
            ("/sites/default/settings.php", {}, 200, "SETTINGS"),
            ("/misc/empty/", {}, 403, None),
            ("/favicon.ico", {}, 404, None),
            ("/misc/style.css", {}, 200, "CSS"),
        ])
        # A client that takes gzip gets the pre-compressed copy with its encoding.
        status, headers, body = self.get("/misc/style.css", {"Accept-Encoding": "gzip"})
        self.assertEqual((status, body), (200, "GZIPPED CSS"))
        self.assertEqual(headers.get("content-encoding"), "gzip")
        self.assertEqual(headers.get("content-type"), "text/css")
        self.assertIn("Accept-Encoding", headers.get("vary", ""))
        self.check_headers("/node/1", {"X-Content-Type-Options": "nosniff"})

    def test_symfony(self):
        self.serve({".htaccess": SYMFONY, "index.php": "SYMFONY FRONT", "css/app.css": "CSS",
                    "bundles/app.js": "JS"})
        self.check([
            ("/", {}, 200, "SYMFONY FRONT"),
            ("/blog", {}, 200, "SYMFONY FRONT"),
            ("/blog/post/1?p=2", {}, 200, "SYMFONY FRONT"),
            ("/css/app.css", {}, 200, "CSS"),
            ("/bundles/", {}, 200, "SYMFONY FRONT"),
            # The front controller in the address goes away (with its path info and query).
            ("/index.php", {}, 301, "/"),
            ("/index.php/blog", {}, 301, "/blog"),
            ("/index.php/blog/1?x=1", {}, 301, "/blog/1?x=1"),
            ("/.htaccess", {}, 403, None),
        ])

    def test_symfony_in_a_subfolder_finds_its_base(self):
        # The block finds its base by matching %{REQUEST_URI}::$1 (its rule's capture).
        self.serve({"app/public/.htaccess": SYMFONY, "app/public/index.php": "SYMFONY FRONT",
                    "app/public/css/app.css": "CSS", "index.html": "SITE ROOT"})
        self.check([
            ("/app/public/", {}, 200, "SYMFONY FRONT"),
            ("/app/public/blog/post/1?p=2", {}, 200, "SYMFONY FRONT"),
            ("/app/public/css/app.css", {}, 200, "CSS"),
            ("/app/public/index.php", {}, 301, "/app/public/"),
            ("/app/public/index.php/blog?x=1", {}, 301, "/app/public/blog?x=1"),
        ])

    def test_laravel_root_and_public(self):
        self.serve({".htaccess": LARAVEL_ROOT, "public/.htaccess": LARAVEL_PUBLIC,
                    "public/index.php": "LARAVEL FRONT", "public/css/app.css": "CSS",
                    "public/js/app.js": "JS", ".env": "APP_KEY=secret",
                    "config/app.php": "SECRET", "storage/logs/laravel.log": "SECRET"})
        self.check([
            ("/", {}, 200, "LARAVEL FRONT"),
            ("/users/1", {}, 200, "LARAVEL FRONT"),
            ("/users/", {}, 301, "/users"),
            ("/css/app.css", {}, 200, "CSS"),
            # Nothing outside public/ is served: the front controller answers.
            ("/.env", {}, 200, "LARAVEL FRONT"),
            ("/config/app.php", {}, 200, "LARAVEL FRONT"),
            ("/storage/logs/laravel.log", {}, 200, "LARAVEL FRONT"),
            # Options -Indexes of public/.htaccess.
            ("/js/", {}, 403, None),
        ])

    def test_cakephp_root_and_webroot(self):
        self.serve({".htaccess": CAKEPHP_ROOT, "webroot/.htaccess": CAKEPHP_WEBROOT,
                    "webroot/index.php": "CAKE FRONT", "webroot/css/cake.css": "CSS",
                    "config/app_local.php": "SECRET", ".well-known/security.txt": "SECURITY"})
        self.check([
            ("/", {}, 200, "CAKE FRONT"),
            ("/posts/view/1", {}, 200, "CAKE FRONT"),
            ("/posts?page=2", {}, 200, "CAKE FRONT"),
            ("/css/cake.css", {}, 200, "CSS"),
            ("/config/app_local.php", {}, 200, "CAKE FRONT"),
            ("/.well-known/security.txt", {}, 200, "SECURITY"),
        ])

    def test_magento2_root_and_pub(self):
        self.serve({".htaccess": MAGENTO_ROOT, "index.php": "MAGENTO FRONT",
                    "composer.json": "SECRET", "README.md": "SECRET", ".git/config": "SECRET",
                    "pub/.htaccess": MAGENTO_PUB, "pub/index.php": "MAGENTO PUB FRONT",
                    "pub/get.php": "MEDIA GETTER", "pub/errors/404.php": "MAGENTO ERROR PAGE",
                    "pub/static/styles.css": "CSS", "pub/RELEASE_NOTES.txt": "SECRET",
                    "pub/media/.htaccess": MAGENTO_MEDIA, "pub/media/catalog/a.jpg": "JPG"})
        self.check([
            ("/", {}, 200, "MAGENTO FRONT"),
            ("/catalog/product/view/id/1", {}, 200, "MAGENTO FRONT"),
            # <Files> with <IfVersion >= 2.4>, RedirectMatch 403: refused with Magento's page.
            ("/composer.json", {}, 403, "MAGENTO ERROR PAGE"),
            ("/README.md", {}, 403, "MAGENTO ERROR PAGE"),
            ("/.git/config", {}, 403, "MAGENTO ERROR PAGE"),
            ("/pub/RELEASE_NOTES.txt", {}, 403, None),
            ("/pub/static/styles.css", {}, 200, "CSS"),
            ("/pub/checkout/cart", {}, 200, "MAGENTO PUB FRONT"),
            ("/pub/media/catalog/a.jpg", {}, 200, "JPG"),
            ("/pub/media/catalog/missing.jpg", {}, 200, "MEDIA GETTER"),
            # The TRACE block of the stock file.
            ("/", {}, 405, None, "TRACE"),
        ])
        self.check_headers("/", {"X-UA-Compatible": "IE=edge"})
        self.check_headers("/pub/static/styles.css", {"X-UA-Compatible": None})

    def test_nextcloud(self):
        self.serve({".htaccess": NEXTCLOUD, "index.php": "NEXTCLOUD FRONT",
                    "remote.php": "NEXTCLOUD DAV", "status.php": "STATUS",
                    "config/config.php": "SECRET", "3rdparty/lib.txt": "SECRET", "occ": "SECRET",
                    "core/img/logo.svg": "<svg/>", "core/css/server.css": "CSS",
                    "core/fonts/a.woff2": "FONT"})
        self.check([
            ("/", {}, 200, "NEXTCLOUD FRONT"),
            ("/status.php", {}, 200, "STATUS"),
            ("/remote/webdav", {}, 200, "NEXTCLOUD DAV"),
            ("/.well-known/carddav", {}, 301, "/remote.php/dav/"),
            ("/.well-known/caldav", {}, 301, "/remote.php/dav/"),
            ("/.well-known/nodeinfo", {}, 200, "NEXTCLOUD FRONT"),
            ("/config/config.php", {}, 404, None),
            ("/3rdparty/lib.txt", {}, 404, None),
            ("/occ", {}, 404, None),
            ("/composer.json", {}, 404, None),
            ("/core/css/server.css", {}, 200, "CSS"),
        ])
        security = {"X-Content-Type-Options": "nosniff", "X-Frame-Options": "SAMEORIGIN",
                    "X-Permitted-Cross-Domain-Policies": "none",
                    "X-Robots-Tag": "noindex, nofollow", "Referrer-Policy": "no-referrer"}
        self.check_headers("/", security)
        self.check_headers("/config/config.php", security)  # "always": error answers too
        self.check_headers("/login", {"Referrer-Policy": "same-origin"})
        self.check_headers("/core/img/logo.svg", {"Cache-Control": "max-age=15778463"})
        self.check_headers("/core/img/logo.svg?v=abc",
                           {"Cache-Control": "max-age=15778463, immutable"})
        self.check_headers("/core/fonts/a.woff2", {"Cache-Control": "max-age=604800"})
        self.check_headers("/status.php", {"Cache-Control": None})

    def test_mediawiki_short_urls(self):
        self.serve({".htaccess": MEDIAWIKI_ROOT, "w/index.php": "MEDIAWIKI",
                    "w/load.php": "LOADER", "w/includes/.htaccess": MEDIAWIKI_DENY,
                    "w/includes/Setup.php": "SECRET", "w/images/.htaccess": MEDIAWIKI_IMAGES,
                    "w/images/a/ab/Logo.png": "PNG"})
        self.check([
            # %{DOCUMENT_ROOT}/w/index.php names the file by its path.
            ("/", {}, 200, "MEDIAWIKI"),
            ("/wiki/Main_Page", {}, 200, "MEDIAWIKI"),
            ("/wiki", {}, 200, "MEDIAWIKI"),
            ("/wiki/Help:Contents?action=edit", {}, 200, "MEDIAWIKI"),
            ("/w/load.php", {}, 200, "LOADER"),
            ("/w/includes/Setup.php", {}, 403, None),
            ("/w/images/a/ab/Logo.png", {}, 200, "PNG"),
            ("/w/images/a/ab/Logo.png?x.php", {}, 403, None),
        ])

    def test_html5_boilerplate_security_and_headers(self):
        self.serve({".htaccess": H5BP, "index.html": "<p>HOME</p>", "css/style.css": "CSS",
                    ".git/config": "SECRET", ".env": "SECRET",
                    ".well-known/security.txt": "SECURITY", "backup.sql": "SECRET",
                    "site.conf": "SECRET", "docs/readme.txt": "DOCS"})
        self.check([
            ("/", {}, 200, "<p>HOME</p>"),
            ("/css/style.css", {}, 200, "CSS"),
            ("/docs/readme.txt", {}, 200, "DOCS"),
            ("/.well-known/security.txt", {}, 200, "SECURITY"),
            # Hidden files (SCRIPT_FILENAME -f), sensitive names, folders without index.
            ("/.git/config", {}, 403, None),
            ("/.env", {}, 403, None),
            ("/backup.sql", {}, 403, None),
            ("/site.conf", {}, 403, None),
            ("/docs/", {}, 403, None),
        ])
        _, html, _ = self.get("/index.html")
        self.assertEqual(html.get("x-frame-options"), "DENY")
        self.assertEqual(html.get("referrer-policy"), "strict-origin-when-cross-origin")
        self.assertEqual(html.get("x-content-type-options"), "nosniff")
        # The policy written over several lines joined with "\".
        self.assertEqual(" ".join(html.get("content-security-policy", "").split()),
                         "default-src 'self'; base-uri 'none'; form-action 'self'; "
                         "frame-ancestors 'none'; object-src 'none'; upgrade-insecure-requests;")
        self.assertNotIn("strict-transport-security", html)  # only over TLS
        # The expressions read the answer's own Content-Type.
        self.check_headers("/css/style.css", {
            "Referrer-Policy": "strict-origin-when-cross-origin", "X-Frame-Options": None,
            "Content-Security-Policy": None, "X-Content-Type-Options": "nosniff"})
        self.check_headers("/docs/readme.txt", {"Referrer-Policy": None})

    def test_recipes(self):
        users = self.folder.path("private/users.txt")
        self.folder.write("private/users.txt", "ann:%s\n" % self.hash_of("ann-pw"))
        self.serve({".htaccess": REMOVE_HTML, "about.html": "ABOUT", "index.html": "HOME",
                    "bots/.htaccess": BOT_BLOCK, "bots/page.txt": "PAGE",
                    "staging/.htaccess": STAGING % (users, "10.0.0.0/8"),
                    "staging/page.txt": "STAGING",
                    "office/.htaccess": STAGING % (users, "127.0.0.0/8"),
                    "office/page.txt": "OFFICE"})
        login = {"Authorization": "Basic " + base64.b64encode(b"ann:ann-pw").decode()}
        self.check([
            # Extension-less pages: "\ " in THE_REQUEST's pattern is a blank of the line.
            ("/about.html", {}, 301, "/about"),
            ("/about", {}, 200, "ABOUT"),
            ("/about?x=1", {}, 200, "ABOUT"),
            ("/", {}, 200, "HOME"),
            # <RequireAll> with a SetEnvIf bot mark.
            ("/bots/page.txt", {}, 200, "PAGE"),
            ("/bots/page.txt", {"User-Agent": "Scrapy/2.0"}, 403, None),
            # <RequireAny>: the office network, or a login.
            ("/staging/page.txt", {}, 401, None),
            ("/staging/page.txt", login, 200, "STAGING"),
            ("/office/page.txt", {}, 200, "OFFICE"),
        ])


class Faults(SiteCase):
    def test_a_rewritten_file_meets_its_own_access_rules_in_the_same_folder(self):
        users = self.folder.path("htdocs/private/users.txt")
        self.serve({
            ".htaccess": "RewriteEngine On\nRewriteRule ^dump$ backup.sql [L]\n"
                         "RewriteRule ^report$ report.pdf [L]\nRewriteRule ^page$ page.html [L]\n"
                         "<FilesMatch \"\\.sql$\">\nRequire all denied\n</FilesMatch>\n"
                         "<FilesMatch \"\\.pdf$\">\nAuthType Basic\nAuthName \"Reports\"\n"
                         "AuthUserFile %s\nRequire valid-user\n</FilesMatch>\n" % users,
            "backup.sql": "SECRET", "report.pdf": "SECRET", "page.html": "PAGE",
            "private/.htaccess": "Require all denied\n",
            "private/users.txt": "reader:%s\n" % self.hash_of("pw")})
        self.check([("/dump", {}, 403, None), ("/report", {}, 401, None),
                    ("/page", {}, 200, "PAGE")])

    def test_blocks_are_decided_or_skipped_with_a_notice(self):
        self.serve({".htaccess": "<IfVersion >= 2.4>\nRewriteEngine On\n"
                                 "RewriteRule ^old$ page.html\n</IfVersion>\n"
                                 "<IfFile /etc/hostname>\nRewriteRule ^ - [F]\n</IfFile>\n"
                                 "AddType text/plain .txt\n",
                    "page.html": "PAGE",
                    "closed/.htaccess": "<IfFile /etc/hostname>\nRequire all denied\n"
                                        "</IfFile>\n",
                    "closed/page.html": "PAGE",
                    "limited/.htaccess": "<Limit GET>\nRequire all denied\n</Limit>\n",
                    "limited/page.html": "PAGE"},
                   options=("--loglevel=2",))
        self.check([("/old", {}, 200, "PAGE"), ("/page.html", {}, 200, "PAGE"),
                    # Skipping an access rule would open the folder: refused instead.
                    ("/closed/page.html", {}, 500, None),
                    ("/limited/page.html", {}, 403, None),
                    ("/limited/page.html", {}, 200, None, "OPTIONS")])
        # What is skipped is told as a notice (level 2), never as an error.
        notices = ("(Line 5): <IfFile> is not supported; its block is skipped.",
                   "(Line 8): AddType is not carried out here; the line is skipped.")
        wait_until(lambda: all(n in self.folder.output(self.process) for n in notices), 10,
                   "notices missing: " + self.folder.output(self.process)[-2000:])
        log = self.folder.read("log/error.log") if self.folder.exists("log/error.log") else ""
        for notice in notices:
            self.assertNotIn(notice, log)
        self.assertIn("Require inside <IfFile> is not supported.", log)

    def test_redirects_above_a_front_controller_see_the_path_asked_for(self):
        """Hand-written Redirect lines above a front controller's rules answer for the path the
        client asked for, as Apache's do, not for the front controller it was rewritten to."""
        self.serve({".htaccess": "RedirectMatch 403 ^/api/internal/\n"
                                 "Redirect 301 /old-page /new-page\n"
                                 "Redirect gone /retired\n"
                                 "RewriteEngine On\n"
                                 "RewriteRule ^api/(.*)$ api.php?route=$1 [L,QSA]\n"
                                 "RewriteCond %{REQUEST_FILENAME} !-f\n"
                                 "RewriteCond %{REQUEST_FILENAME} !-d\n"
                                 "RewriteRule . /index.php [L]\n",
                    "index.php": "INDEX", "api.php": "API"})
        self.check([("/api/internal/users", {}, 403, None),
                    ("/api/public/list", {}, 200, "API"),
                    ("/old-page?a=1", {}, 301, "/new-page?a=1"),
                    ("/retired", {}, 410, None),
                    ("/blog/post", {}, 200, "INDEX")])

    def test_a_misspelt_directive_answers_500_and_the_error_log_names_it(self):
        """A typo in a login block must not serve the folder to anyone: as in Apache, the
        folder answers 500 and the error log names the file, the line and the word."""
        users = self.folder.path("htdocs/staff/users.txt")
        self.serve({"staff/.htaccess": "AuthType Basic\nAuthName \"Staff\"\n"
                                       "AuthUserFile %s\nRequre valid-user\n" % users,
                    "staff/users.txt": "reader:%s\n" % self.hash_of("pw"),
                    "staff/page.html": "SECRET", "page.html": "PAGE"})
        self.check([("/staff/page.html", {}, 500, None), ("/page.html", {}, 200, "PAGE")])
        _, _, body = self.get("/staff/page.html")
        self.assertNotIn("SECRET", body)
        line = ("staff/.htaccess (Line 4): Invalid command 'Requre', perhaps misspelled or "
                "defined by a module not included in the server configuration")
        wait_until(lambda: self.folder.exists("log/error.log")
                   and line in self.folder.read("log/error.log"), 10,
                   "error.log does not name the line")

    def test_e_values_belong_to_one_request(self):
        self.serve({".htaccess": "RewriteEngine On\nRewriteCond %{HTTP:X-Preview} on\n"
                                 "RewriteRule ^ - [E=PREVIEW:1]\n"
                                 "Header always set X-Preview-Mode on env=PREVIEW\n",
                    "page.html": "PAGE"})
        for headers, marked in (({"X-Preview": "on"}, True), ({}, False),
                                ({"X-Preview": "on"}, True), ({}, False)):
            with self.subTest(headers=headers):
                _, answer, _ = self.get("/page.html", headers)
                self.assertEqual("x-preview-mode" in answer, marked)

    def test_paths_longer_than_the_limits_answer_414_or_404(self):
        self.serve({".htaccess": "RewriteEngine On\n", "page.html": "PAGE"})
        self.check([
            ("/" + "a" * 1500, {}, 404, None),           # a name too long for the file system
            ("/" + ("b" * 200 + "/") * 15 + "x", {}, 404, None),  # a path longer than 1023
            ("/" + "c" * 5000, {}, 414, None),           # longer than a request target may be
            ("/page.html", {}, 200, "PAGE"),
        ])


    def test_scripts_in_folders_that_stop_them_are_refused(self):
        """Upload folders stop scripts with lines that must never be skipped, also inside
        blocks of modules that are not there: the script is not run and answers 403 (never sent
        as text either)."""
        self.serve({".htaccess": "", "ok/run.php": SCRIPT, "ok/run.sh": SCRIPT,
                    "pub/get.php": SCRIPT,
                    "pub/media/.htaccess": MAGENTO_MEDIA, "pub/media/upload.php": SCRIPT,
                    "pub/media/deeper/upload.php": SCRIPT, "pub/media/photo.jpg": "JPG",
                    "h/.htaccess": "RemoveHandler .php .phtml\n", "h/x.php": SCRIPT,
                    "h/x.sh": SCRIPT,
                    "e/.htaccess": "<IfModule mod_php7.c>\nphp_flag engine off\n</IfModule>\n",
                    "e/x.php": SCRIPT,
                    "n/.htaccess": "SetHandler none\n", "n/x.sh": SCRIPT,
                    "t/.htaccess": "RemoveType .php\n", "t/x.php": SCRIPT,
                    "c/.htaccess": "Options -ExecCGI\n", "c/sub/x.sh": SCRIPT,
                    "f/.htaccess": "<FilesMatch \"^upload\">\nSetHandler default-handler\n"
                                   "</FilesMatch>\n",
                    "f/upload.php": SCRIPT, "f/index.php": SCRIPT},
                   handlers=".php .sh;/bin/sh\n")
        self.check([
            ("/ok/run.php", {}, 200, "RAN"),
            ("/ok/run.sh", {}, 200, "RAN"),
            ("/pub/get.php", {}, 200, "RAN"),
            ("/pub/media/upload.php", {}, 403, None),
            ("/pub/media/deeper/upload.php", {}, 403, None),
            ("/pub/media/upload.php/x", {}, 403, None),
            ("/pub/media/photo.jpg", {}, 200, "JPG"),
            # A missing file in the media folder goes to ../get.php, which runs.
            ("/pub/media/missing.jpg", {}, 200, "RAN"),
            ("/h/x.php", {}, 403, None),
            ("/h/x.sh", {}, 200, "RAN"),
            ("/e/x.php", {}, 403, None),
            ("/n/x.sh", {}, 403, None),
            ("/t/x.php", {}, 403, None),
            ("/c/sub/x.sh", {}, 403, None),
            ("/f/upload.php", {}, 403, None),
            ("/f/index.php", {}, 200, "RAN"),
        ])

    def test_a_changed_htaccess_file_is_read_again_within_the_check_interval(self):
        self.serve({".htaccess": "Header set X-Version one\n", "page.html": "PAGE"})
        self.check_headers("/page.html", {"X-Version": "one"})
        self.folder.write("htdocs/.htaccess", "Header set X-Version two\n")
        wait_until(lambda: self.get("/page.html")[1].get("x-version") == "two", 10,
                   "the edited .htaccess file was not read again")

    def test_server_variables_as_rules_read_them(self):
        """The variables front controllers and dotfile rules test, copied into headers."""
        names = ("SCRIPT_FILENAME", "REQUEST_FILENAME", "REQUEST_URI", "DOCUMENT_ROOT",
                 "REQUEST_SCHEME", "HTTPS", "SERVER_PORT", "THE_REQUEST", "PATH_INFO",
                 "QUERY_STRING", "IPV6")
        lines = ["RewriteEngine On"]
        for i, name in enumerate(names):
            lines.append("RewriteRule ^ - [E=V%d:%%{%s}]" % (i, name))
            lines.append('Header always set "X-V%d" "%%{V%d}e"' % (i, i))
        lines.append("RewriteRule ^go$ page.html [L]")
        lines.append('Header always set X-Redirect "%{REDIRECT_STATUS}e %{REDIRECT_URL}e"')
        self.serve({"sub/.htaccess": "\n".join(lines) + "\n", "sub/page.html": "PAGE",
                    "sub/index.php": SCRIPT}, handlers=".php;/bin/sh\n")
        root = os.path.realpath(self.folder.path("htdocs"))
        port = str(self.folder.http_port)

        def values(path):
            _, headers, _ = self.get(path, {"Host": "127.0.0.1:" + port})
            return [headers.get("x-v%d" % i, "") for i in range(len(names))]

        self.assertEqual(values("/sub/page.html?a=%41b&c"), [
            root + "/sub/page.html", root + "/sub/page.html", "/sub/page.html", root, "http",
            "off", port, "GET /sub/page.html?a=%41b&c HTTP/1.1", "", "a=%41b&c", "off"])
        # A script's path info is part of REQUEST_URI; a missing folder's "/" is not part of
        # the file name.
        self.assertEqual(values("/sub/index.php/extra/x")[:3],
                         [root + "/sub/index.php", root + "/sub/index.php",
                          "/sub/index.php/extra/x"])
        self.assertEqual(values("/sub/nothere/")[:2],
                         [root + "/sub/nothere", root + "/sub/nothere"])
        # A rewritten request knows it was rewritten, and from where.
        _, headers, body = self.get("/sub/go")
        self.assertEqual((body, headers.get("x-redirect")), ("PAGE", "200 /sub/go"))
        _, headers, _ = self.get("/sub/page.html")
        self.assertEqual(headers.get("x-redirect"), "")


if __name__ == "__main__":
    unittest.main()
