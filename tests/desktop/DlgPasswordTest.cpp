// The pass-phrase dialog, headless: a listener thread asks through the key cache, the dialog's
// answer opens an encrypted key; the time-out refuses; long answers are cut at a character.

#include "desktop/DesktopTestSupport.h"

#include "gui/ZuWindowSystem.h"
#include "http/KeyPasswordCache.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

class DlgPasswordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        desktoptest::startHeadless();
        keyPasswordCache.setPrompt(&DlgPassword::ask);
    }
    void TearDown() override
    {
        DlgPassword::setTimeout(DlgPassword::DEFAULT_TIMEOUT_MS);
        keyPasswordCache.setPrompt(
            [](const char* prompt, ZuString& answer) { return KeyPasswordCache::askOnTerminal(prompt, answer); });
    }
    // Waits for the open question's window (0 when none opened in time).
    static HWND waitForDialog()
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (HWND window = DlgPassword::openWindow())
                return window;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return 0;
    }
    static void answer(HWND window, const char* text)
    {
        HWND edit = ZuWindowSystem::getDlgItem(window, DlgPassword::ID_PASSWORD);
        ZuWindowSystem::sendMessage(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
        ZuWindowSystem::sendMessage(window, WM_COMMAND, DlgPassword::ID_OK, 0);
    }
};

TEST_F(DlgPasswordTest, TheAnswerOpensAnEncryptedKeyAndIsAskedOnce)
{
    // An encrypted key as the HTTPS listener would load it.
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    ASSERT_NE(key, nullptr);
    BIO* out = BIO_new(BIO_s_mem());
    const char* secret = "s3cret pass";
    ASSERT_EQ(PEM_write_bio_PrivateKey(out, key, EVP_aes_256_cbc(),
                                       reinterpret_cast<const unsigned char*>(secret),
                                       static_cast<int>(strlen(secret)), nullptr, nullptr),
              1);
    char* pem = nullptr;
    long pemLength = BIO_get_mem_data(out, &pem);
    std::string encrypted(pem, static_cast<size_t>(pemLength));
    BIO_free(out);
    EVP_PKEY_free(key);

    auto listener = std::async(std::launch::async, [&] {
        ZuString passPhrase;
        if (!keyPasswordCache.getPassword("/keys/site.key", passPhrase))
            return false;
        BIO* in = BIO_new_mem_buf(encrypted.data(), static_cast<int>(encrypted.size()));
        EVP_PKEY* loaded = PEM_read_bio_PrivateKey(in, nullptr, nullptr,
                                                   const_cast<char*>(static_cast<const char*>(passPhrase)));
        BIO_free(in);
        bool ok = loaded != nullptr;
        EVP_PKEY_free(loaded);
        return ok;
    });
    HWND window = waitForDialog();
    ASSERT_NE(window, 0);
    EXPECT_EQ(std::string(static_cast<const char*>(ZuWindowSystem::getWindowText(
                  ZuWindowSystem::getDlgItem(window, DlgPassword::ID_PROMPT)))),
              "Please insert password for SSL key /keys/site.key");
    // The close box does not end the question.
    ZuWindowSystem::sendMessage(window, WM_CLOSE, 0, 0);
    EXPECT_EQ(DlgPassword::openWindow(), window);
    answer(window, secret);
    ASSERT_EQ(listener.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(listener.get());

    // The second connection finds the cached answer without a dialog.
    ZuString cached;
    EXPECT_TRUE(keyPasswordCache.getPassword("/keys/site.key", cached));
    EXPECT_STREQ(cached, secret);
    keyPasswordCache.remove("/keys/site.key");
}

TEST_F(DlgPasswordTest, AMissingAnswerTimesOutAsARefusal)
{
    DlgPassword::setTimeout(200);
    auto listener = std::async(std::launch::async, [] {
        ZuString passPhrase;
        return keyPasswordCache.getPassword("/keys/nobody.key", passPhrase);
    });
    ASSERT_EQ(listener.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_FALSE(listener.get());
    keyPasswordCache.remove("/keys/nobody.key");
}

TEST_F(DlgPasswordTest, LongAnswersAreCutAtACharacterBoundary)
{
    std::string ascii(120, 'a');
    EXPECT_EQ(std::string(static_cast<const char*>(DlgPassword::cutCharacters(ascii.c_str(), 99))),
              std::string(99, 'a'));
    // 98 ASCII characters and then two-byte characters: the 99th character stays whole.
    std::string mixed = std::string(98, 'b') + "\xC3\xA9\xC3\xA9";
    EXPECT_EQ(std::string(static_cast<const char*>(DlgPassword::cutCharacters(mixed.c_str(), 99))),
              std::string(98, 'b') + "\xC3\xA9");

    auto listener = std::async(std::launch::async, [] {
        ZuString passPhrase;
        keyPasswordCache.getPassword("/keys/long.key", passPhrase);
        return std::string(static_cast<const char*>(passPhrase));
    });
    HWND window = waitForDialog();
    ASSERT_NE(window, 0);
    std::string typed = std::string(120, 'x');
    answer(window, typed.c_str());
    ASSERT_EQ(listener.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(listener.get(), std::string(99, 'x'));
    keyPasswordCache.remove("/keys/long.key");
}

}  // namespace
