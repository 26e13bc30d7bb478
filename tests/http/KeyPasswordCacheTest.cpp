// The key pass-phrase cache: one question per key, refusals, dropping a wrong pass-phrase, and
// the terminal prompt on a real pseudo-terminal.

#include "http/KeyPasswordCache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace {

// The master side of a new pseudo-terminal and the path of its terminal side.
class PseudoTerminal {
public:
    PseudoTerminal()
    {
        // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test
        // process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        // The terminal side can be opened only after grantpt and unlockpt have succeeded, so both
        // come before the open below.
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
            throw std::runtime_error("no pseudo-terminal");
        // ptsname returns a pointer to static storage, so the path is copied into a string before
        // another call can overwrite it.
        terminal = ::ptsname(master);
        // Keep the terminal side open so that the master never sees a hang-up in between.
        keeper = ::open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PseudoTerminal()
    {
        ::close(keeper);
        ::close(master);
    }
    // Reads what the terminal shows until text appeared (up to two seconds); all of it.
    std::string readUntil(const std::string& text)
    {
        std::string shown;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Waits in slices of 50 ms so that the deadline is checked even when the terminal stays
        // silent. On a timeout the text so far is returned, so callers must check that theirs is
        // in it.
        while (shown.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 50) == 1) {
                char buffer[512];
                ssize_t n = ::read(master, buffer, sizeof buffer);
                if (n > 0)
                    shown.append(buffer, static_cast<std::size_t>(n));
            }
        }
        return shown;
    }
    // Bytes written to the master reach the terminal side as if typed on a keyboard, control
    // characters included.
    void type(const std::string& keys) { ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    int master = -1;
    int keeper = -1;
    std::string terminal;
};

}  // namespace

TEST(KeyPasswordCache, AsksOncePerKeyAndCachesTheAnswer)
{
    KeyPasswordCache cache;
    int asked = 0;
    std::string prompt;
    cache.setPrompt([&](const char* text, ZuString& out) {
        ++asked;
        prompt = text;
        out = "secret";
        return true;
    });
    ZuString first;
    ZuString second;
    EXPECT_TRUE(cache.getPassword("cfg/ssl/key/a.key", first));
    EXPECT_TRUE(cache.getPassword("cfg/ssl/key/a.key", second));
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(prompt, "Please insert password for SSL key cfg/ssl/key/a.key");
    EXPECT_EQ(std::string(second), "secret");
    // A pass-phrase that proved wrong is asked for again.
    EXPECT_TRUE(cache.remove("cfg/ssl/key/a.key"));
    // The second removal finds nothing, which shows that the first one dropped the entry; the next
    // getPassword therefore asks again and asked goes from 1 to 2.
    EXPECT_FALSE(cache.remove("cfg/ssl/key/a.key"));
    EXPECT_TRUE(cache.getPassword("cfg/ssl/key/a.key", first));
    EXPECT_EQ(asked, 2);
}

TEST(KeyPasswordCache, RefusalIsCachedAsTheEmptyPassPhrase)
{
    KeyPasswordCache cache;
    int asked = 0;
    cache.setPrompt([&](const char*, ZuString&) {
        ++asked;
        return false;
    });
    // Starts filled so that the length check below proves that the cached refusal overwrites old
    // text.
    ZuString passPhrase("left over");
    EXPECT_FALSE(cache.getPassword("k.key", passPhrase));
    // The first refusal returns false, but the repeat is answered from the cache: true with an
    // empty pass-phrase, and the prompt is not called again. Callers therefore can't tell this
    // from an empty answer by the return value.
    EXPECT_TRUE(cache.getPassword("k.key", passPhrase));
    EXPECT_EQ(passPhrase.length(), 0u);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(cache.remove("k.key"));
}

TEST(KeyPasswordCache, SecondThreadWaitsForTheFirstAnswer)
{
    KeyPasswordCache cache;
    // Atomic because the prompt runs in whichever thread asks first, and in both if the cache
    // fails to hold one back.
    std::atomic<int> asked{0};
    cache.setPrompt([&](const char*, ZuString& out) {
        ++asked;
        // Keeps the first question open long enough for the other thread to request the same key
        // while no answer is stored yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        out = "pw";
        return true;
    });
    ZuString a;
    ZuString b;
    std::thread other([&] { cache.getPassword("same.key", b); });
    cache.getPassword("same.key", a);
    other.join();
    EXPECT_EQ(asked.load(), 1);
    EXPECT_EQ(std::string(a), "pw");
    EXPECT_EQ(std::string(b), "pw");
}

TEST(KeyPasswordCache, TerminalPromptRefusesAtOnceWithoutATerminal)
{
    ZuString passPhrase;
    auto start = std::chrono::steady_clock::now();
    // One path can't be opened, the other opens but is no terminal. Both must be refused without
    // waiting for input, hence the one-second bound.
    EXPECT_FALSE(KeyPasswordCache::askOnTerminal("q", passPhrase, "/nonexistent/tty"));
    EXPECT_FALSE(KeyPasswordCache::askOnTerminal("q", passPhrase, "/dev/null"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(KeyPasswordCache, TerminalPromptReadsWithoutEchoAndKeepsNinetyNineBytes)
{
    // An empty line is a valid, empty answer, while end of input is a refusal. Of 120 typed bytes
    // the first 99 are kept and the other 21 dropped.
    const struct {
        std::string typed;
        bool answered;
        std::string expected;
    } cases[] = {
        {"opensesame\n", true, "opensesame"},
        {std::string(120, 'p') + "\n", true, std::string(99, 'p')},
        {"\n", true, ""},
        {"\x04", false, ""},  // end of input before a line end
    };
    for (const auto& c : cases) {
        PseudoTerminal pty;
        ZuString passPhrase;
        // Starts as the opposite of the expected result, so the check fails if the thread never
        // stores an answer.
        bool answered = !c.answered;
        std::thread asker([&] {
            answered = KeyPasswordCache::askOnTerminal("Key?", passPhrase, pty.terminal.c_str());
        });
        // Typing waits for the prompt, because keys sent while the terminal still echoes would
        // show up and fail the echo check.
        std::string shown = pty.readUntil("Key?: ");
        pty.type(c.typed);
        asker.join();
        // Output after the answer is collected too, so that an echo following the prompt is also
        // found.
        if (c.answered)
            shown += pty.readUntil("\n");
        EXPECT_EQ(answered, c.answered) << c.typed;
        EXPECT_EQ(std::string(passPhrase, passPhrase.length()), c.expected);
        EXPECT_NE(shown.find("Key?: "), std::string::npos);
        // Five characters are enough to recognise an echo, such as "opens". Empty answers are
        // skipped because an empty string is found in any text.
        if (!c.expected.empty()) {
            EXPECT_EQ(shown.find(c.expected.substr(0, 5)), std::string::npos) << "echoed: " << shown;
        }
        // Terminal settings belong to the terminal and not to one descriptor, so keeper sees what
        // the prompt left behind after its thread ended.
        termios after{};
        ASSERT_EQ(::tcgetattr(pty.keeper, &after), 0);
        EXPECT_NE(after.c_lflag & ECHO, 0u) << "echo not restored";
    }
}
