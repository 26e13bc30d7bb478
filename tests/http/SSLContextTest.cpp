// TLS contexts: loading pairs, the failures of each loading step, and the pass-phrase callback.

#include "TlsTestSupport.h"

#include "http/SSLCertificateLoader.h"
#include "http/SSLContext.h"
#include "http/SSLException.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// A loader that answers key pass-phrase questions with a fixed reply.
class PassPhraseLoader : public SSLCertificateLoader {
public:
    // Loading by name plays no part in these tests, so this stub and getContext refuse.
    bool loadCertificate(SSLContext*, const char*) override { return false; }
    bool getKeyPassword(const char* keyFile, ZuString& passPhrase) override
    {
        // Recorded before the decision, so a test can see which key was asked about even when the
        // loader refuses.
        askedFor = keyFile;
        if (!answer)
            return false;
        passPhrase = reply.c_str();
        return true;
    }
    SSLContext* getContext(const char*) override { return nullptr; }

    // False stands for a loader that has no pass phrase to give; reply is then ignored.
    bool answer = true;
    std::string reply;
    std::string askedFor;
};

class SSLContextTest : public ::testing::Test {
protected:
    // Writes the pairs into the folder that dir has already made current. Only locked.key is
    // encrypted, so the other keys load without a question to the loader.
    void SetUp() override
    {
        tlstest::writeTestPair("a.crt", "a.key", "a");
        tlstest::writeTestPair("b.crt", "b.key", "b");
        tlstest::writeTestPair("locked.crt", "locked.key", "locked", "opensesame");
        context.setLoader(&loader);
    }

    // The exception of load(cert, key): its id and message.
    std::pair<int, std::string> loadFailure(const char* cert, const char* key)
    {
        // Success is reported as id 0, which lets a test compare failures and successes in the
        // same way.
        try {
            context.load(cert, key);
        } catch (SSLException& e) {
            return {e.getId(), e.getMessage()};
        }
        return {0, "loaded"};
    }

    // The order of these members matters. dir is built first and destroyed last, so the current
    // folder outlives the others, and context is destroyed before the loader it points to.
    tlstest::WorkDir dir;
    PassPhraseLoader loader;
    SSLContext context;
};

// The suite a client offering clientCiphers (TLS 1.2 at most) agrees on with server, over an
// in-memory pair of BIOs; "" when the handshake fails.
std::string negotiate(SSL_CTX* server, const char* clientCiphers, int maxVersion)
{
    SSL_CTX* clientContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(clientContext, maxVersion);
    // The cipher list governs TLS 1.2 and below; TLS 1.3 suites are configured separately, so
    // clientCiphers has no effect there.
    if (maxVersion == TLS1_2_VERSION)
        SSL_CTX_set_cipher_list(clientContext, clientCiphers);
    SSL* client = SSL_new(clientContext);
    SSL* serverEnd = SSL_new(server);
    BIO* clientBio = nullptr;
    BIO* serverBio = nullptr;
    // Whatever one end writes, the other can read; size 0 selects OpenSSL's default buffer size.
    BIO_new_bio_pair(&clientBio, 0, &serverBio, 0);
    // Each SSL takes ownership of its BIO, so SSL_free below releases the BIOs too.
    SSL_set_bio(client, clientBio, clientBio);
    SSL_set_bio(serverEnd, serverBio, serverBio);
    SSL_set_connect_state(client);
    SSL_set_accept_state(serverEnd);
    bool clientDone = false;
    bool serverDone = false;
    bool failed = false;
    // Every round gives each unfinished side one turn. The limit of 20 ends a handshake in which
    // both sides keep waiting for each other.
    for (int round = 0; round < 20 && !(clientDone && serverDone) && !failed; ++round) {
        for (auto [ssl, done] : {std::pair<SSL*, bool*>{client, &clientDone},
                                 std::pair<SSL*, bool*>{serverEnd, &serverDone}}) {
            if (*done)
                continue;
            int r = SSL_do_handshake(ssl);
            // Has to follow the handshake call directly, as it also reads the thread's error
            // queue. A side that needs the peer's next message reports WANT_READ, which is normal
            // here and not a failure.
            int error = SSL_get_error(ssl, r);
            if (r == 1)
                *done = true;
            else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE)
                failed = true;
        }
    }
    std::string suite = clientDone && serverDone ? SSL_get_cipher_name(serverEnd) : "";
    SSL_free(client);
    SSL_free(serverEnd);
    SSL_CTX_free(clientContext);
    // A refused handshake leaves entries in the thread's error queue that could distort
    // SSL_get_error in the next negotiation.
    ERR_clear_error();
    return suite;
}

}  // namespace

TEST_F(SSLContextTest, EachLoadingStepReportsItsOwnFailure)
{
    context.load("a.crt", "a.key");
    EXPECT_EQ(std::string(context.getKeyFile()), "a.key");
    EXPECT_EQ(loadFailure("missing.crt", "b.key"),
              std::make_pair(-2, std::string("Cannot read public certificate. missing.crt")));
    // The failed certificate step must leave the earlier key file name in place, although b.key
    // was passed.
    EXPECT_EQ(std::string(context.getKeyFile()), "a.key");
    EXPECT_EQ(loadFailure("a.crt", "missing.key"),
              std::make_pair(-3, std::string("Cannot read private key. missing.key")));
    // Both files can be read here, so only the comparison of the key with the certificate can
    // fail.
    EXPECT_EQ(loadFailure("a.crt", "b.key"),
              std::make_pair(-4, std::string("Private key b.key does not match the public a.crt certificate.")));
}

TEST_F(SSLContextTest, EncryptedKeyLoadsOnlyWithTheRightPassPhrase)
{
    // A refused question must end in the same error as an unreadable key file, and askedFor proves
    // that the loader was consulted.
    loader.answer = false;
    EXPECT_EQ(loadFailure("locked.crt", "locked.key"),
              std::make_pair(-3, std::string("Cannot read private key. locked.key")));
    EXPECT_EQ(loader.askedFor, "locked.key");
    loader.answer = true;
    loader.reply = "wrong";
    EXPECT_EQ(loadFailure("locked.crt", "locked.key").first, -3);
    loader.reply = "opensesame";
    EXPECT_EQ(loadFailure("locked.crt", "locked.key").first, 0);
}

TEST_F(SSLContextTest, PassPhraseCallbackCopiesAtMostSizeMinusOneBytes)
{
    loader.reply = "0123456789";
    char buffer[8];
    std::memset(buffer, 'X', sizeof buffer);
    // Size 5 leaves room for four characters and the terminating zero at index 4, so "0123456789"
    // is cut to "0123" and index 5 keeps its 'X'.
    EXPECT_EQ(sslPasswordCallback(buffer, 5, 0, &context), 4);
    EXPECT_EQ(std::string(buffer), "0123");
    EXPECT_EQ(buffer[5], 'X');
    // Without a context there is no loader to ask, so the length is 0.
    EXPECT_EQ(sslPasswordCallback(buffer, 8, 0, nullptr), 0);
    loader.answer = false;
    EXPECT_EQ(sslPasswordCallback(buffer, 8, 0, &context), 0);
    // After a refusal the buffer must read as an empty string, not as part of an earlier pass
    // phrase.
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(SSLContextTest, CreateMakesOneOpenSSLContext)
{
    context.create();
    SSL_CTX* first = context.getCTX();
    ASSERT_NE(first, nullptr);
    // A second call must keep the existing context, so pointers already handed out stay valid.
    context.create();
    EXPECT_EQ(context.getCTX(), first);
    context.freeCTX();
    EXPECT_EQ(context.getCTX(), nullptr);
}

TEST_F(SSLContextTest, OffersOnlyForwardSecretAeadSuitesInTheServersOrder)
{
    // The suites offered below authenticate with RSA. With the fixture's EC pairs they would be
    // refused whatever the server's cipher settings, and the refusals would prove nothing.
    tlstest::writeTestPair("rsa.crt", "rsa.key", "rsa", nullptr, true);
    context.load("rsa.crt", "rsa.key");
    struct Offer {
        const char* clientCiphers;
        const char* agreed;  // "" = refused
    };
    const Offer offers[] = {
        {"AES128-GCM-SHA256:AES256-SHA:AES128-SHA256", ""},  // static RSA key exchange
        {"ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA384", ""},  // CBC
        {"DHE-RSA-AES128-GCM-SHA256", ""},                   // finite-field DH
        {"ECDHE-RSA-AES256-GCM-SHA384", "ECDHE-RSA-AES256-GCM-SHA384"},
        {"ECDHE-RSA-CHACHA20-POLY1305", "ECDHE-RSA-CHACHA20-POLY1305"},
        // The server's order wins over the client's.
        {"ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256",
         "ECDHE-RSA-AES128-GCM-SHA256"},
    };
    for (const Offer& offer : offers) {
        SCOPED_TRACE(offer.clientCiphers);
        // Capping the client at TLS 1.2 makes its cipher list decide the outcome; otherwise both
        // ends could settle on a TLS 1.3 suite.
        EXPECT_EQ(negotiate(context.getCTX(), offer.clientCiphers, TLS1_2_VERSION), offer.agreed);
    }
    // TLS 1.3 keeps OpenSSL's default suites.
    EXPECT_EQ(negotiate(context.getCTX(), "", TLS1_3_VERSION).rfind("TLS_", 0), 0u);
}
