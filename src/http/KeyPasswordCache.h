#pragma once
// KeyPasswordCache: the pass-phrases of encrypted private keys, per key file, so that each key is
// asked for once per program run. The process-wide instance is keyPasswordCache. Pass-phrases are
// kept in memory only and wiped when dropped.
//
// The question goes to a prompt function. The console program's prompt asks on the controlling
// terminal; without a terminal it refuses at once, so no listener or worker thread waits forever.

#include "ZuCriticalSection.h"
#include "ZuHashtable.h"
#include "ZuString.h"

#include <functional>

class KeyPasswordCache {
public:
    // Asks the user for a pass-phrase with the prompt text. True with the answer (possibly
    // empty) in passPhrase; false when the question was refused.
    using Prompt = std::function<bool(const char* prompt, ZuString& passPhrase)>;

    // Empty, asking on the terminal.
    KeyPasswordCache();
    // Wipes every pass-phrase.
    ~KeyPasswordCache();
    KeyPasswordCache(const KeyPasswordCache&) = delete;
    KeyPasswordCache& operator=(const KeyPasswordCache&) = delete;

    // The pass-phrase of keyFile: the cached one (possibly empty) when there is one; otherwise
    // asks the prompt with "Please insert password for SSL key %s" and caches the answer. A
    // refused question caches the empty text and gives false.
    // The cache's lock is held for the whole call, so one key is asked for once at a time and a
    // second thread waits for the answer. Thread-safe.
    bool getPassword(const char* keyFile, ZuString& passPhrase);
    // Drops the cached pass-phrase of keyFile (after it proved wrong); true when one was cached.
    // Thread-safe.
    bool remove(const char* keyFile);
    // Replaces the prompt function (the desktop program asks with a dialog). Thread-safe.
    void setPrompt(Prompt prompt);

    // The console prompt: writes the prompt to the terminal at terminalPath, reads one line with
    // echo off and keeps at most 99 bytes of it. False at once when terminalPath cannot be opened
    // as a terminal, and when the input ends before a line end.
    static bool askOnTerminal(const char* prompt, ZuString& passPhrase,
                              const char* terminalPath = "/dev/tty");

private:
    // Caller holds the lock.
    bool wipe(const char* keyFile);

    ZuCriticalSection lock;
    ZuHashtable<ZuString, ZuString, const char*, const ZuString&> passwords;
    Prompt prompt;
};

// The one cache of the process.
extern KeyPasswordCache keyPasswordCache;
