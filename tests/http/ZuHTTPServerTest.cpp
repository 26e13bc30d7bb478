// HTTPS listeners end to end on loopback: the default pair created on first start and reused,
// certificates chosen by server name (own pair, "www." twin, virtual host, default, hostile
// names), old protocols refused, and an encrypted key when nobody can type its pass-phrase.

#include "TlsTestSupport.h"

#include "http/KeyPasswordCache.h"
#include "http/SSLCertificateGenerator.h"
#include "http/SSLContextCache.h"
#include "http/ZuHTTPServer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

using tlstest::NumberingWorker;
using tlstest::RecordingControl;
using tlstest::TlsClient;

namespace {

// A file that cannot be opened gives an empty string, not an error, so two missing files would
// compare equal. The first-start test therefore also looks for the certificate header.
std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Puts one listener and one worker behind a shared recording control. A test writes its pairs,
// calls startHttps() and then connects through certificateFor() or a client of its own. The paths
// under cfg are relative, and the context and pass-phrase caches live outside the fixture, so
// TearDown has to empty what a test left in them.
class HttpsListenerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories("cfg/ssl/key");
        // Nobody at a terminal: every pass-phrase question is refused at once.
        keyPasswordCache.setPrompt([](const char* prompt, ZuString& out) {
            // The device path does not exist, so the question cannot wait for someone to type.
            return KeyPasswordCache::askOnTerminal(prompt, out, "/nonexistent/tty");
        });
        worker.configure(&control, control.config);
        worker.start();
    }
    void TearDown() override
    {
        // Stops the source of connections before the worker that serves them, and frees the cached
        // contexts only after both have been stopped.
        listener.stop(true, 1000);
        worker.stop(true, 1000);
        sslContextCache.freeAll();
        // Tests use the same relative key path, so a pass-phrase answered in one must not be found
        // under that path by the next.
        keyPasswordCache.remove("cfg/ssl/key/default.key");
        // Also replaces a prompt that a test installed with references to its own local variables,
        // which are gone by now.
        keyPasswordCache.setPrompt([](const char* prompt, ZuString& out) {
            return KeyPasswordCache::askOnTerminal(prompt, out);
        });
    }

    // The name selects the two files and cn goes into the certificate. Giving them different
    // values, as with "default" and "default-cn", lets a check tell which pair was shown.
    void pair(const std::string& name, const char* cn, const char* passPhrase = nullptr)
    {
        tlstest::writeTestPair("cfg/ssl/" + name + ".crt", "cfg/ssl/key/" + name + ".key", cn,
                               passPhrase);
    }
    // May be called again after listener.stop(), since it repeats the configuration and hands over
    // the worker each time. The ASSERT inside returns only from this helper, so the calling test
    // would still go on after a failed start.
    void startHttps()
    {
        UniversalServerCFG settings;
        settings.host = "127.0.0.1";
        // Port 0 lets the system pick a free port, so clients have to ask getLocalPort() after the
        // start.
        settings.port = 0;
        settings.ssl = true;
        listener.configure(&control, settings);
        listener.addWorker(&worker);
        listener.start();
        ASSERT_TRUE(listener.isActive());
    }
    // The common name of the certificate the server shows for serverName (null: no name), and
    // whether the connection was then served; "" when the handshake failed.
    std::string certificateFor(const char* serverName)
    {
        // There is a single worker, so the connection before this one has to be finished before
        // the next can be served.
        tlstest::waitFor([this] { return !worker.isBusy(); });
        TlsClient client(listener.getLocalPort(), serverName);
        // A failed handshake is not a test failure here: the encrypted key test expects exactly
        // this empty string.
        if (!client.handshake())
            return "";
        std::string cn = client.peerName();
        // A worker gets the connection once a header block is complete (here an empty one).
        EXPECT_TRUE(client.write("\r\n"));
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this function must
        // return a string.
        EXPECT_EQ(client.readAll(), "#1\r\n") << (serverName ? serverName : "(no name)");
        return cn;
    }

    // Members are destroyed in reverse order: the listener goes before the worker and the control
    // it was given pointers to, and the working folder goes last.
    tlstest::WorkDir dir;
    RecordingControl control;
    NumberingWorker worker;
    ZuHTTPServer listener;
};

}  // namespace

TEST_F(HttpsListenerTest, FirstStartCreatesTheDefaultPairAndLaterStartsReuseIt)
{
    // Takes away the folders SetUp made as well, so the start has to create the folders and not
    // just the two files.
    std::filesystem::remove_all("cfg/ssl");
    startHttps();
    EXPECT_EQ(certificateFor(nullptr), "127.0.0.1");
    auto created = control.find("Create new self signed SSL certificate: cfg/ssl/default.crt");
    ASSERT_EQ(created.size(), 1u) << control.all();
    EXPECT_EQ(created[0].level, 2);
    std::string certificate = fileText("cfg/ssl/default.crt");
    std::string key = fileText("cfg/ssl/key/default.key");
    EXPECT_NE(certificate.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists("cfg/ssl/key/forbidden"));

    listener.stop(true, 1000);
    // The context cache is not emptied here. The control still holds the line from the first
    // start, so a count of one below means that the second start added none.
    startHttps();
    EXPECT_EQ(certificateFor(nullptr), "127.0.0.1");
    EXPECT_EQ(control.find("Create new self signed").size(), 1u);
    EXPECT_EQ(fileText("cfg/ssl/default.crt"), certificate);
    EXPECT_EQ(fileText("cfg/ssl/key/default.key"), key);
}

TEST_F(HttpsListenerTest, OwnCertificatesWithoutAltNamesAreMadeAnewAndUsersOnesAreKept)
{
    // A pair this program made before it wrote subjectAltName entries, and the user's own pair
    // for a virtual host name.
    tlstest::writeTestPair("cfg/ssl/default.crt", "cfg/ssl/key/default.key", "127.0.0.1", nullptr,
                           true, SSLCertificateGenerator::ORGANIZATION);
    // Written without naming ORGANIZATION, unlike the default pair above, so it stands for a
    // certificate that must not be replaced.
    pair("shop.test", "shop.test");
    // Both texts are taken before the start, because the start is what may rewrite the files.
    std::string old = fileText("cfg/ssl/default.crt");
    std::string users = fileText("cfg/ssl/shop.test.crt");
    startHttps();
    EXPECT_EQ(certificateFor(nullptr), "127.0.0.1");
    EXPECT_EQ(certificateFor("shop.test"), "shop.test");
    auto renewed = control.find("Self signed SSL certificate cfg/ssl/default.crt has no "
                                "subjectAltName: made anew");
    ASSERT_EQ(renewed.size(), 1u) << control.all();
    EXPECT_EQ(renewed[0].level, 1);
    EXPECT_NE(fileText("cfg/ssl/default.crt"), old);
    std::string commonName;
    EXPECT_FALSE(SSLCertificateGenerator::isOwnWithoutAltNames("cfg/ssl/default.crt", commonName));
    EXPECT_EQ(fileText("cfg/ssl/shop.test.crt"), users);

    // Once made anew it stays.
    std::string made = fileText("cfg/ssl/default.crt");
    listener.stop(true, 1000);
    // Without this the second start could rest on a context from the first and say nothing about
    // how the files are judged.
    sslContextCache.freeAll();
    startHttps();
    EXPECT_EQ(certificateFor(nullptr), "127.0.0.1");
    EXPECT_EQ(fileText("cfg/ssl/default.crt"), made);
    EXPECT_EQ(control.find("has no subjectAltName").size(), 1u);
}

TEST_F(HttpsListenerTest, ServerNameChoosesThePair)
{
    pair("default", "default-cn");
    pair("example.org", "example.org");
    // "shop" is the virtual host's name and not one of its domains. A client asking for shop.test
    // and getting the common name "shop" shows that the pair was found through the virtual host.
    pair("shop", "shop");
    pair("other.test", "other.test");
    // What "../x" would reach if it were used as a file name.
    tlstest::writeTestPair("cfg/x.crt", "cfg/ssl/x.key", "escaped");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the start. The first host has a name, two domains in mixed case and a log; the second has
    // only a domain and a folder.
    std::ofstream("cfg/vhost.txt") << "# virtual hosts\n\n"
                                      "shop = shop.test, .Shop.test ; /srv/shop ; logs/shop.log\n"
                                      "www.other.test;/srv/other\n";
    control.config.vhostFile = "cfg/vhost.txt";
    startHttps();
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {
        {nullptr, "default-cn"},
        {"example.org", "example.org"},
        {"www.example.org", "example.org"},   // "www." twin
        {"EXAMPLE.org", "example.org"},       // names are case-insensitive
        {"shop.test", "shop"},                // virtual host by domain
        {"a.shop.test", "shop"},              // one label below a ".domain"
        {"b.a.shop.test", "default-cn"},      // two labels below: no
        {"www.other.test", "other.test"},     // unnamed virtual host, its twin's pair
        {"unknown.test", "default-cn"},
        {"../x", "default-cn"},               // never used as a file name
    };
    for (const auto& c : cases)
        EXPECT_EQ(certificateFor(c.name), c.expected) << (c.name ? c.name : "(no name)");
    // The table sent nine names and this loop sends five more. A cache keyed by the name sent
    // could hold up to 14 contexts, well over the limit of four checked below.
    for (int i = 0; i < 5; ++i) {
        std::string invented = "made-up-" + std::to_string(i) + ".test";
        EXPECT_EQ(certificateFor(invented.c_str()), "default-cn");
    }
    // One context per pair, not one per name a client sent.
    EXPECT_LE(sslContextCache.size(), 4u);
    EXPECT_TRUE(control.find("Create new self signed").empty());
}

TEST_F(HttpsListenerTest, OldProtocolsAreRefused)
{
    pair("default", "default-cn");
    startHttps();
    TlsClient old(listener.getLocalPort(), nullptr, TLS1_1_VERSION);
    EXPECT_FALSE(old.handshake());
    // The server writes its line on its own time, so the client's failed handshake does not mean
    // the line is already there.
    ASSERT_TRUE(tlstest::waitFor([this] { return !control.find("Cannot accept SSL connection").empty(); }));
    auto lines = control.find("Cannot accept SSL connection");
    EXPECT_EQ(lines[0].level, 2);
    // The refused connection was counted, although no worker got it.
    EXPECT_EQ(lines[0].info.connectionNumber, 1);
    // A refusal must not stop the listener from serving the next client.
    EXPECT_EQ(certificateFor(nullptr), "default-cn");
}

TEST_F(HttpsListenerTest, AClientClosingDuringTheHandshakeIsNoFailureAndFailuresTellWhy)
{
    pair("default", "default-cn");
    startHttps();
    struct Case {
        const char* what;
        // A string and not a char pointer, because the half ClientHello has zero bytes inside:
        // read as C text its 7 bytes would end after 3.
        std::string sent;      // raw bytes before the client closes
        int maxVersion;        // a TLS handshake with at most this version instead (0: none)
        const char* expected;  // the line's text before the client's address
    } cases[] = {
        {"nothing sent", "", 0, "Client cannot open SSL connection. "},
        {"half a ClientHello", std::string("\x16\x03\x01\x00\x80\x01\x00", 7), 0,
         "Client cannot open SSL connection. "},
        {"plain HTTP", "GET / HTTP/1.0\r\n\r\n", 0,
         "SSLException: Cannot accept SSL connection. SSL routines: http request "},
        {"TLS 1.1", "", TLS1_1_VERSION,
         "SSLException: Cannot accept SSL connection. SSL routines: unsupported protocol "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int port = 0;
        // The client's local port is the peer port the server logs, which ties a log line to its
        // case.
        auto localPort = [](int fd) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
            return static_cast<int>(ntohs(local.sin_port));
        };
        if (c.maxVersion != 0) {
            TlsClient old(listener.getLocalPort(), nullptr, c.maxVersion);
            // Read before the handshake, while the socket is surely still open and connected.
            port = localPort(old.handle());
            EXPECT_FALSE(old.handshake());
        } else {
            int fd = tlstest::connectLoopback(listener.getLocalPort());
            ASSERT_GE(fd, 0);
            port = localPort(fd);
            if (!c.sent.empty()) {
                // MSG_NOSIGNAL turns a write to a connection the server already closed into an
                // error return instead of a signal that would end the test program.
                ASSERT_EQ(::send(fd, c.sent.data(), c.sent.size(), MSG_NOSIGNAL),
                          static_cast<ssize_t>(c.sent.size()));
            }
            ::shutdown(fd, SHUT_WR);
            // The write side is shut, so the server sees the end of input. Reading until it closes
            // takes in any alert it sent; closing with unread data could reset the connection and
            // change the error the server sees.
            char byte;
            while (::recv(fd, &byte, 1, 0) > 0) {
            }
            ::close(fd);
        }
        std::string peer = "127.0.0.1:" + std::to_string(port);
        ASSERT_TRUE(tlstest::waitFor([&] { return !control.find(peer).empty(); }))
            << control.all();
        auto lines = control.find(peer);
        ASSERT_EQ(lines.size(), 1u) << control.all();
        // rfind with position 0 finds a match only at the start, so the text must begin with the
        // expected words and the address. What follows the address is left open.
        EXPECT_EQ(lines[0].text.rfind(c.expected + peer, 0), 0u) << lines[0].text;
        EXPECT_EQ(lines[0].level, 2);
    }
}

TEST_F(HttpsListenerTest, EncryptedKeyWithoutATerminalFailsCleanlyAndLoadsOnceAnswered)
{
    pair("default", "default-cn", "opensesame");
    auto start = std::chrono::steady_clock::now();
    startHttps();
    ASSERT_TRUE(tlstest::waitFor([this] { return !control.find("Cannot read private key").empty(); }));
    // The time limit catches a start that waits for an answer instead of taking the refusal at
    // once.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    auto failure = control.find("Cannot read private key. cfg/ssl/key/default.key");
    ASSERT_EQ(failure.size(), 1u) << control.all();
    EXPECT_EQ(failure[0].level, -1);
    EXPECT_EQ(control.find("Password for private SSL key is wrong: cfg/ssl/key/default.key").size(), 1u);
    // An unreadable key does not keep the listener from becoming active; it shows up as failed
    // handshakes, the empty name below.
    EXPECT_TRUE(listener.isActive());
    EXPECT_EQ(certificateFor(nullptr), "");

    listener.stop(true, 1000);
    int asked = 0;
    // Captures the local counter by reference, so it must not be called after the test body ends.
    keyPasswordCache.setPrompt([&asked](const char*, ZuString& out) {
        ++asked;
        out = "opensesame";
        return true;
    });
    startHttps();
    EXPECT_EQ(certificateFor(nullptr), "default-cn");
    // One question covers both the restart and the connection.
    EXPECT_EQ(asked, 1);
}
