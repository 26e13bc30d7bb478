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
    bool loadCertificate(SSLContext*, const char*) override { return false; }
    bool getKeyPassword(const char* keyFile, ZuString& passPhrase) override
    {
        askedFor = keyFile;
        if (!answer)
            return false;
        passPhrase = reply.c_str();
        return true;
    }
    SSLContext* getContext(const char*) override { return nullptr; }

    bool answer = true;
    std::string reply;
    std::string askedFor;
};

class SSLContextTest : public ::testing::Test {
protected:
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
        try {
            context.load(cert, key);
        } catch (SSLException& e) {
            return {e.getId(), e.getMessage()};
        }
        return {0, "loaded"};
    }

    tlstest::WorkDir dir;
    PassPhraseLoader loader;
    SSLContext context;
};

}  // namespace

TEST_F(SSLContextTest, EachLoadingStepReportsItsOwnFailure)
{
    context.load("a.crt", "a.key");
    EXPECT_EQ(std::string(context.getKeyFile()), "a.key");
    EXPECT_EQ(loadFailure("missing.crt", "b.key"),
              std::make_pair(-2, std::string("Cannot read public certificate. missing.crt")));
    EXPECT_EQ(std::string(context.getKeyFile()), "a.key");
    EXPECT_EQ(loadFailure("a.crt", "missing.key"),
              std::make_pair(-3, std::string("Cannot read private key. missing.key")));
    EXPECT_EQ(loadFailure("a.crt", "b.key"),
              std::make_pair(-4, std::string("Private key b.key does not match the public a.crt certificate.")));
}

TEST_F(SSLContextTest, EncryptedKeyLoadsOnlyWithTheRightPassPhrase)
{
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
    EXPECT_EQ(sslPasswordCallback(buffer, 5, 0, &context), 4);
    EXPECT_EQ(std::string(buffer), "0123");
    EXPECT_EQ(buffer[5], 'X');
    EXPECT_EQ(sslPasswordCallback(buffer, 8, 0, nullptr), 0);
    loader.answer = false;
    EXPECT_EQ(sslPasswordCallback(buffer, 8, 0, &context), 0);
    EXPECT_EQ(buffer[0], 0);
}

TEST_F(SSLContextTest, CreateMakesOneOpenSSLContext)
{
    context.create();
    SSL_CTX* first = context.getCTX();
    ASSERT_NE(first, nullptr);
    context.create();
    EXPECT_EQ(context.getCTX(), first);
    context.freeCTX();
    EXPECT_EQ(context.getCTX(), nullptr);
}
