#include "AccessLog.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/URIHelpers.h"

#include "runtime/ServerCFG.h"

#include "ZuCriticalSection.h"
#include "ZuDate.h"
#include "ZuException.h"
#include "ZuFile.h"
#include "ZuMutexLocker.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The one lock of every access-log file of the process. A function-local static is made on
// first use, thread-safely, so it exists before any worker writes.
ZuCriticalSection& accessLogLock()
{
    static ZuCriticalSection lock;
    return lock;
}

// Appends the escaped text, or "-" when it is empty.
void appendField(ZuString& line, const char* text, int max, bool markTruncation, bool quote)
{
    if (*text == '\0') {
        line += "-";
        return;
    }
    ZuString escaped;
    escapeLogField(text, escaped, max, markTruncation, quote);
    line += escaped;
}

}  // namespace

void AccessLog::collect(const HTTPRequest& request, const HTTPIO& response, const char* user,
                        Entry& entry)
{
    entry.remoteAddr = request.remoteAddr;
    entry.user = user != nullptr ? user : "";
    entry.hostName = request.hostName;
    entry.serverPort = request.serverPort;
    entry.requestLine = request.lines.size() > 0 ? request.lines.firstEntry()->value : "";
    entry.referer = request.getHeader("REFERER", "");
    entry.userAgent = request.userAgent;
    entry.status = response.getStatus();
    entry.bytesSent = response.getBytesSent();
}

void AccessLog::formatLine(const Entry& entry, int logFormat, bool withHostname, ZuDate& date,
                           ZuString& line)
{
    line.clear();
    line += entry.remoteAddr;
    line += " - ";
    appendField(line, entry.user, MAX_USER, false, true);
    line += " ";
    line += date.format("[%d/%M/%Y:%H:%i:%s %O]");
    if (withHostname) {
        line += " ";
        appendField(line, entry.hostName, MAX_FIELD, true, true);
        line += " ";
        line += entry.serverPort;
    }
    line += " \"";
    ZuString request;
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

void AccessLog::appendLine(const char* path, const ZuString& line)
{
    try {
        ZuFile file;
        // Opened before the lock is taken: a slow open never holds up the other workers.
        file.create(path, true);
        ZuMutexLocker locker(accessLogLock());
        file.setPos(static_cast<std::int64_t>(file.getSize()));
        file.write(line.getBuf(), line.length());
    } catch (ZuException&) {
        // A log that cannot be written never affects the request; the line is lost.
    }
}

void AccessLog::write(const ServerCFG& config, const HTTPRequest& request,
                      const HTTPIO& response, const char* user)
{
    Entry entry;
    collect(request, response, user, entry);
    ZuDate now;
    ZuString path;
    fileName(request.vHost != nullptr ? static_cast<const char*>(request.vHost->accessLog) : "",
             config.logFile, now, path);
    ZuString line;
    formatLine(entry, config.logFormat, config.logWithHostname, now, line);
    appendLine(path, line);
}
