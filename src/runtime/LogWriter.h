#pragma once
// LogWriter: the front end's log. Builds the line "<time>: <prefix><message>\r\n" and routes it by
// level: errors (-1) to log/error.log, status lines (0, 1) to log/status.log, and every line up to
// the console log level to standard output; HTTP header blocks (3) only to standard output.
//
// Text from outside cannot forge lines: control bytes are written as \xNN, and in header blocks
// the values of Authorization, Proxy-Authorization and Cookie are replaced by "***".
// Thread-safe: lines of concurrent threads land whole, in the files and on the console.

#include "runtime/ConnectionInfo.h"

#include "ZuString.h"

#include <atomic>
#include <cstdio>
#include <mutex>

class LogWriter {
public:
    // The longest line written to a file, its CR LF included.
    static constexpr ZuULong MAX_FILE_LINE = 1024;

    // Writes its files into folder (relative to the current directory) and its console lines to
    // console (not owned).
    explicit LogWriter(const char* folder = "log", std::FILE* console = stdout);

    // The console log level: levels up to it are printed (errors always).
    void setLevel(int level) { consoleLevel = level; }
    int getLevel() const { return consoleLevel; }
    // A line of level is written somewhere: errors and status lines always (to their files),
    // other levels up to the console level.
    bool writes(int level) const
    {
        return level == -1 || level == 0 || level == 1 || level <= consoleLevel.load();
    }

    // Writes one log line of level with the prefix of info (may be null). A file that cannot be
    // opened or written (a missing folder) is skipped without a message.
    void write(const char* message, int level, const ConnectionInfo* info);

    // The prefix a connection info gives: "(a.b.c.d / host:port #n) ", "(host:port #n) ",
    // "(host:port) ", "(host) " or nothing.
    static ZuString formatPrefix(const ConnectionInfo* info);
    // Copies text with every byte below 0x20 and 0x7F written as \xNN, except the CR LF + "   ->"
    // that joins the lines of a chained exception.
    static ZuString escapeControls(const char* text);
    // A header block made safe to print: each line (ended by LF or CR LF, kept as it was) has its
    // other control bytes escaped, and the values of the secret headers replaced by "***".
    static ZuString maskHeaderBlock(const char* block);
    // The file form of a line: at most MAX_FILE_LINE bytes, cut on a character boundary and
    // always ended by CR LF.
    static ZuString fileLine(const ZuString& line);

private:
    void append(const char* fileName, const ZuString& line);
    void print(const ZuString& text);

    ZuString folder;
    std::FILE* console;
    std::atomic<int> consoleLevel{1};
    std::mutex fileLock;
};

// Writes text to standard output whole, under the lock that every console line of the runtime
// takes, and flushes it.
void printConsole(std::FILE* out, const char* text, ZuULong length);
