// The variables of a script: the environment block of a CGI program and the FastCGI pairs.

#include "scripts/CGIVars.h"

#include "http/HTTPRequest.h"
#include "runtime/ProductInfo.h"
#include "runtime/ServerCFG.h"

#include "common/SilentControl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

// The entries of an environment block, up to the empty entry that closes it.
Entries blockEntries(const char* block)
{
    // The block is a run of zero-terminated strings, so a step of strlen + 1 lands on the next
    // entry, and a zero byte found there is the empty entry that ends the loop. An empty block
    // gives no entries.
    Entries entries;
    for (const char* p = block; *p != 0; p += std::strlen(p) + 1) {
        std::string entry(p);
        // Only the first '=' splits, so a value may hold more of them: QUERY_STRING=a=1 gives the
        // value a=1. An entry without '=' comes back with its whole text as both name and value,
        // since npos + 1 wraps to 0.
        std::size_t eq = entry.find('=');
        entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return entries;
}

// Reads one length of the pair encoding; malformed data fails the test.
std::size_t pairLength(const uchar* data, std::size_t size, std::size_t& at)
{
    EXPECT_LT(at, size);
    // EXPECT_LT only records the failure and goes on, so this return is what keeps the next line
    // from reading past the end.
    if (at >= size)
        return 0;
    // A first byte below 0x80 is the length itself. A set high bit marks the four-byte form, most
    // significant byte first, with that bit masked off: 80 00 00 C8 gives 200.
    if (data[at] < 0x80)
        return data[at++];
    EXPECT_LE(at + 4, size);
    std::size_t n = (static_cast<std::size_t>(data[at] & 0x7F) << 24) |
                    (static_cast<std::size_t>(data[at + 1]) << 16) |
                    (static_cast<std::size_t>(data[at + 2]) << 8) | data[at + 3];
    at += 4;
    return n;
}

// Decodes the FastCGI pairs into the same form blockEntries() gives, so one expectation serves
// both encodings. Both lengths come before the two texts, which carry no terminator and are cut
// out by length alone.
Entries pairEntries(const CGIVars& vars)
{
    const uchar* data = vars.getFCGIParams();
    std::size_t size = vars.getFCGIParamsLength();
    Entries entries;
    std::size_t at = 0;
    while (at < size) {
        std::size_t nameLength = pairLength(data, size, at);
        std::size_t valueLength = pairLength(data, size, at);
        // Tested before any text is copied, as the strings below read nameLength + valueLength
        // bytes from at. On malformed data the test fails and the pairs read so far are returned.
        if (at + nameLength + valueLength > size) {
            ADD_FAILURE() << "pair runs past the data";
            break;
        }
        const char* text = reinterpret_cast<const char*>(data) + at;
        entries.emplace_back(std::string(text, nameLength),
                             std::string(text + nameLength, valueLength));
        at += nameLength + valueLength;
    }
    return entries;
}

// Keeps order and duplicates, so a position in the names is also the position of the entry it came
// from.
std::vector<std::string> namesOf(const Entries& entries)
{
    std::vector<std::string> names;
    for (const auto& e : entries)
        names.push_back(e.first);
    return names;
}

// Returns the first match, which matters for names that occur twice, such as SCRIPT_NAME. The
// pointer leads into entries and is valid only as long as that vector lives; null means the name
// is absent.
const std::string* find(const Entries& entries, const std::string& name)
{
    for (const auto& e : entries) {
        if (e.first == name)
            return &e.second;
    }
    return nullptr;
}

// Gives the request a configuration to read, which is where the SERVER_ADMIN value of these tests
// comes from.
class AdminControl : public testsupport::SilentControl {
public:
    const ServerCFG* getConfig() override { return &config; }
    ServerCFG config;
};

// A plain GET of /app/run.cgi/x/y?a=1 below /srv/www over TLS.
struct ScriptRequest {
    ScriptRequest() : request(&control, nullptr)
    {
        control.config.serverAdmin = "admin@example.org";
        request.method = "GET";
        request.protocol = "HTTP/1.1";
        request.https = true;
        // The URI is scriptURI, pathInfo and query put together. originalURI is different on
        // purpose of the check: REQUEST_URI shows which of the two was used.
        request.uri = "/app/run.cgi/x/y?a=1";
        request.originalURI = "/first?b=2";
        request.query = "a=1";
        request.documentRoot = "/srv/www";
        request.scriptURI = "/app/run.cgi";
        request.scriptFile = "/srv/www/app/run.cgi";
        request.scriptExtension = ".cgi";
        request.pathInfo = "/x/y";
        request.remoteAddr = "127.0.0.2";
        request.remotePort = "50123";
        request.remoteHost = "127.0.0.2";
        request.serverAddr = "127.0.0.1";
        request.serverPort = "8443";
        request.serverName = "www.example.org";
    }
    // Declared before request, which takes its address in the constructor, so control is built
    // first and destroyed last.
    AdminControl control;
    HTTPRequest request;
};

}  // namespace

TEST(CGIVarsTest, FixedVariablesInTheirOrderInBothEncodings)
{
    ScriptRequest r;
    CGIVars vars(r.request, false);
    // Comparing whole vectors checks order and repetition as well as values. SCRIPT_NAME and
    // SCRIPT_FILENAME appear twice, which makes 28 entries, the base count of the tests below.
    // PATH_TRANSLATED is the folder of the script file with the path info appended: /srv/www/app
    // and /x/y.
    Entries expected = {
        {"CONTENT_LENGTH", "0"},
        {"CONTENT_TYPE", ""},
        {"DOCUMENT_ROOT", "/srv/www"},
        {"GATEWAY_INTERFACE", "CGI/1.1"},
        {"PATH_INFO", "/x/y"},
        {"PATH_TRANSLATED", "/srv/www/app/x/y"},
        {"QUERY_STRING", "a=1"},
        {"REMOTE_IDENT", ""},
        {"REMOTE_ADDR", "127.0.0.2"},
        {"REMOTE_PORT", "50123"},
        {"REMOTE_HOST", "127.0.0.2"},
        {"REMOTE_USER", ""},
        {"REQUEST_METHOD", "GET"},
        {"REQUEST_URI", "/app/run.cgi/x/y?a=1"},
        {"SCRIPT_FILENAME", "/srv/www/app/run.cgi"},
        {"SCRIPT_NAME", "/app/run.cgi"},
        {"SERVER_ADDR", "127.0.0.1"},
        {"SERVER_PORT", "8443"},
        {"SERVER_NAME", "www.example.org"},
        {"SERVER_PROTOCOL", "HTTP/1.1"},
        {"HTTPS", "On"},
        {"SERVER_SIGNATURE", ""},
        {"SERVER_SOFTWARE", PRODUCT_BANNER},
        {"SERVER_ADMIN", "admin@example.org"},
        {"PHP_SELF", "/app/run.cgi"},
        {"SCRIPT_NAME", "/app/run.cgi"},
        {"SCRIPT_FILENAME", "/srv/www/app/run.cgi"},
        {"FCGI_DATA_LENGTH", "0"},
    };
    EXPECT_EQ(blockEntries(vars.getEnvironment()), expected);
    EXPECT_EQ(pairEntries(vars), expected);
}

TEST(CGIVarsTest, RequestFieldsChangeTheirVariables)
{
    struct Case {
        const char* what;
        // The lambdas capture nothing, so they convert to this plain function pointer.
        void (*change)(HTTPRequest&);
        const char* name;
        const char* value;
    } cases[] = {
        {"plain TCP", [](HTTPRequest& q) { q.https = false; }, "HTTPS", ""},
        {"a body", [](HTTPRequest& q) { q.contentLength = 4096; }, "CONTENT_LENGTH", "4096"},
        {"a body", [](HTTPRequest& q) { q.contentLength = 4096; }, "FCGI_DATA_LENGTH", "4096"},
        {"a rewritten URI", [](HTTPRequest& q) { q.rewritten = 5; }, "REQUEST_URI", "/first?b=2"},
        {"no script extension", [](HTTPRequest& q) { q.scriptExtension = ""; },
         "PATH_TRANSLATED", ""},
        {"a backslash folder", [](HTTPRequest& q) { q.scriptFile = "C:\\www\\a\\b.php"; },
         "PATH_TRANSLATED", "C:\\www\\a/x/y"},
        {"no configuration", [](HTTPRequest& q) { q.control = nullptr; }, "SERVER_ADMIN", ""},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh request, so a change made by one row can't reach the next.
        // The change has to come before CGIVars is constructed, as the constructor builds the
        // variables.
        ScriptRequest r;
        c.change(r.request);
        CGIVars vars(r.request, false);
        for (const Entries& entries : {blockEntries(vars.getEnvironment()), pairEntries(vars)}) {
            const std::string* value = find(entries, c.name);
            ASSERT_NE(value, nullptr) << c.what;
            EXPECT_EQ(*value, c.value) << c.what;
        }
    }
}

TEST(CGIVarsTest, ALoginNamesItsUserAndSchemeAfterTheFixedVariables)
{
    ScriptRequest r;
    r.request.remoteUser = "alice";
    r.request.authType = "Basic";
    CGIVars vars(r.request, false);
    for (const Entries& entries : {blockEntries(vars.getEnvironment()), pairEntries(vars)}) {
        // The fixed variables take positions 0 to 27. The login fills REMOTE_USER in its usual
        // place, 11, and adds just one entry, AUTH_TYPE, at 28.
        ASSERT_EQ(entries.size(), 29u);
        EXPECT_EQ(entries[11], (std::pair<std::string, std::string>("REMOTE_USER", "alice")));
        EXPECT_EQ(entries[28], (std::pair<std::string, std::string>("AUTH_TYPE", "Basic")));
    }
    // A request variable of a .htaccess rule never stands in for the login's.
    ScriptRequest plain;
    plain.request.environment.put("AUTH_TYPE", ZuString("Forged"));
    plain.request.environment.put("REMOTE_USER", ZuString("mallory"));
    CGIVars without(plain.request, false);
    Entries entries = blockEntries(without.getEnvironment());
    // The two names end differently: AUTH_TYPE is missing altogether without a login, while
    // REMOTE_USER is a fixed variable and stays, with an empty value.
    EXPECT_EQ(find(entries, "AUTH_TYPE"), nullptr);
    ASSERT_NE(find(entries, "REMOTE_USER"), nullptr);
    EXPECT_EQ(*find(entries, "REMOTE_USER"), "");
}

// A dash becomes an underscore, so a header already written with one, X_FORWARDED_FOR, would land
// on the variable of X-FORWARDED-FOR. PROXY would become HTTP_PROXY, which many programs read as
// their own proxy setting.
TEST(CGIVarsTest, HeadersBecomeHTTPVariablesUnlessTheirNameIsUnsafe)
{
    ScriptRequest r;
    struct Case {
        const char* header;
        const char* variable;  // null: not passed
    } cases[] = {
        {"X-FORWARDED-FOR", "HTTP_X_FORWARDED_FOR"},
        {"ACCEPT-LANGUAGE", "HTTP_ACCEPT_LANGUAGE"},
        {"X-API2", "HTTP_X_API2"},
        {"PROXY", nullptr},
        {"X_FORWARDED_FOR", nullptr},
        {"X.DOT", nullptr},
        {"X FOO", nullptr},
        {"X-\xC3\xA4", nullptr},
    };
    for (const Case& c : cases)
        r.request.headers.put(c.header, ZuString(c.header) + " value");
    CGIVars vars(r.request, false);
    Entries block = blockEntries(vars.getEnvironment());
    Entries pairs = pairEntries(vars);
    for (const Entries& entries : {block, pairs}) {
        // The total shows that the five rejected headers left nothing behind under any name; a
        // search for expected names alone would not reveal that.
        EXPECT_EQ(entries.size(), 28u + 3u);
        for (const Case& c : cases) {
            if (c.variable == nullptr)
                continue;
            const std::string* value = find(entries, c.variable);
            ASSERT_NE(value, nullptr) << c.header;
            EXPECT_EQ(*value, std::string(c.header) + " value");
        }
        EXPECT_EQ(find(entries, "HTTP_PROXY"), nullptr);
    }
}

TEST(CGIVarsTest, NothingIsCutForSize)
{
    ScriptRequest r;
    std::string query(5000, 'q');
    r.request.query = query.c_str();
    for (int i = 0; i < 200; ++i)
        r.request.headers.put(("X-H" + std::to_string(i)).c_str(),
                              std::string(100, static_cast<char>('a' + i % 26)).c_str());
    CGIVars vars(r.request, false);
    for (const Entries& entries : {blockEntries(vars.getEnvironment()), pairEntries(vars)}) {
        ASSERT_EQ(entries.size(), 28u + 200u);
        EXPECT_EQ(*find(entries, "QUERY_STRING"), query);
        // Headers follow the 28 fixed variables in the order they were put, so the first is at
        // index 28 and the last closes the list.
        EXPECT_EQ(entries[28].first, "HTTP_X_H0");
        EXPECT_EQ(entries.back().first, "HTTP_X_H199");
        EXPECT_EQ(entries.back().second, std::string(100, static_cast<char>('a' + 199 % 26)));
    }
}

TEST(CGIVarsTest, PairLengthsUseTheShortFormOnlyForShortNames)
{
    ScriptRequest r;
    std::string longName(200, 'N');
    r.request.environment.put(longName.c_str(), "v");
    CGIVars vars(r.request, false);
    const uchar* data = vars.getFCGIParams();
    std::string all(reinterpret_cast<const char*>(data), vars.getFCGIParamsLength());

    // The name has 17 characters, one byte 0x11, while the value length 7 takes four bytes
    // although it is short. The explicit size 5 is needed because the literal contains zero bytes.
    std::string gateway = std::string("\x11\x80\x00\x00\x07", 5) + "GATEWAY_INTERFACECGI/1.1";
    EXPECT_NE(all.find(gateway), std::string::npos);
    // A name of 200 characters is past 127 and needs the four-byte form, 0xC8 in the last byte.
    // Request variables come last, so this pair must be the tail of the data.
    std::string longPair = std::string("\x80\x00\x00\xC8\x80\x00\x00\x01", 8) + longName + "v";
    EXPECT_EQ(all.substr(all.size() - longPair.size()), longPair);
}

TEST(CGIVarsTest, TheServerEnvironmentLeadsOnlyTheBlock)
{
    // Has to be set before CGIVars is built, because the server's environment is taken in then
    // when the second argument is true.
    ASSERT_EQ(setenv("CORVANE_CGIVARS_TEST", "from the server", 1), 0);
    ScriptRequest r;
    CGIVars vars(r.request, true);
    Entries block = blockEntries(vars.getEnvironment());
    std::vector<std::string> names = namesOf(block);
    auto own = std::find(names.begin(), names.end(), "CORVANE_CGIVARS_TEST");
    auto first = std::find(names.begin(), names.end(), "CONTENT_LENGTH");
    // Guards the lines below, which turn the iterator into an index and would read past the block
    // if the name were absent.
    ASSERT_NE(own, names.end());
    EXPECT_LT(own, first);
    EXPECT_EQ(block[static_cast<std::size_t>(own - names.begin())].second, "from the server");
    EXPECT_EQ(find(pairEntries(vars), "CORVANE_CGIVARS_TEST"), nullptr);
    EXPECT_EQ(pairEntries(vars).size(), 28u);
    // The environment belongs to the whole process, so the variable is removed again for the tests
    // that run later.
    unsetenv("CORVANE_CGIVARS_TEST");
}

TEST(CGIVarsTest, RequestVariablesFollowButNeverReplaceTheRequestsOwn)
{
    ScriptRequest r;
    r.request.headers.put("AUTHORIZATION", "Basic abc");
    r.request.environment.put("HTTP_AUTHORIZATION", "Basic other");
    r.request.environment.put("REMOTE_ADDR", "6.6.6.6");
    r.request.environment.put("CACHE_VARIANT", "b");
    r.request.environment.put("lowercase_name", "x");
    CGIVars vars(r.request, false);
    for (const Entries& entries : {blockEntries(vars.getEnvironment()), pairEntries(vars)}) {
        // The 28 fixed variables, one header and the two request variables with unused names.
        // REMOTE_ADDR and HTTP_AUTHORIZATION clash with existing names and add no entry, so the
        // header sits at 28 and the others at 29 and 30.
        ASSERT_EQ(entries.size(), 28u + 1u + 2u);
        EXPECT_EQ(*find(entries, "REMOTE_ADDR"), "127.0.0.2");
        EXPECT_EQ(*find(entries, "HTTP_AUTHORIZATION"), "Basic abc");
        EXPECT_EQ(entries[29], (std::pair<std::string, std::string>("CACHE_VARIANT", "b")));
        EXPECT_EQ(entries[30], (std::pair<std::string, std::string>("lowercase_name", "x")));
    }
    // Built again for a request without variables, the earlier ones are gone.
    r.request.environment.removeAll();
    // build() starts over on the same object, so nothing of the first request may remain in either
    // encoding.
    vars.build(r.request, false);
    EXPECT_EQ(find(blockEntries(vars.getEnvironment()), "CACHE_VARIANT"), nullptr);
    EXPECT_EQ(find(pairEntries(vars), "CACHE_VARIANT"), nullptr);
}
