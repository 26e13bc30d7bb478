/*
 * Exercises the URI, path, log, HTML and date helpers with tables of inputs and expected outputs,
 * plus a few checks against a temporary folder. The helpers write into a ZuString, which str turns
 * into a std::string for comparison. Inputs that must be refused go through statusOf, which turns
 * the thrown HTTPHeaderException into a status code and a message. Dates are checked twice:
 * against fixed texts, and against the C library over a long run of days.
 */
#include "http/HTTPHeaderException.h"
#include "http/URIHelpers.h"

#include "HttpTestSupport.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The length is passed on so that NUL bytes inside the text survive; "%00x" must decode to two
// bytes, not to an empty string.
std::string str(const ZuString& s)
{
    return std::string(static_cast<const char*>(s), s.length());
}

// Runs f and returns the HTTP status of the HTTPHeaderException it throws (0 when none) and
// its message.
template <class F>
int statusOf(F f, std::string* message = nullptr)
{
    try {
        f();
    } catch (HTTPHeaderException& e) {
        // When nothing is thrown the message stays as it was and the result is 0. Exceptions of
        // other types pass through to gtest.
        if (message != nullptr)
            *message = e.getMessage();
        return e.getStatus().code;
    }
    return 0;
}

}  // namespace

TEST(URIHelpersTest, DecodeURI)
{
    // out is a std::string because one expected result starts with a NUL byte, which a plain C
    // string would end at.
    struct Case {
        const char* in;
        std::string out;
        bool decoded;
    } cases[] = {
        {"a%20b", "a b", true},
        {"%C3%A4", "\xC3\xA4", true},
        {"%c3%a4", "\xC3\xA4", true},
        {"a+b", "a+b", false},
        {"abc%", "abc", false},
        {"abc%4", "abc", false},
        {"%00x", std::string("\0x", 2), true},
        {"%2e%2E/%2f%5C", "..//\\", true},
    };
    // The return value tells whether an escape was decoded, so "a+b" gives false and keeps its
    // plus. An escape cut off by the end of the text is dropped without an error: "abc%4" becomes
    // "abc" and gives false.
    for (const Case& c : cases) {
        ZuString out;
        EXPECT_EQ(decodeURI(c.in, out), c.decoded) << c.in;
        EXPECT_EQ(str(out), c.out) << c.in;
    }
    // Source and target may be the same object: 0x41 is 'A', so the text shrinks from five bytes
    // to three while it is read.
    ZuString inPlace("x%41y");
    decodeURI(inPlace, inPlace);
    EXPECT_EQ(str(inPlace), "xAy");

    // Unlike a cut escape, a percent sign followed by two characters that are not both hex digits
    // throws. In "%%41" the first percent sign is followed by "%4", so the valid "%41" after it
    // doesn't help.
    for (const char* bad : {"%zz", "%g1", "a%1g", "%%41"}) {
        ZuString out;
        std::string message;
        EXPECT_EQ(statusOf([&] { decodeURI(bad, out); }, &message), 400) << bad;
        EXPECT_EQ(message, "Wrong URI encoding");
    }
}

TEST(URIHelpersTest, EncodeURIAndHexDigits)
{
    ZuString out;
    encodeURI("a b/c", out);
    EXPECT_EQ(str(out), "a%20b/c");
    // out still holds the first result, so this also shows that the target is replaced, not
    // appended to. Escapes have two uppercase digits: the line feed becomes %0A.
    encodeURI("\n~-._Az09\xff?", out);
    EXPECT_EQ(str(out), "%0A~-._Az09%FF%3F");

    // The digit is replaced by its value in place, and a character that is no hex digit is left
    // unchanged.
    char c = 'f';
    EXPECT_TRUE(hexDigitValue(c));
    EXPECT_EQ(c, 15);
    c = 'G';
    EXPECT_FALSE(hexDigitValue(c));
    EXPECT_EQ(c, 'G');
}

TEST(URIHelpersTest, ComparePathsIsASegmentPrefixMatch)
{
    // A prefix ending in a slash also matches the same path without that slash, but not
    // "/cvadminx". Without the final slash, "/cvadmin" matches itself and not "/cvadmin/x".
    struct Case {
        const char* path;
        const char* prefix;
        bool match;
    } cases[] = {
        {"/cvadmin/", "/cvadmin/", true},
        {"/cvadmin", "/cvadmin/", true},
        {"/cvadmin/x", "/cvadmin/", true},
        {"/cvadminx", "/cvadmin/", false},
        {"/cvadmin", "/cvadmin", true},
        {"/cvadmin/x", "/cvadmin", false},
        {"/", "/cvadmin/", false},
        {"/cv", "/cvadmin/", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(comparePaths(c.path, c.prefix), c.match) << c.path << " vs " << c.prefix;
}

TEST(URIHelpersTest, EscapeLogField)
{
    ZuString out;
    // The last flag allows quotes, which are added only where the text needs them: the space here
    // does, while "GET" stays bare.
    escapeLogField("Mozilla/5.0 (X11)", out, 256, true, true);
    EXPECT_EQ(str(out), "\"Mozilla/5.0 (X11)\"");
    escapeLogField("Mozilla/5.0 (X11)", out, 256, true, false);
    EXPECT_EQ(str(out), "Mozilla/5.0 (X11)");
    escapeLogField("GET", out, 256, true, true);
    EXPECT_EQ(str(out), "GET");
    escapeLogField("\xC3\xA4", out, 256, true, true);
    EXPECT_EQ(str(out), "\\xc3\\xa4");
    escapeLogField("a\"b\\c\td", out, 256, true, true);
    EXPECT_EQ(str(out), "\"a\\\"b\\\\c\\x09d\"");

    // 300 bytes against a limit of 256: the first 256 are kept, and the fourth argument decides
    // whether a mark with the full length follows. Without the mark the cut is silent and no
    // quotes are added.
    std::string longField(300, 'x');
    escapeLogField(longField.c_str(), out, 256, true, true);
    EXPECT_EQ(str(out), "\"" + std::string(256, 'x') + "...[300 bytes]\"");
    escapeLogField(longField.c_str(), out, 256, false, true);
    EXPECT_EQ(str(out), std::string(256, 'x'));
}

TEST(URIHelpersTest, Utf8ToLatin1)
{
    ZuString out;
    EXPECT_TRUE(utf8ToLatin1("caf\xC3\xA9.php", out));
    EXPECT_EQ(str(out), "caf\xE9.php");
    // U+20AC has no Latin-1 byte, so its three bytes become a single '?' and the result is false.
    // The literal is split because 'b' is a hex digit and would otherwise extend the \xAC escape.
    EXPECT_FALSE(utf8ToLatin1("a\xE2\x82\xAC" "b", out));
    EXPECT_EQ(str(out), "a?b");
    EXPECT_FALSE(utf8ToLatin1("\xF0\x9F\x98\x80", out));
    EXPECT_EQ(str(out), "?");
}

TEST(URIHelpersTest, EscapeHTML)
{
    ZuString out;
    escapeHTML("<script>alert(\"a&b\")</script>", out);
    EXPECT_EQ(str(out), "&lt;script&gt;alert(&quot;a&amp;b&quot;)&lt;/script&gt;");
}

TEST(URIHelpersTest, CleanPathText)
{
    struct Case {
        std::string text;
        bool clean;
    } cases[] = {
        {"/a/b.html", true},
        {"/caf\xC3\xA9", true},
        {std::string("/a\0b", 4), false},
        {"/a\rb", false},
        {"/a\x1f", false},
        {"/a\x7f", false},
        {"/\xC0\xAF", false},          // overlong "/"
        {"/\xE0\x80\xAE", false},      // overlong "."
        {"/\xC3", false},              // cut sequence
        {"/\xFF", false},
    };
    // Data and size are passed separately so that the NUL inside "/a\0b" reaches the check instead
    // of ending the text.
    for (const Case& c : cases)
        EXPECT_EQ(isCleanPathText(c.text.data(), static_cast<std::uint32_t>(c.text.size())),
                  c.clean)
            << c.text;
}

TEST(URIHelpersTest, NormalizePath)
{
    // Runs of slashes and backslashes become one slash. A final "." or ".." leaves a trailing
    // slash ("/a/b/.." gives "/a/"), whereas "..." and "a." are ordinary names.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"//a///b", "/a/b"},
        {"/a\\b\\\\c", "/a/b/c"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/a/b/..", "/a/"},
        {"/a/.", "/a/"},
        {"/a./../x", "/x"},
        {"/.../x", "/.../x"},
        {"/a/b/../../c/", "/c/"},
        {"//evil.com", "/evil.com"},
        {"", "/"},
    };
    for (const Case& c : cases) {
        ZuString path(c.in);
        normalizePath(path);
        EXPECT_EQ(str(path), c.out) << c.in;
    }
    // Going above the root is refused at any point, even if later segments lead down again:
    // "/a/../../b/" goes one level down, back to the root, then above it before reaching b.
    for (const char* escaping : {"/..", "/a/../..", "/../x", "/..\\..\\x", "/a/../../b/"}) {
        ZuString path(escaping);
        std::string message;
        EXPECT_EQ(statusOf([&] { normalizePath(path); }, &message), 400) << escaping;
        EXPECT_EQ(message, "Path points outside home directory.");
    }
}

TEST(URIHelpersTest, HTTPDate)
{
    ZuString out;
    formatHTTPDate(0, out);
    EXPECT_EQ(str(out), "Thu, 01 Jan 1970 00:00:00 GMT");
    formatHTTPDate(784111777, out);
    EXPECT_EQ(str(out), "Sun, 06 Nov 1994 08:49:37 GMT");
    formatHTTPDate(4102444799LL, out);
    EXPECT_EQ(str(out), "Thu, 31 Dec 2099 23:59:59 GMT");
}

// The C library's text of the same second, in the C locale's English names.
std::string strftimeDate(std::int64_t unixSeconds)
{
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // The date takes 29 characters, so 64 leaves ample room; strftime would return 0 if the text
    // didn't fit.
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return std::string(text, n);
}

TEST(URIHelpersTest, HTTPDateTable)
{
    struct Case {
        std::int64_t seconds;
        const char* text;
    };
    // Seconds before 1970 must round down to the earlier day: -1 is second 86399 of 31 December
    // 1969. The two rows for 2100 are exactly 86400 seconds apart, which shows that 28 February is
    // followed directly by 1 March.
    const Case cases[] = {
        {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
        {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
        {-86400, "Wed, 31 Dec 1969 00:00:00 GMT"},
        {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},   // leap day of a 400th year
        {951868800, "Wed, 01 Mar 2000 00:00:00 GMT"},
        {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},  // leap day
        {1709251200, "Fri, 01 Mar 2024 00:00:00 GMT"},
        {4107542400LL, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no 29 February
        {4107456000LL, "Sun, 28 Feb 2100 00:00:00 GMT"},
        {-2203891200LL, "Thu, 01 Mar 1900 00:00:00 GMT"},  // nor has 1900
        {-2208988800LL, "Mon, 01 Jan 1900 00:00:00 GMT"},
        {2147483647LL, "Tue, 19 Jan 2038 03:14:07 GMT"},
        {2147483648LL, "Tue, 19 Jan 2038 03:14:08 GMT"},
        {253402300799LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {-62167219200LL, "Sat, 01 Jan 0000 00:00:00 GMT"},
        // Beyond four year digits: the last or the first second they can show.
        {253402300800LL, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {INT64_MAX, "Fri, 31 Dec 9999 23:59:59 GMT"},
        {INT64_MIN, "Sat, 01 Jan 0000 00:00:00 GMT"},
    };
    for (const Case& c : cases) {
        char text[HTTP_DATE_LENGTH + 1];
        // Filling the buffer with 'x' keeps a leftover zero from hiding a missing terminator; the
        // extra byte in the size is for that terminator.
        std::memset(text, 'x', sizeof text);
        formatHTTPDate(c.seconds, text);
        EXPECT_EQ(std::string(text), c.text) << c.seconds;
        ZuString out;
        formatHTTPDate(c.seconds, out);
        EXPECT_EQ(str(out), c.text) << c.seconds;
    }
}

TEST(URIHelpersTest, HTTPDateAgreesWithStrftime)
{
    // Every day from 1900 to 2200 at a second that walks through the day, and far dates (with
    // four year digits: the C library writes fewer for a year below 1000).
    std::vector<std::int64_t> seconds;
    // 7919 seconds are added per day, modulo 86400, so the time of day varies along with the date:
    // day 1 is tested at 02:11:59.
    for (std::int64_t day = -25567; day < 84000; ++day)
        seconds.push_back(day * 86400 + (day * 7919) % 86400);
    for (std::int64_t s : {-30000000000LL, 100000000000LL, 253402214400LL})
        seconds.push_back(s);
    for (std::int64_t s : seconds) {
        char text[HTTP_DATE_LENGTH + 1];
        formatHTTPDate(s, text);
        // ASSERT stops at the first mismatch, since one calendar error could otherwise be reported
        // for tens of thousands of days.
        ASSERT_EQ(std::string(text), strftimeDate(s)) << s;
    }
}

TEST(URIHelpersTest, FileSystemQuestions)
{
    httptest::TempDir dir;
    std::string folder = dir.mkdir("sub");
    std::string file = dir.write("sub/f.txt", "x");
    std::string missing = dir.path() + "/nothing";

    // The second argument selects what counts: 0 a file, 1 a folder, and 2 accepts a folder as
    // well.
    EXPECT_FALSE(existsPath(folder.c_str(), 0));
    EXPECT_TRUE(existsPath(folder.c_str(), 1));
    EXPECT_TRUE(existsPath(folder.c_str(), 2));
    EXPECT_TRUE(existsPath(file.c_str(), 0));
    EXPECT_FALSE(existsPath(file.c_str(), 1));
    EXPECT_FALSE(existsPath(missing.c_str(), 2));
    // A path that isn't valid UTF-8 simply doesn't exist here, whereas isRelativePath below throws
    // for such text.
    EXPECT_FALSE(existsPath("/tmp/\xFF", 2));

    EXPECT_TRUE(isRelativePath("cfg/mime.txt"));
    EXPECT_FALSE(isRelativePath("/etc"));
    EXPECT_THROW(isRelativePath("a\xFF"), ZuException);

    ZuString cwd;
    getCurrentDirectoryUTF8(cwd);
    EXPECT_EQ(str(cwd), std::filesystem::current_path().string());
}
