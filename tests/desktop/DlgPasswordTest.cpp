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

// Connects the process-wide key cache to the dialog for one test at a time. A question is asked on
// a second thread, which blocks in the cache, while the test thread finds the window and answers
// it.
class DlgPasswordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        desktoptest::startHeadless();
        keyPasswordCache.setPrompt(&DlgPassword::ask);
    }
    // The question state, the time-out and the prompt outlive a test, so they are put back here,
    // where it happens even after a failed assertion.
    void TearDown() override
    {
        DlgPassword::resumeQuestions();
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
    // The text must be in the edit before OK is sent, because OK ends the question.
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
    // The PEM pointer leads into the memory BIO's own buffer, so the bytes are copied before
    // BIO_free releases it.
    std::string encrypted(pem, static_cast<size_t>(pemLength));
    BIO_free(out);
    EVP_PKEY_free(key);

    // The thread uses encrypted by reference. That holds even if an assertion leaves the test
    // early: the future is destroyed first, and its destructor waits for the thread.
    auto listener = std::async(std::launch::async, [&] {
        ZuString passPhrase;
        if (!keyPasswordCache.getPassword("/keys/site.key", passPhrase))
            return false;
        BIO* in = BIO_new_mem_buf(encrypted.data(), static_cast<int>(encrypted.size()));
        // Without a callback, OpenSSL takes the last argument as a null-terminated pass-phrase. A
        // wrong one gives a null key, so the result proves that the typed text arrived unchanged.
        EVP_PKEY* loaded = PEM_read_bio_PrivateKey(in, nullptr, nullptr,
                                                   const_cast<char*>(static_cast<const char*>(passPhrase)));
        BIO_free(in);
        bool ok = loaded != nullptr;
        // EVP_PKEY_free accepts null, so the failed case needs no branch.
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
    // The same handle must still be open, which rules out that the question was closed and asked
    // anew.
    EXPECT_EQ(DlgPassword::openWindow(), window);
    answer(window, secret);
    ASSERT_EQ(listener.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(listener.get());

    // The second connection finds the cached answer without a dialog.
    ZuString cached;
    EXPECT_TRUE(keyPasswordCache.getPassword("/keys/site.key", cached));
    EXPECT_STREQ(cached, secret);
    // Removes the answer from the shared cache, so that a repeated run in this process asks again.
    keyPasswordCache.remove("/keys/site.key");
}

TEST_F(DlgPasswordTest, AMissingAnswerTimesOutAsARefusal)
{
    // Shortens the wait to 200 ms for this test; TearDown restores the default. The 20 seconds
    // allowed below are just a margin for a loaded machine.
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

    // The same limit seen from the asking side: 120 characters are typed into the dialog, and 99
    // reach the caller.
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

TEST_F(DlgPasswordTest, TheWholePromptFitsTheLabelAndTheDialogGrowsForIt)
{
    // The estimate: characters (plus a word's room per line) at the average width.
    struct Case {
        const char* text;
        int width;
        int charWidth;
        int lines;
    } cases[] = {
        {"", 100, 10, 1},
        {"0123456789", 200, 10, 1},            // 10 characters and 10 of room on one line
        {"01234567890", 200, 10, 2},
        {"\xC3\xA9\xC3\xA9\xC3\xA9", 130, 10, 1},  // characters, not bytes
        {"abc", 5, 10, 13},                    // narrower than one character: one per line
    };
    for (const Case& c : cases)
        EXPECT_EQ(DlgPassword::promptLines(c.text, c.width, c.charWidth), c.lines) << c.text;

    const std::string shortKey = "cfg/ssl/key/site.key";
    // Makes a prompt far longer than the label, with a long stretch that has no blank to break at.
    const std::string longKey = "cfg/ssl/key/" + std::string(150, 'h') + ".example.org.key";
    struct Shown {
        RECT dialog, label, edit, ok;
    };
    // Opens a real question for the key, notes the rectangles, answers and returns them. The
    // rectangles are copied before the answer, as the window goes away with it. Waiting for the
    // thread before returning also keeps the captured key reference valid.
    auto show = [](const std::string& key) {
        Shown shown{};
        auto listener = std::async(std::launch::async, [&key] {
            ZuString passPhrase;
            return keyPasswordCache.getPassword(key.c_str(), passPhrase);
        });
        HWND window = waitForDialog();
        EXPECT_NE(window, 0);
        if (window == 0)
            return shown;
        shown.dialog = ZuWindowSystem::getRecord(window)->rect;
        shown.label = ZuWindowSystem::getRecord(ZuWindowSystem::getDlgItem(window, DlgPassword::ID_PROMPT))->rect;
        shown.edit = ZuWindowSystem::getRecord(ZuWindowSystem::getDlgItem(window, DlgPassword::ID_PASSWORD))->rect;
        shown.ok = ZuWindowSystem::getRecord(ZuWindowSystem::getDlgItem(window, DlgPassword::ID_OK))->rect;
        answer(window, "x");
        EXPECT_EQ(listener.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        keyPasswordCache.remove(key.c_str());
        return shown;
    };
    Shown small = show(shortKey);
    Shown large = show(longKey);

    int charWidth = 0;
    int lineHeight = 0;
    // The expected height is worked out from the dialog font's own units, so the test does not
    // depend on fixed pixel sizes.
    ZuWindowSystem::dialogBaseUnits("MS Shell Dlg", 8, charWidth, lineHeight);
    const int width = small.label.right - small.label.left;
    std::string prompt = "Please insert password for SSL key " + longKey;
    const int lines = DlgPassword::promptLines(prompt.c_str(), width, charWidth);
    // A precondition of the checks below: if the long prompt fitted the label as it is, there
    // would be no growth to compare.
    ASSERT_GT(lines * lineHeight, small.label.bottom - small.label.top);
    // The short prompt keeps the layout; the long one gets its lines, and what lies below moves
    // down by as much as the label grew, inside a dialog grown by as much.
    const int grow = lines * lineHeight - (small.label.bottom - small.label.top);
    EXPECT_EQ(large.label.bottom - large.label.top, lines * lineHeight);
    EXPECT_EQ(large.label.right - large.label.left, width);
    EXPECT_EQ(large.edit.top, small.edit.top + grow);
    EXPECT_EQ(large.ok.top, small.ok.top + grow);
    EXPECT_EQ(large.dialog.bottom - large.dialog.top, small.dialog.bottom - small.dialog.top + grow);
    EXPECT_EQ(large.dialog.right - large.dialog.left, small.dialog.right - small.dialog.left);
    EXPECT_LE(large.label.bottom, large.edit.top);
    // The controls' rectangles are relative to the dialog, so the button's lower edge is compared
    // with the dialog's height and not with its position on the screen.
    EXPECT_LE(large.ok.bottom, large.dialog.bottom - large.dialog.top);
}

TEST_F(DlgPasswordTest, AfterTheEndOfQuestionsEveryOneIsRefused)
{
    auto listener = std::async(std::launch::async, [] {
        ZuString passPhrase;
        return keyPasswordCache.getPassword("/keys/open.key", passPhrase);
    });
    HWND window = waitForDialog();
    ASSERT_NE(window, 0);
    EXPECT_TRUE(DlgPassword::questionsOpen());
    // Must release the thread that is already waiting, with a refusal, as well as turn down later
    // questions.
    DlgPassword::endQuestions();
    ASSERT_EQ(listener.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(listener.get());
    EXPECT_FALSE(DlgPassword::questionsOpen());
    ZuString answerText;
    // Asks directly, past the cache, and on the test's own thread: the refusal has to come without
    // a window, since nobody would answer one here.
    EXPECT_FALSE(DlgPassword::ask("Please insert password for SSL key /keys/later.key", answerText));
    keyPasswordCache.remove("/keys/open.key");

    // A new main window in the same process asks again.
    DlgPassword::resumeQuestions();
    auto again = std::async(std::launch::async, [] {
        ZuString passPhrase;
        // Both the success and the exact text are checked, so an empty or stale answer after the
        // resumption would fail.
        return keyPasswordCache.getPassword("/keys/again.key", passPhrase) && std::string(passPhrase) == "again";
    });
    HWND asked = waitForDialog();
    ASSERT_NE(asked, 0);
    answer(asked, "again");
    ASSERT_EQ(again.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(again.get());
    keyPasswordCache.remove("/keys/again.key");
}

}  // namespace
