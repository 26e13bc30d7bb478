#include "AccessLog.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"

#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "OsText.h"
#include "ZuCriticalSection.h"
#include "ZuDate.h"
#include "ZuException.h"
#include "ZuFile.h"
#include "ZuMutexLocker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

namespace {

// The log files a worker thread keeps open (O_APPEND, so every line lands at the end, whoever
// else appends: one write of a whole line never interleaves with another), by path; each is
// checked at most once a second for having been moved or removed (a rotation), and then opened
// anew. Per thread, so writers never wait for each other.
struct OpenLog {
    int fd = -1;
    dev_t device = 0;
    ino_t inode = 0;
    std::chrono::steady_clock::time_point checked;
};
constexpr std::size_t MAX_OPEN_LOGS = 16;

void closeLog(OpenLog& log)
{
    if (log.fd >= 0)
        ::close(log.fd);
    log.fd = -1;
}

struct OpenLogs {
    std::map<std::string, OpenLog> byPath;
    OpenLogs() = default;
    OpenLogs(const OpenLogs&) = delete;
    OpenLogs& operator=(const OpenLogs&) = delete;
    ~OpenLogs()
    {
        for (auto& entry : byPath)
            closeLog(entry.second);
    }
};

std::map<std::string, OpenLog>& openLogs()
{
    thread_local OpenLogs logs;
    return logs.byPath;
}

// The descriptor of path, opened (or opened anew after a rotation) as needed; -1 when the file
// cannot be opened.
int logDescriptor(const char* path)
{
    auto now = std::chrono::steady_clock::now();
    auto& logs = openLogs();
    auto it = logs.find(path);
    if (it != logs.end() && it->second.fd >= 0) {
        if (now - it->second.checked < std::chrono::seconds(1))
            return it->second.fd;
        struct stat current {};
        if (::stat(path, &current) == 0 && current.st_dev == it->second.device &&
            current.st_ino == it->second.inode) {
            it->second.checked = now;
            return it->second.fd;
        }
        closeLog(it->second);
    }
    if (it == logs.end()) {
        if (logs.size() >= MAX_OPEN_LOGS) {
            // Date patterns leave old names behind: start afresh.
            for (auto& entry : logs)
                closeLog(entry.second);
            logs.clear();
        }
        it = logs.emplace(path, OpenLog()).first;
    }
    OpenLog& log = it->second;
    log.fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    struct stat opened {};
    if (log.fd < 0 || ::fstat(log.fd, &opened) != 0) {
        closeLog(log);
        logs.erase(it);
        return -1;
    }
    log.device = opened.st_dev;
    log.inode = opened.st_ino;
    log.checked = now;
    return log.fd;
}

// Appends the escaped text, or "-" when it is empty.
void appendField(ZuString& line, const char* text, int max, bool markTruncation, bool quote)
{
    if (*text == '\0') {
        line += "-";
        return;
    }
    thread_local ZuString escaped;  // kept for the thread's next field
    escapeLogField(text, escaped, max, markTruncation, quote);
    line += escaped;
}

// The date fields of a line and the log file's name change once a second: a thread makes them
// once a second (and for each new pattern) and keeps them with its line buffers.
struct LineParts {
    AccessLog::Entry entry;
    ZuString line{AccessLog::LINE_CAPACITY};
    std::time_t second = -1;
    ZuString pattern;   // the host pattern and logFile setting the path was made for
    ZuString path;
    ZuString stamp;     // "[day/month/year:hour:minute:second offset]"
};

// The pattern key holds the host pattern and the logFile setting of the path it was made for.
bool samePattern(const ZuString& key, const char* hostPattern, const char* logFile)
{
    std::size_t hostLength = std::strlen(hostPattern);
    const char* text = key;
    return key.length() == hostLength + 1 + std::strlen(logFile) &&
           std::memcmp(text, hostPattern, hostLength) == 0 && text[hostLength] == '\n' &&
           std::strcmp(text + hostLength + 1, logFile) == 0;
}

}  // namespace

void AccessLog::collect(const HTTPRequest& request, const HTTPIO& response, const char* user,
                        Entry& entry)
{
    entry.remoteAddr = request.remoteAddr;
    entry.user = user != nullptr ? user : "";
    entry.hostName = request.hostName;
    entry.serverPort = request.serverPort;
    entry.requestLine = request.lines.first();
    entry.referer = request.getHeader("REFERER", "");
    entry.userAgent = request.userAgent;
    entry.status = response.getStatus();
    entry.bytesSent = response.getBytesSent();
}

void AccessLog::formatLine(const Entry& entry, int logFormat, bool withHostname, ZuDate& date,
                           ZuString& line)
{
    formatLineAt(entry, logFormat, withHostname, date.format(DATE_FIELD), line);
}

void AccessLog::formatLineAt(const Entry& entry, int logFormat, bool withHostname,
                             const char* stamp, ZuString& line)
{
    line.truncate(0);  // keeps the buffer the caller sized
    line += entry.remoteAddr;
    line += " - ";
    appendField(line, entry.user, MAX_USER, false, true);
    line += " ";
    line += stamp;
    if (withHostname) {
        line += " ";
        appendField(line, entry.hostName, MAX_FIELD, true, true);
        line += " ";
        line += entry.serverPort;
    }
    line += " \"";
    thread_local ZuString request;  // kept for the thread's next line
    escapeLogField(entry.requestLine, request, MAX_FIELD, true, false);
    line += request;
    line += "\" ";
    char numbers[48];
    if (entry.bytesSent > 0)
        std::snprintf(numbers, sizeof numbers, "%d %" PRIu64, entry.status, entry.bytesSent);
    else
        std::snprintf(numbers, sizeof numbers, "%d -", entry.status);
    line += numbers;
    if (logFormat == 0) {
        line += " \"";
        appendField(line, entry.referer, MAX_FIELD, true, false);
        line += "\" \"";
        appendField(line, entry.userAgent, MAX_FIELD, true, false);
        line += "\"";
    }
    line += "\r\n";
}

void AccessLog::fileName(const char* hostPattern, const char* logFile, ZuDate& date,
                         ZuString& out)
{
    const char* pattern = DEFAULT_FILE;
    if (hostPattern != nullptr && *hostPattern != '\0')
        pattern = hostPattern;
    else if (logFile != nullptr && *logFile != '\0')
        pattern = logFile;
    out = date.format(pattern);
}

namespace {

// The lines that could not be written since the last report, with the file and the reason of
// the first failure. Process-wide.
struct LostLines {
    std::uint64_t count = 0;
    std::string path;
    std::string reason;
};

// One lock for every access-log write of the process: writers hold it only for the write itself
// (whole gathered blocks), and a write that the disk cut short is taken back under it before
// anyone appends behind it.
ZuCriticalSection& writeLock()
{
    static ZuCriticalSection lock;
    return lock;
}

LostLines& lostLines()
{
    static LostLines lost;
    return lost;
}

std::uint64_t countLines(const char* text, std::size_t length)
{
    std::uint64_t lines = 0;
    for (std::size_t i = 0; i < length; ++i)
        lines += text[i] == '\n' ? 1 : 0;
    return lines;
}

// Called with the write lock held.
void noteLost(const char* path, std::uint64_t lines, int code)
{
    LostLines& lost = lostLines();
    if (lost.count == 0) {
        lost.path = path;
        lost.reason = os::errorText(code);
    }
    lost.count += lines;
}

// Writes the whole block of lines or, when the disk ends it early, the lines that fit whole: the
// part of a line that was written is cut off again, so no torn line merges with the next record.
// Returns the number of lines not written (errno tells why). Called with the write lock held.
std::uint64_t writeWholeLines(int fd, const char* text, std::size_t length)
{
    struct stat before {};
    if (::fstat(fd, &before) != 0)
        return countLines(text, length);
    std::size_t written = 0;
    while (written < length) {
        ssize_t n = ::write(fd, text + written, length - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC;
        break;
    }
    if (written == length)
        return 0;
    int code = errno;
    std::size_t whole = written;
    while (whole > 0 && text[whole - 1] != '\n')
        --whole;
    if (whole < written && ::ftruncate(fd, before.st_size + static_cast<off_t>(whole)) != 0) {
        // The torn end stays; the next write starts a line of its own after it.
    }
    errno = code;
    return countLines(text + whole, length - whole);
}

// A log that cannot be written never affects the request. Lines that are lost on the way (a full
// disk, a failed open other than a missing folder) are counted, and control (when given) hears
// of them once, as an error, when a write works again.
void appendText(const char* path, const char* text, std::size_t length, CorvaneControl* control)
{
    int fd = logDescriptor(path);
    int openError = errno;
    ZuString report;
    {
        ZuMutexLocker locker(writeLock());
        if (fd < 0) {
            // A missing log folder is how access logs are switched off: nothing to report.
            if (openError != ENOENT && openError != ENOTDIR)
                noteLost(path, countLines(text, length), openError);
            return;
        }
        std::uint64_t lost = writeWholeLines(fd, text, length);
        if (lost > 0) {
            noteLost(path, lost, errno);
            return;
        }
        LostLines& pending = lostLines();
        if (pending.count == 0 || control == nullptr)
            return;
        report = ZuFormattedString("Access log %s: %llu lines were lost while it could not be "
                                   "written (%s)",
                                   pending.path.c_str(),
                                   static_cast<unsigned long long>(pending.count),
                                   pending.reason.c_str());
        pending = LostLines();
    }
    control->log(report, -1, nullptr);
}

// The lines a worker thread gathered for one file and not written yet.
struct PendingLines {
    std::string path;
    std::string text;
    std::chrono::steady_clock::time_point first;
    CorvaneControl* control = nullptr;  // of the last line's request, told of lost lines

    // The open files are made first, so they outlive this buffer at the thread's end.
    PendingLines() { openLogs(); }
    PendingLines(const PendingLines&) = delete;
    PendingLines& operator=(const PendingLines&) = delete;
    // At the thread's end the control may be gone: a report waits for a later write.
    ~PendingLines()
    {
        control = nullptr;
        flush();
    }

    void flush()
    {
        if (!text.empty())
            appendText(path.c_str(), text.data(), text.size(), control);
        text.clear();
    }
};

PendingLines& pendingLines()
{
    thread_local PendingLines pending;
    return pending;
}

}  // namespace

void AccessLog::appendLine(const char* path, const ZuString& line, CorvaneControl* control)
{
    appendText(path, reinterpret_cast<const char*>(line.getBuf()), line.length(), control);
}

void AccessLog::gatherLine(const char* path, const ZuString& line, CorvaneControl* control)
{
    PendingLines& pending = pendingLines();
    pending.control = control;
    auto now = std::chrono::steady_clock::now();
    if (!pending.text.empty() && pending.path != path)
        pending.flush();
    if (pending.text.empty()) {
        pending.path = path;
        pending.first = now;
    }
    pending.text.append(reinterpret_cast<const char*>(line.getBuf()), line.length());
    if (pending.text.size() >= GATHER_BYTES || now - pending.first >= std::chrono::seconds(1))
        pending.flush();
}

void AccessLog::flushThread()
{
    pendingLines().flush();
}

void AccessLog::write(const ServerCFG& config, const HTTPRequest& request,
                      const HTTPIO& response, const char* user)
{
    // The thread's buffers: the line is built in LINE_CAPACITY bytes, so it grows without
    // reallocations.
    thread_local LineParts parts;
    collect(request, response, user, parts.entry);
    const char* hostPattern =
        request.vHost != nullptr ? static_cast<const char*>(request.vHost->accessLog) : "";
    std::time_t second = std::time(nullptr);
    if (second != parts.second || !samePattern(parts.pattern, hostPattern, config.logFile)) {
        ZuDate now;
        fileName(hostPattern, config.logFile, now, parts.path);
        parts.stamp = now.format(DATE_FIELD);
        parts.second = second;
        parts.pattern.assign(hostPattern);
        parts.pattern.append('\n');
        parts.pattern.append(config.logFile);
    }
    formatLineAt(parts.entry, config.logFormat, config.logWithHostname, parts.stamp, parts.line);
    gatherLine(parts.path, parts.line, request.control);
}
