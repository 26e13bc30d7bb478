#pragma once
// AccessLog: one line per answered request in the access log, in the Common Log Format with
// optional host fields and, in format 0, the referer and user-agent fields of the combined format.
// The file is the virtual host's pattern, else the logFile setting, else "log/access.log"; the
// names are ZuDate::format patterns, so a log can be split by day or month.
//
// Thread-safe: every worker thread keeps its own descriptors of the log files, open for appending,
// gathers its lines and writes them with one write at the current end under one process-wide
// lock, so lines of different workers never interleave, also when several hosts share one file.
// Files are opened anew when they were moved or removed (a rotation), checked at most once a
// second.

#include "ZuString.h"

#include <cstdint>

class CorvaneControl;
class HTTPIO;
class HTTPRequest;
class ZuDate;
struct ServerCFG;

class AccessLog {
public:
    static constexpr const char* DEFAULT_FILE = "log/access.log";
    // Field limits in source characters; a longer request line, host, referer or user agent is
    // cut and marked with its length, a longer user name is cut silently.
    static constexpr int MAX_FIELD = 260;
    static constexpr int MAX_USER = 50;
    // The capacity a line is built in (longer lines grow as needed).
    static constexpr ZuULong LINE_CAPACITY = 2047;

    // What a line tells about one request.
    struct Entry {
        ZuString remoteAddr;
        ZuString user;         // the request's current user ("" when none)
        ZuString hostName;     // from the Host header ("" when none)
        ZuString serverPort;   // the listener's port text
        ZuString requestLine;  // the first raw line of the request ("" when none)
        ZuString referer;
        ZuString userAgent;
        int status = 0;
        std::uint64_t bytesSent = 0;  // body bytes written; 0 is logged as "-"
    };

    // Fills entry from a finished request, its response and the request's current user (may be
    // null).
    static void collect(const HTTPRequest& request, const HTTPIO& response, const char* user,
                        Entry& entry);

    // line := the line of entry, CR LF included, with date (local time and its offset from UTC).
    // logFormat 0 adds the quoted referer and user agent; withHostname adds the host and the
    // port after the date. Every field from the request is escaped with escapeLogField.
    static void formatLine(const Entry& entry, int logFormat, bool withHostname, ZuDate& date,
                           ZuString& line);

    // The date field of a line, as ZuDate::format writes it.
    static constexpr const char* DATE_FIELD = "[%d/%M/%Y:%H:%i:%s %O]";

    // out := the file name for date: hostPattern when not empty, else logFile when not empty,
    // else DEFAULT_FILE, each formatted with date. Relative names are relative to the current
    // directory (the program folder).
    static void fileName(const char* hostPattern, const char* logFile, ZuDate& date,
                         ZuString& out);

    // Appends line to the file at path (created when missing) with one write, under the
    // process's access-log lock. A file that cannot be opened or written loses the line and
    // nothing is thrown. A line is written whole or not at all: when the disk (or a quota) cuts
    // a write short, the part of a line that got in is cut off again. Lost lines are counted
    // (except for a missing folder, which is how access logs are left off) and control (may be
    // null; then a later call reports) logs, as an error, how many were lost, once, when a
    // write works again.
    static void appendLine(const char* path, const ZuString& line,
                           CorvaneControl* control = nullptr);
    // Gathers line for path in the calling thread's buffer, written (appendLine) when it holds
    // GATHER_BYTES, when its first line is a second old, when a line for another file comes, and
    // at flushThread. Under load a worker writes many lines at once.
    static constexpr std::size_t GATHER_BYTES = 16384;
    static void gatherLine(const char* path, const ZuString& line,
                           CorvaneControl* control = nullptr);
    // Writes what the calling thread gathered. Workers call it before they wait for work, so a
    // line is never held back while its worker is idle.
    static void flushThread();

    // The whole step for one finished request: the line of request, response and user, in the
    // file that config and the request's virtual host name, at the current time (gathered).
    static void write(const ServerCFG& config, const HTTPRequest& request, const HTTPIO& response,
                      const char* user);

private:
    // formatLine with the date field as text.
    static void formatLineAt(const Entry& entry, int logFormat, bool withHostname,
                             const char* stamp, ZuString& line);
};
