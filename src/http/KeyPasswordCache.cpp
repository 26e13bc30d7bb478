/*
 * Answers pass-phrase requests from a table by key file and turns to the prompt function only on a
 * miss. The public methods and the destructor take the lock, and wipe relies on its caller for it.
 * Text is overwritten in its buffer before an entry or a local copy is dropped, because freeing
 * memory does not clear it. askOnTerminal is the default prompt and touches no cache state.
 */
#include "KeyPasswordCache.h"

#include "ZuMutexLocker.h"

#include <openssl/crypto.h>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

KeyPasswordCache keyPasswordCache;

namespace {

constexpr ZuULong MAX_PASS_PHRASE = 99;

// Continues after short writes and interrupted calls; on any other error the rest of the text is
// dropped silently.
void writeText(int fd, const char* text)
{
    std::size_t length = std::strlen(text);
    while (length > 0) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        text += n;
        length -= static_cast<std::size_t>(n);
    }
}

// Reads one line from fd into buffer (at most MAX_PASS_PHRASE bytes kept, the rest of the line
// read and dropped); the count kept, or -1 when the input ended or failed before the line end.
int readLine(int fd, char* buffer)
{
    int kept = 0;
    for (;;) {
        char byte = 0;
        ssize_t n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        if (byte == '\n' || byte == '\r')
            return kept;
        // Bytes past the limit are still consumed up to the line end, so they are not left as
        // input for the next reader. The highest index written is 98.
        if (static_cast<ZuULong>(kept) < MAX_PASS_PHRASE)
            buffer[kept++] = byte;
    }
}

}  // namespace

// The lambda supplies the default terminal path, since a pointer to askOnTerminal would need all
// three arguments.
KeyPasswordCache::KeyPasswordCache()
    : prompt([](const char* text, ZuString& passPhrase) { return askOnTerminal(text, passPhrase); })
{
}

KeyPasswordCache::~KeyPasswordCache()
{
    ZuMutexLocker locker(lock);
    while (passwords.hasMoreElements()) {
        ZuString& value = passwords.getCurrentEntry()->value;
        OPENSSL_cleanse(value.getBuf(), value.getBufLength());
    }
}

bool KeyPasswordCache::getPassword(const char* keyFile, ZuString& passPhrase)
{
    ZuMutexLocker locker(lock);
    if (passwords.containsKey(keyFile)) {
        passPhrase = passwords.get(keyFile);
        return true;
    }
    ZuString answer;
    bool given = false;
    try {
        // An empty prompt function or one that throws counts as a refusal, so the caller sees
        // false and no exception from the prompt.
        given = prompt && prompt(ZuFormattedString("Please insert password for SSL key %s", keyFile),
                                 answer);
    } catch (...) {
        given = false;
    }
    if (given) {
        passwords.put(keyFile, answer);
        passPhrase = answer;
    } else {
        // With the empty text cached, the next call for this key file returns true with an empty
        // pass-phrase and does not ask, until remove drops the entry.
        passwords.put(keyFile, ZuString());
    }
    OPENSSL_cleanse(answer.getBuf(), answer.getBufLength());
    return given;
}

bool KeyPasswordCache::remove(const char* keyFile)
{
    ZuMutexLocker locker(lock);
    return wipe(keyFile);
}

bool KeyPasswordCache::wipe(const char* keyFile)
{
    if (!passwords.containsKey(keyFile))
        return false;
    // The position of the walk is kept in the table itself, so the loop runs to its end even after
    // the match.
    while (passwords.hasMoreElements()) {
        auto* entry = passwords.getCurrentEntry();
        if (entry->key.equals(keyFile))
            OPENSSL_cleanse(entry->value.getBuf(), entry->value.getBufLength());
    }
    passwords.remove(keyFile);
    return true;
}

void KeyPasswordCache::setPrompt(Prompt newPrompt)
{
    ZuMutexLocker locker(lock);
    prompt = std::move(newPrompt);
}

bool KeyPasswordCache::askOnTerminal(const char* prompt, ZuString& passPhrase,
                                     const char* terminalPath)
{
    int fd = ::open(terminalPath, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct termios saved;
    if (!::isatty(fd) || ::tcgetattr(fd, &saved) != 0) {
        ::close(fd);
        return false;
    }
    struct termios silent = saved;
    silent.c_lflag &= static_cast<tcflag_t>(~ECHO);
    silent.c_lflag |= ECHONL;
    // Echo goes off (and typed-ahead input is dropped) before the question appears.
    ::tcsetattr(fd, TCSAFLUSH, &silent);
    writeText(fd, prompt);
    writeText(fd, ": ");
    char buffer[MAX_PASS_PHRASE + 1];
    // The old terminal settings are restored before the result is looked at, so echo comes back
    // after a failed read too.
    int length = readLine(fd, buffer);
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    ::close(fd);
    if (length >= 0)
        passPhrase.assign(buffer, static_cast<ZuULong>(length));
    OPENSSL_cleanse(buffer, sizeof buffer);
    return length >= 0;
}
