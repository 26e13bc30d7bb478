// Basic authentication of one request: header parsing, the checks against the user table and the
// administrator's password file, and the 401 answer read back from a real socket.

#include "access/HTTPLogin.h"

#include "access/Base64.h"
#include "access/UserDB.h"
#include "http/ErrorPageException.h"
#include "http/HTTPHeaderException.h"
#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"

#include "../http/HttpConnection.h"
#include "../http/HttpTestSupport.h"
#include "AccessTestSupport.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using accesstest::CurrentDirectory;
using accesstest::sha512Hash;
using httptest::Connection;
using httptest::parseResponse;
using httptest::TempDir;

constexpr const char* REALM = "Login for directory required";

std::string basic(const std::string& credentials, const char* scheme = "Basic")
{
    int count = static_cast<int>(credentials.size());
    std::vector<char> out(static_cast<std::size_t>(base64EncodeLen(count)));
    base64Encode(out.data(), reinterpret_cast<const uchar*>(credentials.data()), count);
    return std::string(scheme) + " " + out.data();
}

// One request on a connected socket with its response object; authorization "" sends no header.
struct Exchange {
    explicit Exchange(const std::string& authorization)
    {
        io.reset();
        io.setRequest(&request);
        if (!authorization.empty())
            request.headers.put("AUTHORIZATION", authorization.c_str());
    }

    Connection connection;
    HTTPIO io{nullptr, &connection.socket()};
    HTTPRequest request{nullptr, &io};
};

// A user table and a temporary program folder (the current directory) for the administrator's
// password file.
class HTTPLoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        aliceHash = sha512Hash("alice pw:1", "saltAAAA");
        bobHash = sha512Hash("bob-pw", "saltBBBB");
        adminHash = sha512Hash("admin pw", "saltCCCC");
    }

    void SetUp() override
    {
        if (!aliceHash || !bobHash || !adminHash)
            GTEST_SKIP() << "neither openssl nor python3 crypt can make a SHA-512 hash";
        std::string users = "alice;" + *aliceHash + ";/srv/alice\n" + "bob;" + *bobHash
                            + ";/srv/bob\n" + "cvadmin;" + *bobHash + ";/srv/admin\n";
        userDB.load(dir.write("cfg/ftpuser.txt", users).c_str(), "/srv");
        ASSERT_EQ(userDB.size(), 3u);
        cwd.emplace(dir.path());
    }

    void writeAdminFile(const std::string& content)
    {
        dir.write("cvadmin/cfg/login.txt", content);
    }

    // Runs the login as the worker does (requiredUser null: the name sent, as for a folder
    // without owner); raw = every byte the client received.
    bool login(const std::string& authorization, const char* requiredUser, std::string& raw)
    {
        Exchange exchange(authorization);
        HTTPLogin httpLogin(&exchange.request, &userDB);
        const char* required = requiredUser;
        if (required == nullptr)
            required = httpLogin.getUser();
        bool accepted = httpLogin.check(REALM, required);
        raw = exchange.connection.received();
        remoteUser = static_cast<const char*>(exchange.request.remoteUser);
        authType = static_cast<const char*>(exchange.request.authType);
        return accepted;
    }

    static void expectChallenge(const std::string& raw)
    {
        httptest::Response response = parseResponse(raw);
        EXPECT_EQ(response.statusLine, "HTTP/1.1 401 Unauthorized");
        EXPECT_EQ(response.header("WWW-Authenticate"),
                  std::string("Basic realm=\"") + REALM + "\"");
        EXPECT_NE(response.body.find(REALM), std::string::npos);
    }

    static std::optional<std::string> aliceHash;
    static std::optional<std::string> bobHash;
    static std::optional<std::string> adminHash;

    TempDir dir;
    UserDB userDB;
    std::string remoteUser;  // the request's login user and scheme after the last login
    std::string authType;
    std::optional<CurrentDirectory> cwd;
};

std::optional<std::string> HTTPLoginTest::aliceHash;
std::optional<std::string> HTTPLoginTest::bobHash;
std::optional<std::string> HTTPLoginTest::adminHash;

TEST_F(HTTPLoginTest, ParsesTheUserName)
{
    struct Case {
        std::string header;
        const char* user;
    };
    const Case cases[] = {
        {"", ""},
        {basic("alice:alice pw:1"), "alice"},
        {basic("alice:alice pw:1", "basic"), "alice"},  // the scheme is case-insensitive
        {basic("alice:x", "BASIC") + " trailing junk", "alice"},
        {basic(" alice \t: alice pw:1 "), "alice"},     // both sides trimmed
        {basic(":"), ""},
    };
    for (const Case& c : cases) {
        Exchange exchange(c.header);
        HTTPLogin httpLogin(&exchange.request, &userDB);
        EXPECT_STREQ(httpLogin.getUser(), c.user) << c.header;
    }
}

TEST_F(HTTPLoginTest, MalformedHeadersRaiseTheirStatus)
{
    const char* noSpace = "Invalid formatted Authorization header.";
    const char* notBasic = "Only Basic Authorization is supported.";
    const char* noColon = "Invalid user/password format in Authorization header.";
    struct Case {
        std::string header;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"Basic", 400, noSpace},
        {"BasicYWxpY2U6cHc=", 400, noSpace},
        {"Digest username=\"alice\"", 501, notBasic},
        {"Bearer abc.def", 501, notBasic},
        {basic("alice"), 400, noColon},
        // A NUL would cut the name or the password short: refused, never cut.
        {basic(std::string("al\0ice:pw", 9)), 400, noColon},
        {basic(std::string("alice:alice pw:1\0x", 18)), 400, noColon},
        {"Basic !!!!", 400, noColon},
        {"Basic " + std::string(8000, 'A'), 400, noColon},
        {"Basic " + std::string(8001, '/') + "==", 400, noColon},
    };
    for (const Case& c : cases) {
        Exchange exchange(c.header);
        try {
            HTTPLogin httpLogin(&exchange.request, &userDB);
            ADD_FAILURE() << "accepted: " << c.header.substr(0, 40);
        } catch (const HTTPHeaderException& e) {
            EXPECT_EQ(e.getStatus().code, c.status) << c.header.substr(0, 40);
            EXPECT_STREQ(e.getMessage(), c.message) << c.header.substr(0, 40);
        }
    }
}

TEST_F(HTTPLoginTest, WithoutHeaderAnswersTheChallenge)
{
    std::string raw;
    EXPECT_FALSE(login("", "alice", raw));
    expectChallenge(raw);
}

TEST_F(HTTPLoginTest, WithoutHeaderWhileServingAnErrorDocumentSendsNothing)
{
    // An ErrorDocument for 404 names a local page: the first error hands it to the worker, which
    // then serves that page with error documents off.
    Exchange exchange("");
    exchange.io.addErrorDocument(404, "/missing.html");
    EXPECT_THROW(exchange.io.sendError(httpStatus(404), "x", false), ErrorPageException);
    ASSERT_TRUE(exchange.io.isErrorDocumentDisabled());
    HTTPLogin httpLogin(&exchange.request, &userDB);
    EXPECT_FALSE(httpLogin.check(REALM, ""));
    EXPECT_FALSE(exchange.io.isHeaderSent());
    EXPECT_EQ(exchange.connection.received(), "");
}

TEST_F(HTTPLoginTest, TableUserNeedsTheRightPasswordAndName)
{
    struct Case {
        std::string credentials;
        const char* requiredUser;
        bool accepted;
    };
    const Case cases[] = {
        {"alice:alice pw:1", nullptr, true},
        {"alice:alice pw:1", "alice", true},
        {"alice:  alice pw:1\t", "alice", true},  // the password is trimmed
        {"alice:alice pw:", "alice", false},
        {"alice:bob-pw", "alice", false},
        {"alice:alice pw:1", "bob", false},       // another user's folder
        {"Alice:alice pw:1", nullptr, false},     // names are case-sensitive
        {"bob:bob-pw", nullptr, true},
        {"nobody:bob-pw", nullptr, false},
        {":", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.credentials + " / " + (c.requiredUser ? c.requiredUser : "(sent)"));
        std::string raw;
        EXPECT_EQ(login(basic(c.credentials), c.requiredUser, raw), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(raw, "") << "an accepted login sends nothing";
            // Scripts of the request learn the user (REMOTE_USER, AUTH_TYPE).
            EXPECT_EQ(remoteUser, c.credentials.substr(0, c.credentials.find(':')));
            EXPECT_EQ(authType, "Basic");
        } else {
            expectChallenge(raw);
            EXPECT_EQ(remoteUser, "");
            EXPECT_EQ(authType, "");
        }
    }
}

// Refusing a name without an entry costs the hash work of a wrong password, so the time of the
// answer does not tell which names exist.
TEST_F(HTTPLoginTest, UnknownNamesCostTheHashWorkOfAWrongPassword)
{
    auto work = [this](const std::string& credentials) {
        return accesstest::leastThreadTime(5, [&] {
            std::string raw;
            EXPECT_FALSE(login(basic(credentials), nullptr, raw));
        });
    };
    auto wrongPassword = work("alice:wrong");
    EXPECT_GT(work("nobody:wrong") * 2, wrongPassword);
    writeAdminFile("# no hash yet\n");
    EXPECT_GT(work("cvadmin:wrong") * 2, wrongPassword);
}

TEST_F(HTTPLoginTest, AdministratorLogsIntoEveryFolderWithThePanelPassword)
{
    writeAdminFile("# administrator\n\n   \r\n  " + *adminHash + "  \r\n$6$ignored$line\n");
    std::string raw;
    for (const char* required : {"alice", "bob", "cvadmin", ""}) {
        EXPECT_TRUE(login(basic("cvadmin:admin pw"), required, raw)) << required;
        EXPECT_EQ(raw, "");
    }
    EXPECT_FALSE(login(basic("cvadmin:admin pwx"), "cvadmin", raw));
    expectChallenge(raw);
    // The table's entry for that name does not count.
    EXPECT_FALSE(login(basic("cvadmin:bob-pw"), "cvadmin", raw));
    expectChallenge(raw);
}

TEST_F(HTTPLoginTest, AdministratorWithoutPasswordFileIsRefused)
{
    // Missing file, then files without a hash: the name gets in with no password at all, not even
    // through the table entry that exists for it.
    for (const char* content : {static_cast<const char*>(nullptr), "", "# none\n\n  \n"}) {
        if (content != nullptr)
            writeAdminFile(content);
        for (const char* password : {"", "bob-pw", "admin pw"}) {
            SCOPED_TRACE(std::string(content ? "file: " : "no file ") + password);
            std::string raw;
            EXPECT_FALSE(login(basic(std::string("cvadmin:") + password), "cvadmin", raw));
            expectChallenge(raw);
        }
    }
}

TEST_F(HTTPLoginTest, ReadsTheAdministratorHash)
{
    ZuString hash("old");
    EXPECT_FALSE(HTTPLogin::readAdminHash(HTTPLogin::ADMIN_PASSWORD_FILE, hash));
    EXPECT_STREQ(hash, "");
    writeAdminFile("#c\n \t\n$6$x$first\n$6$y$second\n");
    EXPECT_TRUE(HTTPLogin::readAdminHash(HTTPLogin::ADMIN_PASSWORD_FILE, hash));
    EXPECT_STREQ(hash, "$6$x$first");
}

}  // namespace
