"""corvane_cmd with the stock .htaccess files of real sites (Joomla's, Drupal's and the WordPress
block of the README) over stand-in files, and the .htaccess faults found against Apache: access
rules of a rewritten file, listings refused by Options, E= values that belong to one request,
and paths longer than the limits."""

import http.client
import os
import unittest

from corvane_e2e import ProgramTestCase, set_keys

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


README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def readme_block(first, last):
    """The indented block of README.md from the line first to the line last, unindented."""
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    start = lines.index("    " + first)
    end = lines.index("    " + last, start)
    return "\n".join(line[4:] for line in lines[start:end + 1]) + "\n"


class SiteCase(ProgramTestCase):
    """A running corvane_cmd whose htdocs holds the given files. No script handler is set, so
    the stand-in .php files come back as text and tell which file a request reached."""

    def serve(self, files):
        for name, content in files.items():
            self.folder.write("htdocs/" + name, content)
        self.folder.write("cfg/cgi.txt", "# no script handlers in this test\n")
        self.folder.write("cfg/speed.txt",
                          set_keys(self.folder.read("cfg/speed.txt"), threads="2",
                                   show_directory_index="true", htaccess_support="true"))
        self.process = self.folder.start()
        self.folder.wait_for_log("Listening on ", count=2, timeout=20)

    def get(self, path, headers=None):
        """(status, headers as a dict of lower-case names, body) of GET path, sent as written."""
        connection = http.client.HTTPConnection("127.0.0.1", self.folder.http_port, timeout=20)
        try:
            connection.request("GET", path, headers=headers or {})
            response = connection.getresponse()
            body = response.read().decode("utf-8", "replace")
            return (response.status, {k.lower(): v for k, v in response.getheaders()}, body)
        finally:
            connection.close()

    def check(self, cases):
        """cases: (path, request headers, status, body or Location or None)."""
        for path, headers, status, expected in cases:
            with self.subTest(path=path[:80], headers=headers):
                got, answer_headers, body = self.get(path, headers)
                self.assertEqual(got, status, body[:300])
                if expected is not None and 300 <= status < 400:
                    self.assertEqual(answer_headers.get("location"), expected)
                elif expected is not None:
                    self.assertEqual(body, expected)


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
        self.assertNotIn("not supported", self.folder.read("log/error.log"))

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
        # The blocks of modules Corvane does not have are skipped without a word.
        self.assertNotIn("not supported", self.folder.read("log/error.log"))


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

    def test_blocks_the_engine_cannot_evaluate_are_skipped_and_logged(self):
        self.serve({".htaccess": "<IfVersion >= 2.4>\nRewriteEngine On\nRewriteRule ^ - [F]\n"
                                 "</IfVersion>\n", "page.html": "PAGE",
                    "closed/.htaccess": "<Limit GET>\nRequire all denied\n</Limit>\n",
                    "closed/page.html": "PAGE"})
        self.check([("/page.html", {}, 200, "PAGE"), ("/page.html", {}, 200, "PAGE"),
                    # Skipping an access rule would open the folder: refused instead.
                    ("/closed/page.html", {}, 500, None)])
        log = self.folder.read("log/error.log")
        # Told once by each of the two workers, which parse the file for themselves.
        told = log.count(".htaccess (Line 1): <IfVersion> is not supported; its block is skipped.")
        self.assertIn(told, (1, 2), log)
        self.assertIn("Require inside <Limit> is not supported.", log)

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


if __name__ == "__main__":
    unittest.main()
