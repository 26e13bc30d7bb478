// Reading .htaccess files: the tokenizer, the flag lists, every parse error with its text, the
// per-worker cache and the limits on the files of one request.

#include "access/ModRewrite.h"

#include "HtaccessFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

using htaccesstest::Answer;
using htaccesstest::Site;

namespace {

// Copies the tokens into a vector so that a failed comparison prints them in full. Only the first
// count entries are read, so what the remaining strings hold does not matter.
std::vector<std::string> tokens(const char* line)
{
    // The array must have room for as many tokens as one line can give. The longest cases are
    // Header lines: five separated tokens and the rest of the line as the sixth, as in header,
    // set, X-A, a, b c, d.
    ZuString out[6];
    int count = ModRewrite::tokenize(line, out);
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i)
        result.emplace_back(static_cast<const char*>(out[i]));
    return result;
}

using Tokens = std::vector<std::string>;

}  // namespace

TEST(ModRewriteParse, Tokenizer)
{
    // Three separated tokens, then the rest of the line as the fourth.
    EXPECT_EQ(tokens("RewriteRule ^a$ b [L, QSA]"), (Tokens{"RewriteRule", "^a$", "b", "[L, QSA]"}));
    // Two blanks or a tab separate just as one blank does, so no empty token appears between the
    // words. With no fourth word there is no fourth token either, and the count is 3.
    EXPECT_EQ(tokens("RewriteRule  ^a$\tb"), (Tokens{"RewriteRule", "^a$", "b"}));
    EXPECT_EQ(tokens("Require user alice bob"), (Tokens{"Require", "user", "alice", "bob"}));
    // A fifth word is not split off: the fourth token takes all that is left, blank included,
    // which gives "bob carol".
    EXPECT_EQ(tokens("Require user alice bob carol"),
              (Tokens{"Require", "user", "alice", "bob carol"}));
    // Quotes make one token; an empty quoted value stays as its two characters.
    EXPECT_EQ(tokens("AuthName \"Members only\""), (Tokens{"AuthName", "Members only"}));
    EXPECT_EQ(tokens("RewriteCond a =\"\""), (Tokens{"RewriteCond", "a", "=\"\""}));
    // The closing quote ends the token even though no blank follows, so c begins a token of its
    // own.
    EXPECT_EQ(tokens("RewriteCond a \"b\"c"), (Tokens{"RewriteCond", "a", "b", "c"}));
    // Backslashes stay; one protects a quote.
    EXPECT_EQ(tokens("RewriteRule a\\\"b c\\\\d"), (Tokens{"RewriteRule", "a\\\"b", "c\\\\d"}));
    // Header lines get five separated tokens; quotes in the rest of the line stay.
    EXPECT_EQ(tokens("Header always set X-A \"one two\""),
              (Tokens{"Header", "always", "set", "X-A", "one two"}));
    // The directive name in lower case gets the longer split too. Cut like an ordinary line, it
    // would end in one token holding everything from a onwards.
    EXPECT_EQ(tokens("header set X-A a \"b c\" d"),
              (Tokens{"header", "set", "X-A", "a", "b c", "d"}));
    EXPECT_EQ(tokens("RewriteRule a b \"[L]\" x"), (Tokens{"RewriteRule", "a", "b", "\"[L]\" x"}));
    // "\ " (and "\<tab>") is a blank inside its word; the backslash stays for the pattern.
    EXPECT_EQ(tokens("RewriteCond %{THE_REQUEST} ^GET\\ /x\\\t[NC]"),
              (Tokens{"RewriteCond", "%{THE_REQUEST}", "^GET\\ /x\\\t[NC]"}));
    // RequestHeader is split like Header. With the four tokens of other directives, the value and
    // its condition would come back together as "b env=c".
    EXPECT_EQ(tokens("RequestHeader set X-A b env=c"),
              (Tokens{"RequestHeader", "set", "X-A", "b", "env=c"}));
    // All the words of a line, for the directives that take lists.
    EXPECT_EQ(ModRewrite::splitWords("Require ip 10.1 \"192.168.0.0/16\"  ::1"),
              (Tokens{"Require", "ip", "10.1", "192.168.0.0/16", "::1"}));
}

TEST(ModRewriteParse, ContinuedLinesAreOneLine)
{
    Site site;
    // In the file a backslash at the end of a line disappears together with the newline, but the
    // blanks that begin the next line stay. That is why the expected policy has four blanks before
    // b and two before c. The last directive shows that the name itself may be followed directly
    // by the backslash, since the blanks of the next line then separate it from On.
    std::string path = site.write(".htaccess", "Header set X-Policy \"a;\\\n    b;\\\n  c\"\n"
                                               "# a comment \\\nRequire all denied\n"
                                               "Header set X-Escaped \"x\\\\\"\n"
                                               "RewriteEngine\\\n  On\n");
    Answer answer = site.get("/page.html");
    EXPECT_EQ(answer.status, 200);  // the Require line belongs to the comment above it
    EXPECT_EQ(answer.header("X-Policy"), "a;    b;  c");
    // The file has two backslashes before the closing quote. They form a pair, so the quote is not
    // protected and still ends the value, and one backslash is left in the header.
    EXPECT_EQ(answer.header("X-Escaped"), "x\\");
    // A line continued is one directive at the line where it starts.
    site.write(".htaccess", "RewriteEngine On\nRewriteRule ^a$ \\\n  b X\n");
    // The X is on the third line of the file, but the joined directive began on the second, and
    // that is the number told. Once joined, X comes after pattern and target, where a flag list in
    // brackets is expected.
    EXPECT_EQ(site.get("/a").error, path + " (Line 2): RewriteRule error. Invalid flags.");
}

TEST(ModRewriteParse, Flags)
{
    // Starts with a value that no check here expects, so the 0 after an empty flag list proves
    // that the call writes its output rather than leaving it alone.
    int bits = -1;
    EXPECT_TRUE(ModRewrite::parseRuleFlags("", bits, 0, nullptr));
    EXPECT_EQ(bits, 0);
    EXPECT_TRUE(ModRewrite::parseRuleFlags("[L, QSA]", bits, 0, nullptr));
    EXPECT_EQ(bits, ModRewrite::FLAG_L | ModRewrite::FLAG_QSA);
    // Case does not matter and an unknown name is passed over without failing the list. The bits
    // are replaced, not added to: QSA from the previous call is gone.
    EXPECT_TRUE(ModRewrite::parseRuleFlags("[l,unknown]", bits, 0, nullptr));
    EXPECT_EQ(bits, ModRewrite::FLAG_L);
    // The list is accepted, but L, which is followed by neither a comma nor a bracket, does not
    // count. Only QSA, ended by its comma, is set.
    EXPECT_TRUE(ModRewrite::parseRuleFlags("[QSA,L", bits, 0, nullptr));  // no closing bracket
    EXPECT_EQ(bits, ModRewrite::FLAG_QSA);
    // The long names set the same bits as the short ones. The 301 leaves no trace in the bits; a
    // flag's value has to be fetched with getFlagString or getFlagInt.
    EXPECT_TRUE(ModRewrite::parseRuleFlags("[last,redirect=301,nocase,backrefnoplus,END]", bits,
                                           0, nullptr));
    EXPECT_EQ(bits, ModRewrite::FLAG_L | ModRewrite::FLAG_R | ModRewrite::FLAG_NC
                        | ModRewrite::FLAG_BNP | ModRewrite::FLAG_END);
    // A list that does not open with a bracket is the one form refused here. The line "RewriteRule
    // ^a$ b L" in the error table below fails in the same way.
    EXPECT_FALSE(ModRewrite::parseRuleFlags("L", bits, 0, nullptr));
    EXPECT_TRUE(ModRewrite::parseCondFlags("[NC,OR]", bits, 0, nullptr));
    EXPECT_EQ(bits, ModRewrite::FLAG_NC | ModRewrite::FLAG_OR);

    ZuString value;
    // Blanks around the value are trimmed, so " 301 " is read as 301.
    EXPECT_TRUE(ModRewrite::getFlagString("[L,R= 301 ,E=a:b]", ModRewrite::FLAG_R, value, "x"));
    EXPECT_STREQ(value, "301");
    // The value is that of the flag asked for: the 301 of the earlier R is passed over, and the
    // colon inside a:b does not end the value.
    EXPECT_TRUE(ModRewrite::getFlagString("[R=301,E=a:b]", ModRewrite::FLAG_E, value, "x"));
    EXPECT_STREQ(value, "a:b");
    // False means that the flag brings no value of its own. The output is written even then, with
    // the fallback, so a caller can use it without looking at the result.
    EXPECT_FALSE(ModRewrite::getFlagString("[R]", ModRewrite::FLAG_R, value, "dflt"));
    EXPECT_STREQ(value, "dflt");
    EXPECT_EQ(ModRewrite::getFlagInt("[S=2]", ModRewrite::FLAG_S, 7), 2);
    // A 0 is treated like a missing number and gives the fallback 7, while a negative number, as
    // in the skip=-1 case, is returned as it stands.
    EXPECT_EQ(ModRewrite::getFlagInt("[S=0]", ModRewrite::FLAG_S, 7), 7);
    EXPECT_EQ(ModRewrite::getFlagInt("[S]", ModRewrite::FLAG_S, 7), 7);
    EXPECT_EQ(ModRewrite::getFlagInt("[skip=-1]", ModRewrite::FLAG_S, 7), -1);

    EXPECT_EQ(ModRewrite::parseRedirectStatus("permanent", 0), 301);
    EXPECT_EQ(ModRewrite::parseRedirectStatus("Permanent", 0), 301);
    EXPECT_EQ(ModRewrite::parseRedirectStatus("TEMP", 0), 302);
    EXPECT_EQ(ModRewrite::parseRedirectStatus("seeother", 0), 303);
    EXPECT_EQ(ModRewrite::parseRedirectStatus("gone", 0), 410);
    EXPECT_EQ(ModRewrite::parseRedirectStatus("307", 0), 307);
    // Both 0 and an empty text mean that no status was given, so the second argument, 302, is
    // returned.
    EXPECT_EQ(ModRewrite::parseRedirectStatus("0", 302), 302);
    EXPECT_EQ(ModRewrite::parseRedirectStatus("", 302), 302);
    // The result -1 marks a text that is no status at all and must not be mistaken for the
    // fallback: an unknown word, a number of four digits, or a path standing where the status
    // could be.
    EXPECT_EQ(ModRewrite::parseRedirectStatus("Bogus", 302), -1);
    EXPECT_EQ(ModRewrite::parseRedirectStatus("1000", 302), -1);
    EXPECT_EQ(ModRewrite::parseRedirectStatus("/old", 302), -1);
}

TEST(ModRewriteParse, EveryParseErrorHasItsText)
{
    struct ErrorCase {
        const char* line;
        const char* message;  // after "<path> (Line 3): "
    };
    // The texts are compared to the letter, including the lower-case "require" for lines written
    // Require and the two blanks in the "Header echo" message. Some pairs fix the order of the
    // checks: "Redirect 301 /old" fails for its missing target, but "Redirect Bogus /old" fails
    // for its status, so the status is judged first.
    const ErrorCase cases[] = {
        {"RewriteEngine", "RewriteEngine error. Invalid expression."},
        {"RewriteEngine on off", "RewriteEngine error. Invalid expression."},
        {"RewriteBase", "RewriteBase error. Invalid expression."},
        {"RewriteCond %{HTTP_HOST}", "RewriteCond error. Invalid expression."},
        {"RewriteCond %{HTTP_HOST} x NC", "RewriteCond error. Invalid flags."},
        {"RewriteCond %{HTTP_HOST} (x", "RewriteCond error. missing closing parenthesis."},
        {"RewriteRule ^a$", "RewriteRule error. Invalid expression."},
        {"RewriteRule ^a$ b L", "RewriteRule error. Invalid flags."},
        {"RewriteRule (a b", "RewriteRule error. missing closing parenthesis."},
        {"RewriteMap map txt:/tmp/map.txt", "RewriteMap is not supported."},
        {"Redirect /old", "Redirect error. Invalid expression."},
        {"Redirect 301 /old", "Redirect error. Invalid expression."},
        {"Redirect Bogus /old /new", "Redirect error. Invalid status."},
        {"Redirect Bogus /old", "Redirect error. Invalid status."},
        {"Redirect 999 /old /new", "Redirect error. Invalid status."},
        {"RedirectMatch ^/a", "RedirectMatch error. Invalid expression."},
        {"RedirectMatch (a /b", "RedirectMatch error. missing closing parenthesis."},
        {"ErrorDocument 404", "ErrorDocument error. Invalid expression."},
        {"Require", "require error. Invalid expression."},
        {"Require host example.com", "require error. Require host example.com is not supported."},
        {"Require group staff", "require error. Require group staff is not supported."},
        {"Require ip 10.0.0.1 example.com", "require error. example.com is not an address."},
        {"Require not valid-user", "require error. Require not valid-user is not supported."},
        {"Require expr \"file('/etc/passwd') == 'x'\"",
         "require error. The expression cannot be evaluated (the function file is not "
         "supported)."},
        {"Require user", "require error. Require user is not supported."},
        {"Require all", "require error. Require all is not supported."},
        {"Order deny, allow", "Order error. Invalid expression."},
        {"allow all", "allow error. Invalid expression."},
        {"Deny from example.com", "Deny error. example.com: host names are not supported."},
        {"Satisfy some", "Satisfy error. Invalid expression."},
        {"<Limit>", "<Limit> needs at least one method."},
        {"<Else>", "<Else> without a preceding <If> or <ElseIf>."},
        {"</Files>", "</Files> without matching <Files> section."},
        {"<IfModule mod_rewrite.c>", "<IfModule> was not closed."},
        {"SetEnvIf Host (x a=1", "SetEnvIf error. missing closing parenthesis."},
        {"AuthUserFile", "AuthUserFile error. Invalid expression."},
        {"AuthName", "AuthName error. Invalid expression."},
        {"AuthType", "AuthType error. Invalid expression."},
        {"AuthType Digest", "Invalid AuthType. Only Basic is allowed."},
        {"Header set", "Header error. Too less arguments."},
        {"Header always set", "Header error. Header required."},
        {"Header set X-A", "Header error. Value required."},
        {"Header echo (X", "Header error.  missing closing parenthesis."},
        {"<FilesMatch \"(a\">", "FilesMatch error. missing closing parenthesis."},
    };
    for (const ErrorCase& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case gets a site of its own, so the cache size of 0 checked at the end concerns
        // this line alone and no earlier file.
        Site site;
        std::string path = site.write(".htaccess", std::string("# comment\n\n") + c.line + "\n");
        Answer answer = site.get("/index.html");
        EXPECT_EQ(answer.status, 500);
        EXPECT_EQ(answer.error, path + " (Line 3): " + c.message);
        EXPECT_EQ(site.engine.getCacheSize(), 0u);  // nothing cached: parsed again next time
    }
}

TEST(ModRewriteParse, AcceptedLinesAndIgnoredLines)
{
    Site site;
    // The unknown Header action frobnicate does not refuse the file, although a Header line with
    // too few arguments does. The Redirect lines cover a status word, no status, a number and a
    // word with a capital letter; "gone" needs no target.
    site.write(".htaccess",
               "  # comment\n"
               "\tRewriteOptions inherit\n"
               "ExpiresActive On\n"
               "<Files \"x\">\n"
               "</Files>\n"
               "Header frobnicate X-A b\n"
               "Header unset X-A\n"
               "Header echo ^X-\n"
               "Require all granted\n"
               "Require valid-user\n"
               "AuthType basic\n"
               "Redirect gone /gone\n"
               "Redirect /old http://example.com/new\n"
               "RedirectMatch 301 ^/(a)$ /b$1\n"
               "RedirectMatch Temp ^/(c)$ /d$1\n");
    // The Require line asks for a login: every line above was accepted.
    EXPECT_EQ(site.get("/index.html").status, 401);
    // The counterpart of the error cases, which leave the cache empty: a file that parses is kept
    // even when the request it was read for is turned away.
    EXPECT_EQ(site.engine.getCacheSize(), 1u);
}

// Every line's first word is looked up as Apache looks it up, without regard to case: a word no
// module of Apache knows refuses the file with Apache's message naming the file and line (a
// misspelt login line must not leave the folder open); a directive of a module whose work this
// server does not do is skipped with a notice; one the engine carries out applies.
TEST(ModRewriteParse, DirectivesAreLookedUpAsApacheDoes)
{
    // The outcomes are told apart by status and notices: REFUSED is a 500 with nothing cached,
    // SKIPPED a 200 with one notice, UNREAD a 200 with no notice about the file, and CARRIED_OUT a
    // 403, because each of those cases denies everyone.
    enum Outcome { REFUSED, SKIPPED, UNREAD, CARRIED_OUT };
    struct DirectiveCase {
        const char* line;
        Outcome outcome;
        const char* word;  // the word of Apache's message, or of the notice
        int lineNumber = 3;  // of that word
    };
    // The words are expected as the file spells them: addtype and PHP_Admin_Flag keep their own
    // case in the notice. A misspelt section is named with its opening bracket and without a
    // closing one, "<IfModul", whereas the skipped section appears as "<IfFile>".
    const DirectiveCase cases[] = {
        {"Requre valid-user", REFUSED, "Requre"},
        {"RewriteEngin On", REFUSED, "RewriteEngin"},
        {"SomeOtherDirective x y", REFUSED, "SomeOtherDirective"},
        {"SecFilterEngine Off", REFUSED, "SecFilterEngine"},
        {"<IfModul mod_rewrite.c>\n</IfModul>", REFUSED, "<IfModul"},
        {"<Files \"x\">\nAuthTyp Basic\n</Files>", REFUSED, "AuthTyp", 4},
        {"AddType text/plain .txt", SKIPPED, "AddType"},
        {"addtype text/plain .txt", SKIPPED, "addtype"},
        {"ExpiresByType image/png \"access plus 1 month\"", SKIPPED, "ExpiresByType"},
        {"DirectoryIndex index.php", SKIPPED, "DirectoryIndex"},
        {"SSLOptions +StdEnvVars", SKIPPED, "SSLOptions"},
        {"php_value upload_max_filesize 64M", SKIPPED, "php_value"},
        {"PHP_Admin_Flag display_errors off", SKIPPED, "PHP_Admin_Flag"},
        {"AddOutputFilterByType DEFLATE text/html", SKIPPED, "AddOutputFilterByType"},
        {"<IfFile /etc/hostname>\n</IfFile>", SKIPPED, "<IfFile>"},
        // The lines of a module that is not there are not read, as in Apache.
        {"<IfModule mod_security2.c>\nSecRuleEngine Off\n</IfModule>", UNREAD, ""},
        {"Require all denied", CARRIED_OUT, ""},
        {"require ALL denied", CARRIED_OUT, ""},
        {"<IfModule mod_authz_core.c>\nRequire all denied\n</IfModule>", CARRIED_OUT, ""},
    };
    for (const DirectiveCase& c : cases) {
        SCOPED_TRACE(c.line);
        Site site;
        std::string path = site.write(".htaccess", std::string("# comment\n\n") + c.line + "\n");
        Answer answer = site.get("/index.html");
        std::string at = path + " (Line " + std::to_string(c.lineNumber) + "): ";
        switch (c.outcome) {
        case REFUSED:
            EXPECT_EQ(answer.status, 500);
            EXPECT_EQ(answer.error, at + "Invalid command '" + c.word
                                        + "', perhaps misspelled or defined by a module not "
                                          "included in the server configuration");
            EXPECT_EQ(site.engine.getCacheSize(), 0u);
            break;
        case SKIPPED:
            EXPECT_EQ(answer.status, 200) << answer.error;
            // The text stops after "is not " because the notices go on in different ways: "is not
            // supported" for a section such as <IfFile>, "is not carried out here" for a directive
            // such as AddType.
            EXPECT_EQ(site.control.count(2, at + c.word + " is not "), 1);
            break;
        case UNREAD:
            EXPECT_EQ(answer.status, 200) << answer.error;
            // Searches for the path alone, without a line number, so a notice about any line of
            // the file would fail the case.
            EXPECT_EQ(site.control.count(2, path), 0);
            break;
        case CARRIED_OUT:
            EXPECT_EQ(answer.status, 403) << answer.error;
            break;
        }
    }
}

TEST(ModRewriteParse, InvalidPathIsRefused)
{
    ModRewrite engine;
    try {
        // The bytes FF and FE occur nowhere in valid UTF-8, so the path is refused for its
        // encoding before the question whether such a file exists can matter.
        engine.loadHtaccess("/tmp/\xff\xfe/.htaccess", "");
        FAIL() << "no exception";
    } catch (ZuException& e) {
        EXPECT_STREQ(e.getMessage(), "Invalid UTF8 characters");
        EXPECT_EQ(e.getId(), -1);
    }
    // An empty path is an error of the call, unlike a well-formed path at which no file is found.
    EXPECT_THROW(engine.loadHtaccess("", ""), ZuException);
    // A missing file is none, also where its path is too long to exist.
    engine.loadHtaccess("/nonexistent-corvane-dir/.htaccess", "");
    // Each length is tried in two shapes because Linux limits both a single name, to 255 bytes,
    // and a whole path, to 4096. As one name, even 300 letters are too many; 5000 exceed both
    // limits.
    for (std::size_t length : {300, 2000, 5000}) {
        std::string deep = "/nonexistent-corvane-dir/" + std::string(length, 'a') + "/.htaccess";
        EXPECT_NO_THROW(engine.loadHtaccess(deep.c_str(), "")) << length;
        // In this shape no name is longer than 199 letters, so only the total counts. For 5000
        // that is a first folder of 26 letters and 25 more of 199, each with its slash: over 5000
        // bytes in all.
        deep = "/tmp/" + std::string(length / 200 + 1, 'b');
        for (std::size_t i = 0; i < length / 200; ++i)
            deep += "/" + std::string(199, 'c');
        deep += "/.htaccess";
        EXPECT_NO_THROW(engine.loadHtaccess(deep.c_str(), "")) << length;
    }
    // Neither the refused paths nor the missing files may leave anything behind in the engine they
    // were tried on.
    EXPECT_FALSE(engine.hasRules());
}

TEST(ModRewriteParse, AnExistingFileWhosePathIsTooLongIsRefused)
{
    Site site;
    // Five names of 240 letters, each with a slash, make 1205 characters. Every name stays below
    // 255 and the path below 4096, so the system can create the file although its path is longer
    // than the engine accepts.
    std::string folder;
    for (int i = 0; i < 5; ++i)
        folder += "/" + std::string(240, 'd');
    // The leading slash is cut off because write takes a path relative to the site, while
    // loadHtaccess below gets the folder with its slash.
    std::string path = site.write(folder.substr(1) + "/.htaccess", "Require all granted\n");
    ModRewrite engine;
    try {
        engine.loadHtaccess(path.c_str(), folder.c_str());
        FAIL() << "no exception";
    } catch (HTTPHeaderException& e) {
        // Unlike a missing file, this one exists and its rules would apply, so it must not be
        // passed over. The exception carries a status for the client, 414, and not just a message.
        EXPECT_EQ(e.getStatus().code, 414);
    }
}

TEST(ModRewriteCache, EditedFilesAreReadAgain)
{
    Site site;
    std::string path = site.write(".htaccess", "RewriteEngine On\nRewriteRule ^a$ b\n");
    // The body reports path and query after rewriting, so it shows which version of the rule was
    // used: each edit below changes only the target.
    EXPECT_EQ(site.get("/a").body, "path=/b query=");
    EXPECT_EQ(site.engine.getCacheSize(), 1u);

    // Same size and modification time: the cached parse is used.
    struct stat before;
    // Keeps the times of the first file. Putting them back after an edit lets the steps below
    // change size and modification time one at a time.
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    // The target c is as long as b, so the size stays the same. With the old time restored,
    // nothing that the cache compares has changed, and the outdated /b is the expected answer.
    site.write(".htaccess", "RewriteEngine On\nRewriteRule ^a$ c\n");
    timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(site.get("/a").body, "path=/b query=");

    // Same modification time, another size: read again.
    site.write(".htaccess", "RewriteEngine On\nRewriteRule ^a$ dd\n");
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(site.get("/a").body, "path=/dd query=");

    // Same size, another modification time (also an older one): read again.
    site.write(".htaccess", "RewriteEngine On\nRewriteRule ^a$ ee\n");
    timespec older[2] = {before.st_atim, before.st_mtim};
    // The time goes back by 100 seconds, so a cache that only looked for newer files would miss
    // the edit. The size cannot give it away, since ee is as long as dd.
    older[1].tv_sec -= 100;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), older, 0), 0);
    EXPECT_EQ(site.get("/a").body, "path=/ee query=");
    // Reading a file again replaces its entry; three parses of the same path must not leave three
    // entries.
    EXPECT_EQ(site.engine.getCacheSize(), 1u);

    // A parse error fails every request until the file is fixed.
    site.write(".htaccess", "RewriteEngine\n");
    EXPECT_EQ(site.get("/a").status, 500);
    // The second request must fail like the first: a failed parse may neither be remembered as a
    // file without rules nor bring back the rules that were valid before it.
    EXPECT_EQ(site.get("/a").status, 500);
    site.write(".htaccess", "RewriteEngine On\nRewriteRule ^a$ ff\n");
    EXPECT_EQ(site.get("/a").body, "path=/ff query=");

    // A deleted file is skipped and its entry released.
    std::filesystem::remove(path);
    // Without the file there is no rule left, so /a arrives unchanged.
    EXPECT_EQ(site.get("/a").body, "path=/a query=");
    EXPECT_EQ(site.engine.getCacheSize(), 0u);
}

TEST(ModRewriteCache, TenFilesApplyAndAnEleventhIsAnError)
{
    Site site;
    // Names the folder of the next file. The root is level 0, and when the loop ends the variable
    // names the tenth folder below it, which has no file yet.
    std::string folder;
    for (int i = 0; i < 10; ++i) {
        site.write(folder + ".htaccess", "Header set X-Level-" + std::to_string(i) + " on\n");
        folder += "d/";
    }
    // The path leads through eleven folders, root included, but only ten of them have a file. It
    // is the files that count towards the limit.
    Answer ten = site.get("/" + folder + "x");
    EXPECT_EQ(ten.status, 200);
    EXPECT_EQ(ten.header("X-Level-0"), "on");
    EXPECT_EQ(ten.header("X-Level-9"), "on");

    site.write(folder + ".htaccess", "Header set X-Level-10 on\n");
    Answer eleven = site.get("/" + folder + "x");
    EXPECT_EQ(eleven.status, 500);
    // The message names no file and no line because no single file is at fault, only their number
    // for this path.
    EXPECT_EQ(eleven.error, "Too many .htaccess files apply to this path.");
    EXPECT_FALSE(eleven.has("X-Level-10"));
}

TEST(ModRewriteCache, UnreadableFileIsForbidden)
{
    Site site;
    site.write(".htaccess", "Header set X-Root on\n");
    // A folder in place of the file cannot be read as one (also when running as root).
    std::filesystem::create_directories(site.path() + "/sub/.htaccess");
    Answer answer = site.get("/sub/x");
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.error, "The .htaccess file cannot be read.");

    // Permission bits do not keep root from reading, so this part would find a readable file there
    // and is left out.
    if (geteuid() != 0) {
        std::string path = site.write("other/.htaccess", "RewriteEngine On\n");
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        EXPECT_EQ(site.get("/other/x").status, 403);
    }
}

TEST(ModRewriteCache, StateOfTheLastRequestIsForgotten)
{
    Site site;
    // The header is set with "always" so that it also goes onto error answers; the early answer
    // below is a 400.
    site.write("a/.htaccess", "Header always set X-A on\n");
    ASSERT_EQ(site.get("/a/x").header("X-A"), "on");
    // The next request is answered before any folder walk (a bad request line, say).
    auto answerEarly = [&site]() {
        // Declared before io, which is given a pointer to its socket, so that io is destroyed
        // first.
        httptest::Connection connection;
        HTTPIO io(nullptr, &connection.socket());
        io.reset();
        io.setModRewrite(&site.engine);
        io.sendError(HTTP_STATUS_BAD_REQUEST, "early", false);
        io.finish();
        return httptest::parseResponse(connection.received());
    };
    // This check gives the last one its meaning: it shows that the header does carry over, and so
    // that startRequest is what removes it.
    EXPECT_TRUE(answerEarly().has("X-A"));  // what a request would inherit without the reset
    site.engine.startRequest();
    httptest::Response early = answerEarly();
    EXPECT_EQ(early.statusLine, "HTTP/1.1 400 Bad Request");
    EXPECT_FALSE(early.has("X-A"));
}

TEST(ModRewriteParse, OptionsMinusIndexesRefusesTheListingHereAndBelow)
{
    Site site;
    site.write("a/.htaccess", "Options +FollowSymLinks -Indexes -MultiViews\n");
    site.write("b/.htaccess", "Options +FollowSymLinks\nOptions None\n");
    struct Folder {
        const char* directory;
        bool listingOff;
    };
    // The folder /a/deeper has no file of its own and takes the setting from /a. The root and /b
    // show that it does not spread upwards or sideways.
    const Folder folders[] = {{"", false}, {"/a", true}, {"/a/deeper", true}, {"/b", false}};
    for (const Folder& folder : folders) {
        SCOPED_TRACE(folder.directory);
        // One engine serves all the folders, so its state must be cleared before each walk;
        // otherwise /b could still report what /a/deeper had set.
        site.engine.reset();
        site.engine.loadLevels(site.path().c_str(), folder.directory);
        EXPECT_EQ(site.engine.isListingOff(), folder.listingOff);
    }
}

TEST(ModRewriteParse, SkippedLinesAreToldOncePerParseAsNotices)
{
    Site site;
    // A block the engine cannot evaluate that holds an access rule refuses the file.
    std::string path = site.write(".htaccess", "<IfFile /etc/hostname>\nRequire all denied\n"
                                               "</IfFile>\n");
    EXPECT_EQ(site.get("/x").status, 500);
    path = site.write(".htaccess", "<IfFile /etc/hostname>\nRewriteEngine On\n</IfFile>\n"
                                   "<IfModule mod_expires.c>\nExpiresActive On\n</IfModule>\n"
                                   "<IfModule mod_php7.c>\nphp_value memory_limit 1G\n"
                                   "</IfModule>\nAddType image/svg+xml svg\n");
    EXPECT_EQ(site.get("/x").status, 200);
    // The second request uses the cached parse. The counts of 1 below, after two requests, show
    // that notices belong to reading the file and not to each answer.
    EXPECT_EQ(site.get("/y").status, 200);
    EXPECT_EQ(site.control.count(2, path + " (Line 1): <IfFile> is not supported"), 1);
    // mod_expires counts as there; its ExpiresActive is not carried out: one notice, no 500.
    EXPECT_EQ(site.control.count(2, path + " (Line 5): ExpiresActive is not carried out here"),
              1);
    EXPECT_EQ(site.control.count(2, path + " (Line 10): AddType is not carried out here"), 1);
    // A module that is not there is no news: its block is skipped silently.
    EXPECT_EQ(site.control.count(2, path + " (Line 8)"), 0);
    // Level 2 holds the notices; here the level of errors is searched for any mention of the file.
    EXPECT_EQ(site.control.count(-1, path), 0);  // none of it is an error
}
