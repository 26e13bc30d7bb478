// Rewrite rules end to end through the engine: a table of .htaccess texts and requests with the
// answer each must get, then the cases that need more than one request or a look inside.

#include "access/ModRewrite.h"
#include "access/RewriteEnvironment.h"
#include "access/RewriteRegex.h"

#include "HtaccessFixture.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

using htaccesstest::Answer;
using htaccesstest::Headers;
using htaccesstest::Site;

namespace {

// One file of a test's site. The path is relative to the site and may lead into a subfolder, as
// sub/.htaccess does.
struct File {
    const char* path;
    const char* content;
};

// One row of the table: the files of a site, a single request to it and the answer expected.
// TableOfCases builds a new site for each row, so rows cannot influence each other and may stand
// in any order.
struct Case {
    const char* name;
    std::vector<File> files;
    // Written as the client sends it, with its query and its escapes. The escapes matter:
    // /s/a%2541 has to arrive as a%41, which shows that it was decoded once and not twice.
    std::string target;
    Headers headers;
    // Also decides how body is used: at 200 the whole body must be equal, at other statuses the
    // page has to contain the text, and an empty text is not checked.
    int status;
    std::string location;  // expected Location ("" = none)
    std::string body;      // expected body for 200, or a text the page must hold
};

// The usual front controller: paths that are neither a file nor a folder go to index.php.
// /style.css exists in its row, so the first condition fails and the request stays as it is;
// /blog/post?id=3 passes both conditions and becomes /index.php, still with id=3.
const char FRONT_CONTROLLER[] =
    "RewriteEngine On\n"
    "RewriteCond %{REQUEST_FILENAME} !-f\n"
    "RewriteCond %{REQUEST_FILENAME} !-d\n"
    "RewriteRule ^(.*)$ index.php [L,QSA]\n";

// Joomla's stock block against common exploits: three [OR] members and a last plain one.
const char JOOMLA_EXPLOITS[] =
    "RewriteEngine On\n"
    "RewriteCond %{QUERY_STRING} base64_encode[^(]*\\([^)]*\\) [OR]\n"
    "RewriteCond %{QUERY_STRING} (<|%3C)([^s]*s)+cript.*(>|%3E) [NC,OR]\n"
    "RewriteCond %{QUERY_STRING} GLOBALS(=|\\[|\\%[0-9A-Z]{0,2}) [OR]\n"
    "RewriteCond %{QUERY_STRING} _REQUEST(=|\\[|\\%[0-9A-Z]{0,2})\n"
    "RewriteRule .* index.php [F]\n";

// Builds the table for TableOfCases. In an expected body, path is where the request ended and
// query is what it carried there: /a?y=2 under a rule from ^a$ to b?x=1 gives path=/b query=x=1,
// and QSA makes the query x=1&y=2. New behaviour fits in as one more row unless it takes several
// requests or a look at the log.
std::vector<Case> ruleCases()
{
    const std::string n = "\n";
    // Rule patterns see the path without its first slash and, in a subfolder's file, without the
    // folder: ^old$ in sub/.htaccess matches /sub/old. A rule's pattern is matched before its
    // conditions are tested, so a condition can use $1: for /page it asks for /cache/page.html.
    // With [N], /a_b_c takes two passes, because the first group is greedy: a_b and c give a_b-c,
    // then a and b-c give a-b-c, and with no underscore left the rule stops matching.
    return {
        {"front controller serves an existing file",
         {{".htaccess", FRONT_CONTROLLER}, {"style.css", "x"}, {"index.php", "x"}},
         "/style.css", {}, 200, "", "path=/style.css query="},
        {"front controller sends the rest to index.php with the query",
         {{".htaccess", FRONT_CONTROLLER}, {"index.php", "x"}},
         "/blog/post?id=3", {}, 200, "", "path=/index.php query=id=3"},
        {"directive names in any case",
         {{".htaccess", "rewriteengine on\nREWRITERULE ^a$ b\n"}}, "/a", {}, 200, "",
         "path=/b query="},
        {"engine off", {{".htaccess", "RewriteEngine Off\nRewriteRule ^a$ b\n"}}, "/a", {}, 200,
         "", "path=/a query="},
        {"own query without QSA drops the request's",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ b?x=1\n"}}, "/a?y=2", {}, 200, "",
         "path=/b query=x=1"},
        {"own query with QSA gets the request's",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ b?x=1 [QSA]\n"}}, "/a?y=2", {}, 200,
         "", "path=/b query=x=1&y=2"},
        {"QSD discards the request's query",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ b [QSD]\n"}}, "/a?y=2", {}, 200, "",
         "path=/b query="},
        {"QSL splits at the last question mark",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ x?a?b [QSL]\n"}}, "/a", {}, 200, "",
         "path=/x query=b"},
        {"R=301 in a sub folder puts the folder in front",
         {{"sub/.htaccess", "RewriteEngine On\nRewriteRule ^old$ new [R=301]\n"}}, "/sub/old",
         {}, 301, "/sub/new", ""},
        {"R with a relative target in the root gives a root path",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^blog/(.*)$ news/$1 [R=301,L]\n"}},
         "/blog/x", {}, 301, "/news/x", ""},
        {"R alone is 302 and keeps the query",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ /b [R]\n"}}, "/a?q=1", {}, 302,
         "/b?q=1", ""},
        {"R=Permanent in any case",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ /b [R=Permanent]\n"}}, "/a", {}, 301,
         "/b", ""},
        {"R with a status outside 3xx sends its error page",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ /b [R=410]\n"}}, "/a", {}, 410, "",
         "Gone"},
        {"R escapes, keeping upper-case escapes only",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ /x%C3%a9 [R]\n"}}, "/a", {}, 302,
         "/x%C3%25a9", ""},
        {"NE leaves the target unescaped",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ /x%C3%a9 [R,NE]\n"}}, "/a", {}, 302,
         "/x%C3%a9", ""},
        {"F forbids", {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ - [F]\n"}}, "/a", {}, 403,
         "", "Forbidden"},
        {"G is gone", {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ - [G]\n"}}, "/a", {}, 410,
         "", "Gone"},
        {"an absolute target redirects with 302",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ http://example.com/b\n"}}, "/a?q=1",
         {}, 302, "http://example.com/b?q=1", ""},
        {"a failing condition skips exactly the next rule",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{HTTP_HOST} ^nomatch$\n"
                        "RewriteRule ^a$ b\nRewriteRule ^a$ c\n"}},
         "/a", {{"Host", "example"}}, 200, "", "path=/c query="},
        {"OR: a later true condition lets the rule run",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{HTTP_HOST} ^x$ [OR]\n"
                        "RewriteCond %{HTTP_HOST} ^example$\nRewriteRule ^a$ b\n"}},
         "/a", {{"Host", "example"}}, 200, "", "path=/b query="},
        {"a false last OR condition does not block the next rule",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{HTTP_HOST} ^x$ [OR]\n"
                        "RewriteRule ^a$ b\nRewriteRule ^a$ c\n"}},
         "/a", {{"Host", "example"}}, 200, "", "path=/c query="},
        {"a failed chain skips its last rule too",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^x$ - [C]\nRewriteRule ^(a)$ b\n"
                        "RewriteRule ^a$ c\n"}},
         "/a", {}, 200, "", "path=/c query="},
        {"a matching chain runs on",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ - [C]\nRewriteRule ^a$ b\n"}}, "/a",
         {}, 200, "", "path=/b query="},
        {"S=2 skips two rules",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ - [S=2]\nRewriteRule ^a$ b\n"
                        "RewriteRule ^a$ c\nRewriteRule ^a$ d\n"}},
         "/a", {}, 200, "", "path=/d query="},
        {"S skips a rule together with its conditions",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ - [S=1]\n"
                        "RewriteCond %{HTTP_HOST} ^example$\nRewriteRule ^a$ b\n"
                        "RewriteRule ^a$ c\n"}},
         "/a", {{"Host", "example"}}, 200, "", "path=/c query="},
        {"N repeats the rule until it no longer matches",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^(.*)_(.*)$ $1-$2 [N]\n"}}, "/a_b_c", {},
         200, "", "path=/a-b-c query="},
        {"L stops", {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ b [L]\nRewriteRule ^b$ c\n"}},
         "/a", {}, 200, "", "path=/b query="},
        {"END stops", {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ b [END]\n"
                                     "RewriteRule ^b$ c\n"}},
         "/a", {}, 200, "", "path=/b query="},
        {"P stops like L and proxies nothing",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ b [P]\nRewriteRule ^b$ c\n"}}, "/a",
         {}, 200, "", "path=/b query="},
        {"DPI and NS change nothing",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ b [DPI,NS]\nRewriteRule ^b$ c\n"}},
         "/a", {}, 200, "", "path=/c query="},
        {"without L the next rule sees the new path",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ b\nRewriteRule ^b$ c\n"}}, "/a", {},
         200, "", "path=/c query="},
        {"NC matches without regard to case",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^abc$ x [NC]\n"}}, "/ABC", {}, 200, "",
         "path=/x query="},
        {"a negated rule uses its substitution",
         {{".htaccess", "RewriteEngine On\nRewriteRule !^keep index.php [L]\n"}}, "/other", {},
         200, "", "path=/index.php query="},
        {"a dash leaves the target exactly as it was, whatever the base",
         {{"sub/.htaccess", "RewriteEngine On\nRewriteBase /sub\nRewriteRule ^x$ - [T=text/x-t]\n"}},
         "/sub/x?q=1", {}, 200, "", "path=/sub/x query=q=1"},
        {"RewriteBase goes in front of a relative target",
         {{"sub/.htaccess", "RewriteEngine On\nRewriteBase /sub/\nRewriteRule ^x$ y\n"}},
         "/sub/x", {}, 200, "", "path=/sub/y query="},
        {"a target that starts with the base's path is not put below the base again",
         {{"blog/.htaccess",
           "RewriteEngine On\nRewriteBase /blog/\nRewriteRule . /blog/index.php [L]\n"}},
         "/blog/2024/post", {}, 200, "", "path=/blog/index.php query="},
        {"any other target starting with a slash gets the base in front",
         {{"blog/.htaccess", "RewriteEngine On\nRewriteBase /blog/\nRewriteRule ^x$ /blogroll\n"}},
         "/blog/x", {}, 200, "", "path=/blog/blogroll query="},
        {"only the deepest file with rewrite lines rewrites",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^sub/a$ /root-rule\n"},
          {"sub/.htaccess", "RewriteEngine On\nRewriteRule ^b$ /sub-rule\n"}},
         "/sub/a", {}, 200, "", "path=/sub/a query="},
        {"IfModule lines are ignored and their content applies",
         {{".htaccess", "<IfModule mod_rewrite.c>\nRewriteEngine On\nRewriteRule ^a$ b\n"
                        "</IfModule>\n"}},
         "/a", {}, 200, "", "path=/b query="},
        {"PT runs the Redirect directives on the new path",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^p$ /old [PT]\nRedirect /old /new\n"}},
         "/p", {}, 302, "/new", ""},
        {"$N and %N",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{QUERY_STRING} ^id=([0-9]+)$\n"
                        "RewriteRule ^(cat)/(.*)$ /%1/$2/$1 [QSD]\n"}},
         "/cat/x?id=42", {}, 200, "", "path=/42/x/cat query="},
        {"a condition's $1 is its rule's capture (a static page cache)",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{DOCUMENT_ROOT}/cache/$1.html -f\n"
                        "RewriteRule ^(.*)$ /cache/$1.html [L]\n"},
          {"cache/page.html", "x"}},
         "/page", {}, 200, "", "path=/cache/page.html query="},
        {"a condition's $1 naming no cached page leaves the request alone",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{DOCUMENT_ROOT}/cache/$1.html -f\n"
                        "RewriteRule ^(.*)$ /cache/$1.html [L]\n"},
          {"cache/page.html", "x"}},
         "/other", {}, 200, "", "path=/other query="},
        {"a condition's $1 finds the base of a front controller in a subfolder",
         {{"app/public/.htaccess",
           "RewriteEngine On\nRewriteCond %{REQUEST_URI}::$1 ^(/.+)/(.*)::\\2$\n"
           "RewriteRule ^(.*) - [E=BASE:%1]\nRewriteCond %{REQUEST_FILENAME} !-f\n"
           "RewriteRule ^ %{ENV:BASE}/index.php [L]\n"}},
         "/app/public/blog/post", {}, 200, "", "path=/app/public/index.php query="},
        {"a rule's missing capture is empty in a condition, an escaped $1 stays text",
         {{".htaccess", "RewriteEngine On\nRewriteCond $1 ^$\nRewriteRule ^x(.*)$ /hit\n"
                        "RewriteCond $2\\$1 =$1\nRewriteRule ^(a)$ /second\n"}},
         "/a", {}, 200, "", "path=/second query="},
        {"$0, $12 and %0 stay text",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{HTTP_HOST} (.*)\n"
                        "RewriteRule ^(a)$ /x?v=$0-$12-%0-$1\n"}},
         "/a", {{"Host", "h"}}, 200, "", "path=/x query=v=$0-$12-%0-a"},
        {"HTTP: header reference and HTTP_HOST",
         {{".htaccess", "RewriteEngine On\n"
                        "RewriteRule ^a$ /b?h=%{HTTP:X-Test}&host=%{HTTP_HOST}\n"}},
         "/a", {{"X-Test", "v"}, {"Host", "example"}}, 200, "", "path=/b query=h=v&host=example"},
        {"server variables",
         {{".htaccess", "RewriteEngine On\n"
                        "RewriteRule ^v$ /v?m=%{REQUEST_METHOD}&s=%{REQUEST_SCHEME}&tls=%{HTTPS}"
                        "&sw=%{SERVER_SOFTWARE}&api=%{API_VERSION}&ip=%{REMOTE_ADDR}"
                        "&port=%{REMOTE_PORT}&sub=%{IS_SUBREQ}&uri=%{REQUEST_URI}"
                        "&name=%{SERVER_NAME}&nothing=%{NO_SUCH_NAME}\n"}},
         "/v", {}, 200, "",
         "path=/v query=m=GET&s=http&tls=off&sw=Corvane+with+PHP+5.4.3&api=2.0&ip=127.0.0.1"
         "&port=40000&sub=false&uri=/v&name=example&nothing="},
        {"header-backed and connection variables",
         {{".htaccess", "RewriteEngine On\n"
                        "RewriteRule ^w$ /w?a=%{HTTP_USER_AGENT}&b=%{HTTP_ACCEPT}&c=%{HTTP_COOKIE}"
                        "&d=%{HTTP_REFERER}&e=%{HTTP_FORWARDED}&f=%{HTTP_PROXY_CONNECTION}"
                        "&g=%{SERVER_ADDR}:%{SERVER_PORT}&h=%{REMOTE_HOST}&i=%{CONN_REMOTE_ADDR}"
                        "&j=%{IPV6}&k=%{SERVER_PROTOCOL}&l=%{http:x-low}\n"}},
         "/w",
         {{"User-Agent", "ua"}, {"Accept", "ac"}, {"Cookie", "co"}, {"Referer", "re"},
          {"Forwarded", "fw"}, {"Proxy-Connection", "pc"}, {"X-Low", "lo"}},
         200, "",
         "path=/w query=a=ua&b=ac&c=co&d=re&e=fw&f=pc&g=127.0.0.1:80&h=127.0.0.1&i=127.0.0.1"
         "&j=off&k=HTTP/1.1&l="},
        {"DOCUMENT_ROOT in a file test",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{DOCUMENT_ROOT}/marker -f\n"
                        "RewriteRule ^a$ b\n"},
          {"marker", "x"}},
         "/a", {}, 200, "", "path=/b query="},
        {"THE_REQUEST and PATH_INFO",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{THE_REQUEST} \"^GET (.*) HTTP\"\n"
                        "RewriteRule ^s\\.php(/|$) /t?r=%1&p=%{PATH_INFO}\n"}},
         "/s.php/extra", {}, 200, "", "path=/t query=r=/s.php/extra&p=/extra"},
        {"B escapes a capture, a blank as +",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^s/(.*)$ /q?v=$1 [B]\n"}}, "/s/a%20b&c",
         {}, 200, "", "path=/q query=v=a+b%26c"},
        {"B with BNP escapes a blank as %20",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^s/(.*)$ /q?v=$1 [B,BNP]\n"}},
         "/s/a%20b", {}, 200, "", "path=/q query=v=a%20b"},
        {"conditions compare texts, NC and the empty pattern",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{HTTP:X-A} =abc [NC]\n"
                        "RewriteCond %{HTTP:X-None} =\"\"\nRewriteCond %{HTTP:X-A} >ABB\n"
                        "RewriteRule ^a$ b\n"}},
         "/a", {{"X-A", "ABC"}}, 200, "", "path=/b query="},
        {"conditions compare numbers",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{HTTP:X-N} -gt10\n"
                        "RewriteCond %{HTTP:X-N} -le11.5\nRewriteRule ^a$ big\n"}},
         "/a", {{"X-N", "11"}}, 200, "", "path=/big query="},
        {"a number below the bound fails",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{HTTP:X-N} -gt10\nRewriteRule ^a$ big\n"}},
         "/a", {{"X-N", "9"}}, 200, "", "path=/a query="},
        {"-d finds a folder",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} -d\n"
                        "RewriteRule ^(.*)$ /dir [L]\n"},
          {"folder/f", "x"}},
         "/folder/", {}, 200, "", "path=/dir query="},
        // Hostile input.
        {"an escaped question mark in a capture stays in the path",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^s/(.*)$ /q/$1\n"}}, "/s/a%3fb%23c", {},
         200, "", "path=/q/a?b#c query="},
        {"an escaped percent sign in a capture is not decoded twice",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^s/(.*)$ /q/$1\n"}}, "/s/a%2541", {}, 200,
         "", "path=/q/a%41 query="},
        {"CR LF from a condition capture never reaches the Location",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{QUERY_STRING} (?s)^u=(.*)$\n"
                        "RewriteRule ^go$ /%1 [R,NE,QSD]\n"}},
         "/go?u=%0d%0aSet-Cookie:%20x=1", {}, 302, "/%0D%0ASet-Cookie:%20x=1", ""},
        {"a capture that starts with a slash makes no other-host Location",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{QUERY_STRING} ^u=(.*)$\n"
                        "RewriteRule ^go$ /%1 [R,NE,QSD]\n"}},
         "/go?u=/evil.example", {}, 302, "/evil.example", ""},
        {"escaped slashes collapse before a redirect",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^r/(.*)$ /$1 [R]\n"}},
         "/r/%2f%2fevil.example", {}, 302, "/evil.example", ""},
        {"eleven ./ segments load each folder once",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a/x$ /y\n"}, {"a/.htaccess", "#\n"}},
         "/a/./././././././././././x", {}, 200, "", "path=/y query="},
        // [OR] groups: a true member makes the whole run of OR-joined conditions true.
        {"a true OR member is not undone by later false members",
         {{".htaccess", JOOMLA_EXPLOITS}}, "/?GLOBALS%5Bx%5D=1", {}, 403, "", "Forbidden"},
        {"a true OR member is not undone by the group's last member",
         {{".htaccess", JOOMLA_EXPLOITS}}, "/?a=base64_encode(x)", {}, 403, "", "Forbidden"},
        {"the OR block lets a harmless query through",
         {{".htaccess", JOOMLA_EXPLOITS}}, "/?page=2", {}, 200, "", "path=/ query=page=2"},
        {"an OR group ends with its member without OR",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{HTTP_HOST} ^example$ [OR]\n"
                        "RewriteCond %{HTTP_HOST} ^x$\nRewriteCond %{HTTP:X-None} ^y$\n"
                        "RewriteRule ^a$ b\n"}},
         "/a", {{"Host", "example"}}, 200, "", "path=/a query="},
        {"%N keep the captures of the last matching condition",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{REQUEST_URI} ^(.*)?/(install\\.php) [OR]\n"
                        "RewriteCond %{REQUEST_URI} ^(.*)?/(rebuild\\.php)\n"
                        "RewriteCond %{REQUEST_URI} !core\nRewriteCond %{HTTP_HOST} !^nomatch$\n"
                        "RewriteRule ^ %1/core/%2 [L,QSA,R=301]\n"}},
         "/install.php?x=1", {{"Host", "h"}}, 301, "/core/install.php?x=1", ""},
        {"-s finds a file that is not empty",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{DOCUMENT_ROOT}/full -s\n"
                        "RewriteCond %{DOCUMENT_ROOT}/empty !-s\nRewriteRule ^a$ b\n"},
          {"full", "x"}, {"empty", ""}},
         "/a", {}, 200, "", "path=/b query="},
        // Captures put into a target's query stay one value there.
        {"a decoded query capture is encoded as one query value",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{QUERY_STRING} ^s=(.*)$\n"
                        "RewriteRule ^find$ /search?q=%1\n"}},
         "/find?s=a%26admin%3D1", {}, 200, "", "path=/search query=q=a%26admin%3D1"},
        {"a path capture in a query keeps + ; and = as data",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^p/(.*)$ /x?v=$1\n"}}, "/p/a%2Bb%3Bc=d/e",
         {}, 200, "", "path=/x query=v=a%2Bb%3Bc%3Dd/e"},
        // Server variables as Apache gives them.
        {"SCRIPT_FILENAME is the mapped file, REQUEST_URI holds the path info",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{SCRIPT_FILENAME} -f\n"
                        "RewriteRule ^s\\.php/ /t?u=%{REQUEST_URI}&p=%{PATH_INFO}\n"},
          {"s.php", "x"}},
         "/s.php/a/b", {}, 200, "", "path=/t query=u=/s.php/a/b&p=/a/b"},
        {"REQUEST_FILENAME of a missing folder has no final slash",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} !/$\n"
                        "RewriteRule ^gone/$ /t\n"}},
         "/gone/", {}, 200, "", "path=/t query="},
        {"the context, login and admin variables",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{CONTEXT_DOCUMENT_ROOT} -d\n"
                        "RewriteCond %{CONTEXT_PREFIX}%{REMOTE_USER}%{AUTH_TYPE}%{SERVER_ADMIN}"
                        "%{REMOTE_IDENT} =\"\"\nRewriteRule ^a$ /b\n"}},
         "/a", {}, 200, "", "path=/b query="},
        {"REDIRECT_STATUS and REDIRECT_URL after a rewrite into another folder",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{ENV:REDIRECT_STATUS} ^$\n"
                        "RewriteRule ^a$ sub/b\n"},
          {"sub/.htaccess", "RewriteEngine On\nRewriteCond %{ENV:REDIRECT_STATUS} =200\n"
                            "RewriteRule ^b$ c?from=%{ENV:REDIRECT_URL}\n"}},
         "/a", {}, 200, "", "path=/sub/c query=from=/a"},
        // A substitution that names a file of the document root by its path.
        {"%{DOCUMENT_ROOT} in a substitution maps to the file below it",
         {{".htaccess", "RewriteEngine On\n"
                        "RewriteRule ^wiki/(.*)$ %{DOCUMENT_ROOT}/w/index.php?title=$1 [L]\n"}},
         "/wiki/Main_Page", {}, 200, "", "path=/w/index.php query=title=Main_Page"},
        {"a path outside the document root stays a path of the site",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^x$ /etc/passwd\n"}}, "/x", {}, 200, "",
         "path=/etc/passwd query="},
        // The subject holds the path info of a script.
        {"the path info is part of the rule's subject",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^index\\.php(?:/(.*)|$) /$1 [R=301,L]\n"}},
         "/index.php/blog/1", {}, 301, "/blog/1", ""},
        {"and the script alone matches without it",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^index\\.php(?:/(.*)|$) /$1 [R=301,L]\n"}},
         "/index.php", {}, 301, "/", ""},
        // "\ " inside a word, "\" before a byte of a substitution.
        {"an escaped blank stays in its word (extension-less .html pages)",
         {{".htaccess", "RewriteEngine On\n"
                        "RewriteCond %{THE_REQUEST} ^[A-Z]{3,9}\\ /([^\\ ]+)\\.html\\ HTTP/\n"
                        "RewriteRule ^ /%1 [R=301,L]\n"}},
         "/about.html", {}, 301, "/about", ""},
        {"a backslash makes the next byte of a substitution literal",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME}\\.gz -s\n"
                        "RewriteRule ^(.*)\\.css $1\\.css\\.gz\n"},
          {"s.css", "x"}, {"s.css.gz", "z"}},
         "/s.css", {}, 200, "", "path=/s.css.gz query="},
        {"RewriteCond expr",
         {{".htaccess", "RewriteEngine On\nRewriteCond expr \"%{HTTP:X-A} == 'b' && -n %{HTTP_HOST}\"\n"
                        "RewriteRule ^a$ c\n"}},
         "/a", {{"X-A", "b"}, {"Host", "h"}}, 200, "", "path=/c query="},
        {"a deeper file with <If> blocks but no rewrite lines leaves the rules to its parent",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^sub/a$ /b\n"},
          {"sub/.htaccess", "<If \"%{HTTP:X-A} == 'b'\">\nHeader set X-B b\n</If>\n"}},
         "/sub/a", {}, 200, "", "path=/b query="},
        {"rules in an <If> branch that is not taken are not there",
         {{".htaccess", "RewriteEngine On\n<If \"%{HTTP:X-A} == 'b'\">\nRewriteRule ^a$ b\n</If>\n"
                        "<Else>\nRewriteRule ^a$ c\n</Else>\n"}},
         "/a", {}, 200, "", "path=/c query="},
        {"QUERY_STRING in a target is the query as sent",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ /b?%{QUERY_STRING}&z=1\n"}},
         "/a?x=%26y", {}, 200, "", "path=/b query=x=%26y&z=1"},
        {"an encoded query capture redirects as one value",
         {{".htaccess", "RewriteEngine On\nRewriteCond %{QUERY_STRING} ^s=(.*)$\n"
                        "RewriteRule ^find$ /search?q=%1 [R]\n"}},
         "/find?s=a+b%26c", {}, 302, "/search?q=a%2Bb%26c", ""},
        // The client's own query reaches a redirect target byte for byte.
        {"R keeps the client's query as received",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ /b [R]\n"}}, "/a?next=%2fhome&x=a+c",
         {}, 302, "/b?next=%2fhome&x=a+c", ""},
        {"R with QSA keeps the client's query as received",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ /b?k=1 [R,QSA]\n"}},
         "/a?next=%2fhome", {}, 302, "/b?k=1&next=%2fhome", ""},
        {"an absolute target keeps the client's query as received",
         {{".htaccess", "RewriteEngine On\nRewriteRule ^a$ http://example.com/b\n"}},
         "/a?u=%2f%7e+x", {}, 302, "http://example.com/b?u=%2f%7e+x", ""},
        // Blocks: <Files>, <IfModule> against the modules the engine understands, others skipped.
        {"<Files> limits its lines to that file name",
         {{".htaccess", "<Files wp-config.php>\nRequire all denied\n</Files>\n"}},
         "/wp-config.php", {}, 403, "", "Forbidden"},
        {"<Files> leaves other file names alone",
         {{".htaccess", "<Files wp-config.php>\nRequire all denied\n</Files>\n"}},
         "/index.html", {}, 200, "", "path=/index.html query="},
        {"<Files> takes wildcards",
         {{".htaccess", "<Files \"*.sql\">\nRequire all denied\n</Files>\n"}}, "/db/backup.sql",
         {}, 403, "", "Forbidden"},
        {"<Files ~> takes a pattern",
         {{".htaccess", "<Files ~ \"\\.(sql|bak)$\">\nRequire all denied\n</Files>\n"}},
         "/x.bak", {}, 403, "", "Forbidden"},
        {"<IfModule> of an understood module applies, its negation is skipped",
         {{".htaccess", "<IfModule !mod_authz_core.c>\nOrder allow,deny\n</IfModule>\n"
                        "<IfModule mod_authz_core.c>\nRequire all denied\n</IfModule>\n"}},
         "/x", {}, 403, "", "Forbidden"},
        {"<IfModule> of another module is skipped",
         {{".htaccess", "<IfModule mod_php7.c>\nRewriteEngine On\nRewriteRule ^a$ b\n"
                        "</IfModule>\n"}},
         "/a", {}, 200, "", "path=/a query="},
        {"<IfModule !> of another module applies",
         {{".htaccess", "<IfModule !mod_php7.c>\nRewriteEngine On\nRewriteRule ^a$ b\n"
                        "</IfModule>\n"}},
         "/a", {}, 200, "", "path=/b query="},
        {"<IfModule> by module identifier",
         {{".htaccess", "<IfModule rewrite_module>\nRewriteEngine On\nRewriteRule ^a$ b\n"
                        "</IfModule>\n"}},
         "/a", {}, 200, "", "path=/b query="},
        {"a skipped block skips the blocks inside it",
         {{".htaccess", "<IfModule mod_php7.c>\n<FilesMatch \\.php$>\nRequire all denied\n"
                        "</FilesMatch>\n<IfModule mod_rewrite.c>\nRequire all denied\n"
                        "</IfModule>\n</IfModule>\nRewriteEngine On\nRewriteRule ^a$ b\n"}},
         "/a", {}, 200, "", "path=/b query="},
        {"an unknown block is skipped whole",
         {{".htaccess", "<IfFile /etc/hostname>\nRewriteEngine On\nRewriteRule ^a$ b\n"
                        "</IfFile>\n"}},
         "/a", {}, 200, "", "path=/a query="},
        {"an unknown block holding an access rule is refused, not skipped",
         {{".htaccess", "<IfFile /etc/hostname>\nRequire valid-user\n</IfFile>\n"}}, "/a", {},
         500, "", "Require inside &lt;IfFile&gt; is not supported."},
    };
}

}  // namespace

TEST(ModRewriteRules, TableOfCases)
{
    // The loop keeps the returned vector alive until it ends, so the reference c stays valid in
    // every round.
    for (const Case& c : ruleCases()) {
        SCOPED_TRACE(c.name);
        // Made inside the loop so that no file of an earlier row is left for the engine to find.
        Site site;
        for (const File& file : c.files)
            site.write(file.path, file.content);
        Answer answer = site.get(c.target, c.headers);
        EXPECT_EQ(answer.status, c.status) << answer.error;
        // Compared in each row, so a 200 or an error page must not carry a Location by accident.
        EXPECT_EQ(answer.location, c.location);
        if (c.status == 200) {
            EXPECT_EQ(answer.body, c.body);
        } else if (!c.body.empty()) {
            // Error pages hold more than the expected word, so a part is enough here. answer.body
            // is printed on failure to show which page came instead.
            EXPECT_NE(answer.body.find(c.body), std::string::npos) << answer.body;
        }
        // Runs for all rows but is aimed at those with a CR LF in the query. There %0d%0a is
        // decoded for the condition and reaches the redirect target through %1, and it has to
        // leave as %0D%0A within one Location line.
        for (const std::string& line : answer.response.headers)
            EXPECT_EQ(line.find('\r'), std::string::npos);
        // In the row with u=%0d%0aSet-Cookie: the text after the line break would become a header
        // of its own if the break went out unescaped.
        EXPECT_FALSE(answer.has("Set-Cookie"));
    }
}

// <IfModule> counts the modules of a stock Apache 2.4 installation as present, in each of the
// three spellings stock files use; modules such an installation lacks are absent.
TEST(ModRewriteRules, IfModuleKnowsAStockInstallation)
{
    // The bare names, from which the loop below makes the three spellings: rewrite becomes
    // mod_rewrite.c, mod_rewrite and rewrite_module. A module added here is tested in all three.
    const char* const present[] = {
        "env",    "setenvif",  "mime",         "negotiation",  "autoindex", "deflate",
        "filter", "expires",   "version",      "authz_host",   "access_compat",
        "authn_core", "authz_user", "rewrite", "headers",      "alias",     "dir",
    };
    const char* const absent[] = {"php7", "php", "security2", "pagespeed", "ssl", "proxy"};
    for (const char* module : present) {
        for (const std::string& name : {std::string("mod_") + module + ".c",
                                        std::string("mod_") + module,
                                        std::string(module) + "_module"}) {
            SCOPED_TRACE(name);
            Site site;
            site.write(".htaccess", "<IfModule " + name + ">\nRewriteEngine On\n"
                                    "RewriteRule ^a$ b\n</IfModule>\n");
            Answer answer = site.get("/a");
            EXPECT_EQ(answer.status, 200) << answer.error;
            // The status is 200 whether the block applies or not, so the body has to decide: a
            // skipped block would leave path=/a.
            EXPECT_EQ(answer.body, "path=/b query=");
        }
    }
    for (const char* module : absent) {
        const std::string name = std::string("mod_") + module + ".c";
        SCOPED_TRACE(name);
        Site site;
        // The two blocks exclude each other. For an absent module the first is skipped and the
        // negated one denies the request with 403; if the module counted as present, the rule
        // would run, the denial would be skipped and the answer would be 200.
        site.write(".htaccess", "<IfModule " + name + ">\nRewriteEngine On\nRewriteRule ^a$ b\n"
                                "</IfModule>\n<IfModule !" + name + ">\nRequire all denied\n"
                                "</IfModule>\n");
        Answer answer = site.get("/a");
        EXPECT_EQ(answer.status, 403) << answer.error;
    }
}

TEST(ModRewriteRules, RuleErrorsAnswer500WithTheirText)
{
    struct ErrorCase {
        const char* rules;
        std::string message;  // after "<path> (Line 3): "
    };
    const ErrorCase cases[] = {
        {"RewriteRule ^a$ - [S=-1]", "RewriteRule error. Negative skip [S=-1] is not allowed."},
        {"RewriteRule ^(.*)$ $1 [N]", "RewriteRule error. Infinite loop, check [N] flag."},
        // [N] passes that lengthen the URI end at the length a client may send, before they
        // take seconds (one byte a pass) or all memory (doubling).
        {"RewriteRule ^(.*)$ $1b [N]",
         "RewriteRule error. The rewritten URI is longer than 4096 bytes."},
        {"RewriteRule ^(.*)$ $1$1 [N]",
         "RewriteRule error. The rewritten URI is longer than 4096 bytes."},
        {"RewriteRule ^a$ b [CO=n:v:example]",
         "RewriteRule error. cookie/CO flag is not supported."},
        {"RewriteRule ^a$ b [H=cgi-script]", "RewriteRule error. Handler/H flag is not supported."},
        {"RewriteCond %{HTTP_HOST} -xy\nRewriteRule ^a$ b",
         "RewriteCond error. -xy is not supported."},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.rules);
        Site site;
        std::string path =
            site.write(".htaccess", std::string("# rules\nRewriteEngine On\n") + c.rules + "\n");
        Answer answer = site.get("/a");
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.error, path + " (Line 3): " + c.message);
    }
}

// A pattern that gives up at the engine's match limit has not matched: its rule does not apply,
// negated or not, and the administrator hears of it once a minute per rule, not per request.
TEST(ModRewriteRules, PatternAtTheMatchLimitDoesNotMatch)
{
    // 60 letters can be split into pieces of one and two in more than two trillion ways, and the
    // final ! makes each of them fail at the $. Trying them all is out of the question, so the
    // match limit is certain to be reached. The three letters of /aaa match at once.
    const std::string catastrophic = "/" + std::string(60, 'a') + "!";
    // Each row has two outcomes: body is for the subject that hits the limit, ordinary for one
    // that the same pattern can decide. A negated pattern shows why both are needed: neither
    // request is rewritten, one because the limit was reached, the other because the pattern
    // matched.
    struct LimitCase {
        const char* name;
        const char* rules;
        std::string body;      // for the catastrophic target
        int line;              // of the directive that reached the limit
        const char* directive;
        std::string ordinary;  // the body for "/aaa", which the pattern decides ("" = no check)
    } cases[] = {
        {"rule", "RewriteRule ^(a|aa)+$ b\nRewriteRule ^(.*)$ rest/$1\n",
         "path=/rest" + catastrophic + " query=", 2, "RewriteRule", "path=/rest/b query="},
        {"negated rule", "RewriteRule !^(a|aa)+$ b [L]\n", "path=" + catastrophic + " query=", 2,
         "RewriteRule", "path=/aaa query="},
        {"condition in an [OR] group",
         "RewriteCond %{REQUEST_URI} ^/(a|aa)+$ [OR]\nRewriteCond %{HTTP_HOST} ^example$\n"
         "RewriteRule ^ c\n",
         "path=" + catastrophic + " query=", 2, "RewriteCond", "path=/c query="},
        {"negated condition", "RewriteCond %{REQUEST_URI} !^/(a|aa)+$\nRewriteRule ^ c\n",
         "path=" + catastrophic + " query=", 2, "RewriteCond", "path=/aaa query="},
        {"RedirectMatch", "RedirectMatch ^/(a|aa)+$ /elsewhere\n",
         "path=" + catastrophic + " query=", 2, "RedirectMatch", ""},
    };
    // In the first row the long path skips the rule at the limit and only the second rule acts,
    // giving /rest/ and the path. /aaa passes both: it becomes b and then rest/b.
    for (const LimitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Site site;
        std::string path = site.write(".htaccess", std::string("RewriteEngine On\n") + c.rules);
        std::string prefix = path + " (Line " + std::to_string(c.line) + "): " + c.directive
                             + ": ";
        // More than one request is needed to tell a notice per rule from a notice per request. The
        // answer must be the same each time, also when nothing is logged any more.
        for (int request = 0; request < 3; ++request) {
            // The Host makes the second member of the [OR] row true. The rule still must not run:
            // a member that reached the limit is not made good by a true one after it.
            Answer answer = site.get(catastrophic, {{"Host", "example"}});
            EXPECT_EQ(answer.status, 200) << answer.error;
            EXPECT_EQ(answer.body, c.body);
        }
        // Relies on the three requests finishing within a minute, since a later one would be
        // allowed a second notice.
        EXPECT_EQ(site.control.count(-1, prefix), 1);
        // An ordinary subject is still decided by the same engine.
        if (!c.ordinary.empty()) {
            EXPECT_EQ(site.get("/aaa", {{"Host", "example"}}).body, c.ordinary);
        }
    }
}

TEST(ModRewriteRules, LimitNoticesComeOnceAMinutePerPattern)
{
    ZuString error;
    auto regex = RewriteRegex::compile("^(a|aa)+$", false, error);
    // Compiled from the same text on purpose: the time of the last notice belongs to the compiled
    // object, so other may still report at second 59 although regex has just been refused.
    auto other = RewriteRegex::compile("^(a|aa)+$", false, error);
    // Ends the test if a pattern did not compile, because both pointers are dereferenced below.
    ASSERT_TRUE(regex && other);
    // The time is a parameter of takeLimitNotice, so the test can move a minute ahead without
    // waiting for it.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(regex->takeLimitNotice(start));
    EXPECT_FALSE(regex->takeLimitNotice(start + std::chrono::seconds(59)));
    EXPECT_TRUE(other->takeLimitNotice(start + std::chrono::seconds(59)));
    // Exactly 60 seconds after the first notice is enough. It also shows that the refused call at
    // 59 did not restart the minute. This accepted call does restart it, which is why 61 is
    // refused.
    EXPECT_TRUE(regex->takeLimitNotice(start + std::chrono::seconds(60)));
    EXPECT_FALSE(regex->takeLimitNotice(start + std::chrono::seconds(61)));
}

TEST(ModRewriteRules, MatcherReportsLimitsAndCaptures)
{
    RewriteMatcher matcher;
    ZuString error;
    // Nested repeats: 40 letters can be divided into groups in 2 to the power of 39 ways, and the
    // b at the end makes each one fail, so the limit is reached for certain.
    auto regex = RewriteRegex::compile("^(a+)+$", false, error);
    ASSERT_TRUE(regex);
    std::string subject = std::string(40, 'a') + "b";
    // A null pointer for the captures is allowed when just the outcome is of interest. LIMIT is a
    // result of its own, so a caller can tell giving up from a plain mismatch.
    EXPECT_EQ(matcher.match(*regex, subject.data(), subject.size(), nullptr, error),
              RewriteMatcher::LIMIT);
    EXPECT_GT(error.length(), 0u);

    // Byte mode: a subject that is not UTF-8 is matched, "(*UTF)" cannot switch UTF on.
    auto bytes = RewriteRegex::compile("^x(.)y$", false, error);
    RewriteCaptures captures;
    const char raw[] = "x\xff" "y";
    // The length 3 leaves out the closing NUL of the literal. The byte 0xff can never be part of
    // valid UTF-8, so a matcher in UTF mode would reject this subject.
    EXPECT_EQ(matcher.match(*bytes, raw, 3, &captures, error), RewriteMatcher::MATCH);
    // Offsets count bytes from 0, and the end lies one past the last byte: the group took the one
    // byte at index 1, so it runs from 1 to 2.
    EXPECT_EQ(captures.start(1), 1u);
    EXPECT_EQ(captures.end(1), 2u);
    // The pattern has a single group. Asking for one beyond it answers false and is not an error.
    EXPECT_FALSE(captures.isSet(2));
    EXPECT_FALSE(RewriteRegex::compile("(*UTF)x", false, error));
}

TEST(ModRewriteRules, TypeAndEndResult)
{
    Site site;
    // Both flags sit on one rule: T sets a type, which the site shows as the X-Type header, and
    // END is reported to the caller through the result.
    site.write(".htaccess", "RewriteEngine On\nRewriteRule ^t$ /u [T=text/x-demo,END]\n");
    Answer answer = site.get("/t");
    EXPECT_EQ(answer.body, "path=/u query=");
    EXPECT_EQ(answer.header("X-Type"), "text/x-demo");
    EXPECT_EQ(answer.result, ModRewrite::RESULT_ENDED);
    // No rule matches /other, so the result is NONE. That also shows that the ENDED of the request
    // before is not carried over.
    EXPECT_EQ(site.get("/other").result, ModRewrite::RESULT_NONE);
}

TEST(ModRewriteRules, EnvironmentValuesBelongToTheRequestThatSetThem)
{
    Site site;
    // The first two rules have a dash as target, so they change the environment and leave the path
    // for the third. For /set/v1 the first stores v1, the second removes a name that was never
    // set, and the third writes the values into the query. /get fits the third rule alone and so
    // reads without setting.
    site.write(".htaccess", "RewriteEngine On\n"
                            "RewriteRule ^set/(.*)$ - [E=CORVANE_RW_TEST:$1]\n"
                            "RewriteRule ^set/(.*)$ - [E=!CORVANE_RW_DROPPED]\n"
                            "RewriteRule ^(set/.*|get)$ /r?v=%{ENV:CORVANE_RW_TEST}"
                            "&d=%{ENV:CORVANE_RW_DROPPED}&p=%{ENV:PATH}\n");
    // The request that sets a value reads it, next to the process environment.
    std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // d= is empty because a removed name reads as an empty text. PATH is set by no rule, so its
    // value can only come from the environment of the process.
    EXPECT_EQ(site.get("/set/v1").body, "path=/r query=v=v1&d=&p=" + path);
    EXPECT_EQ(std::getenv("CORVANE_RW_TEST"), nullptr);  // never written with setenv
    // Another request, of the same worker, starts without it.
    EXPECT_EQ(site.get("/get").body, "path=/r query=v=&d=&p=" + path);
}

TEST(ModRewriteRules, EnvironmentNames)
{
    // Digits, hyphens and dots are accepted, so names made from header names work.
    EXPECT_TRUE(RewriteEnvironment::isValidName("HTTP_X-1.a"));
    EXPECT_FALSE(RewriteEnvironment::isValidName(""));
    // An equals sign would make it unclear where the name ends once name and value are written as
    // NAME=value.
    EXPECT_FALSE(RewriteEnvironment::isValidName("A=B"));
    EXPECT_FALSE(RewriteEnvironment::isValidName("A B"));
    EXPECT_FALSE(RewriteEnvironment::isValidName("A\nB"));
    RequestVariables table;
    // A refused name is reported by the return value and must not leave an entry; the size check
    // at the end covers both refused calls.
    EXPECT_FALSE(RewriteEnvironment::set(table, "", "x"));
    EXPECT_FALSE(RewriteEnvironment::set(table, "A=B", "x"));
    // An empty value is not the same as no value: the name is stored, isSet() finds it, and it is
    // the one entry in the table.
    EXPECT_TRUE(RewriteEnvironment::set(table, "A", ""));
    EXPECT_TRUE(RewriteEnvironment::isSet(table, "A"));
    EXPECT_EQ(table.size(), 1u);
}

// As Apache gives them: the calendar fields with two digits (TIME_YEAR four, TIME_WDAY one), so
// "%{TIME_HOUR}%{TIME_MIN} >0700" compares as written, and TIME as YYYYMMDDhhmmss.
TEST(ModRewriteRules, TimeVariablesAsApacheGivesThem)
{
    Site site;
    site.write(".htaccess", "RewriteEngine On\n"
                            "RewriteRule ^t$ /t?y=%{TIME_YEAR}&m=%{TIME_MON}&d=%{TIME_DAY}"
                            "&h=%{TIME_HOUR}&n=%{TIME_MIN}&w=%{TIME_WDAY}&s=%{TIME}\n");
    // Builds the body as far as the minute and leaves out the seconds of TIME, which the test
    // cannot know beforehand. tm_year counts from 1900 and tm_mon from 0, hence the additions; at
    // five past seven the padding gives h=07&n=05.
    auto expected = [](std::time_t at) {
        std::tm local{};
        localtime_r(&at, &local);
        // With a year of four digits the text has 59 characters, so it is not cut short, which
        // would spoil the comparison of lengths below.
        char text[128];
        std::snprintf(text, sizeof text,
                      "path=/t query=y=%04d&m=%02d&d=%02d&h=%02d&n=%02d&w=%d&s=%04d%02d%02d%02d%02d",
                      local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                      local.tm_min, local.tm_wday, local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min);
        return std::string(text);
    };
    // The clock is read on both sides of the request, because the time the engine used lies
    // somewhere between the two.
    std::time_t before = std::time(nullptr);
    Answer answer = site.get("/t");
    std::time_t after = std::time(nullptr);
    // The minute may turn during the request: the text of either end is right.
    std::string first = expected(before);
    std::string last = expected(after);
    // rfind with position 0 tests whether the body starts with the text, so the seconds behind it
    // do not matter here.
    bool matches = answer.body.rfind(first, 0) == 0 || answer.body.rfind(last, 0) == 0;
    EXPECT_TRUE(matches) << answer.body << " / " << first;
    // Must stop the test on failure, since the next line reads the body at index first.size(). The
    // length of first serves for last as well, because the fields have fixed widths.
    ASSERT_EQ(answer.body.size(), first.size() + 2);  // the seconds of TIME
    // The first of the two digits is the tens of the seconds and so lies between 0 and 5.
    EXPECT_NE(std::string("012345").find(answer.body[first.size()]), std::string::npos);
}

TEST(ModRewriteRules, LinkTestsOfConditions)
{
    Site site;
    site.write("target.txt", "x");
    // Stops the test if the link cannot be made, since the first condition would then fail for a
    // reason that has nothing to do with the engine.
    ASSERT_EQ(::symlink((site.path() + "/target.txt").c_str(), (site.path() + "/link").c_str()),
              0);
    // All conditions must hold for the rule to run, so a single request tests them together: link
    // is a link, target.txt is not one, and target.txt is not executable. -l and -L are two
    // spellings of the same test.
    site.write(".htaccess", "RewriteEngine On\nRewriteCond %{DOCUMENT_ROOT}/link -l\n"
                            "RewriteCond %{DOCUMENT_ROOT}/target.txt !-L\n"
                            "RewriteCond %{DOCUMENT_ROOT}/target.txt !-x\nRewriteRule ^a$ b\n");
    EXPECT_EQ(site.get("/a").body, "path=/b query=");
}

TEST(ModRewriteRules, QueryStringOfConditionsIsDecodedAndChecked)
{
    Site site;
    // QSD drops the client's query, so the new one holds nothing but the two values under test:
    // the query as received and the capture of the condition.
    site.write(".htaccess", "RewriteEngine On\nRewriteCond %{QUERY_STRING} ^q=(.*)$\n"
                            "RewriteRule ^a$ /b?raw=%{QUERY_STRING}&dec=%1 [QSD]\n");
    // The condition sees the decoded text q=x y and captures x y with its blank. Put into a query
    // the blank is encoded again, so dec reads x%20y like raw, but by way of decoding and
    // encoding.
    EXPECT_EQ(site.get("/a?q=x%20y").body, "path=/b query=raw=q=x%20y&dec=x%20y");
    // %zz is not a valid escape. That is the client's mistake, so the answer is 400 and not the
    // 500 that errors in the rules get.
    Answer bad = site.get("/a?q=%zz");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.error, "Wrong URI encoding");
}

TEST(ModRewriteRules, Escaping)
{
    ZuString out;
    // The blank becomes + and the characters ? & % are escaped, since each has a meaning of its
    // own in a query; the slash, colon and tilde stay as they are.
    ModRewrite::escapeBackref("a b/c:~?&%", out, 0, 100);
    EXPECT_STREQ(out, "a+b/c:~%3F%26%25");
    out.clear();
    // FLAG_BNP changes the blank to %20, which means a blank in a path as well, whereas + does so
    // in form data alone.
    ModRewrite::escapeBackref("a b", out, ModRewrite::FLAG_BNP, 100);
    EXPECT_STREQ(out, "a%20b");
    out.clear();
    // The last argument is a limit: with 3, abc is written and the rest of the text is left out.
    ModRewrite::escapeBackref("abcdef", out, 0, 3);
    EXPECT_STREQ(out, "abc");
    out.clear();
    // The blank becomes %20. %2F is kept as an escape, but %2f in lower case is treated as plain
    // text, so its percent sign turns into %25 and gives %252f. The first ? starts the query and
    // stays; the second one, # and the quote are data there and become %3F, %23 and %22.
    ModRewrite::escapeURL("/a b%2F%2f?x=1&y=?#\"", out);
    EXPECT_STREQ(out, "/a%20b%2F%252f?x=1&y=%3F%23%22");
}
