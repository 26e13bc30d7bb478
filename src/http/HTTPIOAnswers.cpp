// The complete answers of the response object: static files with conditional requests and byte
// ranges, error pages (and ErrorDocument entries) and redirects.

#include "ErrorPageException.h"
#include "HTTPIO.h"
#include "HTTPRequest.h"
#include "HandOffRequired.h"
#include "OutputBuffer.h"
#include "OsText.h"
#include "URIHelpers.h"
#include "UniversalSocket.h"
#include "ZuException.h"
#include "runtime/CorvaneControl.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <strings.h>

namespace {

// Bodies up to this size are read before the headers go out and written with them at once.
constexpr std::uint64_t FILE_BLOCK_SIZE = 65535;
// An event loop compresses a file body up to this size itself; a larger one goes to a worker.
constexpr std::uint64_t LOOP_COMPRESS_LIMIT = 1024 * 1024;

// The built-in error page: "<title>code reason</title>", the heading and, for the standard page,
// the escaped detail as a paragraph; page gets it (its buffer used again).
const std::string& errorPage(const HTTPStatus& status, const char* heading, const char* detail,
                             bool paragraph, std::string& page)
{
    page.clear();
    page.reserve(256);
    page += "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\n<html><head>\n<title>";
    char code[16];
    std::to_chars_result done =
        std::to_chars(code, code + sizeof code, static_cast<unsigned>(status.code));
    page.append(code, done.ptr);
    page += ' ';
    page += status.reason != nullptr ? status.reason : "";
    page += "</title>\n</head><body>\n<h1>";
    if (paragraph) {
        page += heading != nullptr ? heading : "";
        page += "</h1>\n<p>";
        appendEscapedHTML(detail != nullptr ? detail : "", page);
        page += "</p>\n</body></html>\n";
    } else {
        appendEscapedHTML(heading != nullptr ? heading : "", page);
        page += "</h1>\n</body></html>\n";
    }
    return page;
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, args);
    va_end(args);
    return text;
}

// Owns a file descriptor for the duration of one answer.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd(fd) {}
    ~FileDescriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd; }

private:
    int fd;
};

// Holds back partial TCP segments (TCP_CORK) while the header block and a sendfile body go out,
// so the client gets full segments without a Nagle stall between them.
class CorkedSocket {
public:
    explicit CorkedSocket(int fd) : fd(fd) { set(1); }
    ~CorkedSocket() { set(0); }
    CorkedSocket(const CorkedSocket&) = delete;
    CorkedSocket& operator=(const CorkedSocket&) = delete;

private:
    void set(int on) { setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
    int fd;
};

// Reads up to n bytes at offset; fewer only at the end of the file. Throws ZuFileException
// "Cannot read %u bytes from file." (-4).
std::size_t readAt(int fd, char* target, std::size_t n, std::uint64_t offset)
{
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, target + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw ZuFileException(format("Cannot read %zu bytes from file.", n).c_str(), -4);
        if (got == 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace

void HTTPIO::logNotice(int level, const char* text)
{
    if (control != nullptr && control->isLogged(level))
        control->log(text, level, getConnectionInfo());
}

// ---- redirects and error pages ----------------------------------------------------------------

void HTTPIO::redirect(const char* url, int code)
{
    HTTPStatus target;
    lookupHTTPStatus(code, target);
    if (code >= 300 && code <= 399) {
        setStatus(target);
        setHeader("Location", url);
        sendHeaders();
    } else {
        sendError(target, url, false);
    }
}

void HTTPIO::sendErrorPage(const HTTPStatus& pageStatus, const std::string& body)
{
    setStatus(pageStatus);
    setHeader("Content-Type", "text/html; charset=utf8");
    setHeader("Content-Length", std::to_string(body.size()).c_str());
    Batch batch(*this);
    sendHeaders();
    write(body.data(), static_cast<ZuULong>(body.size()), true, true);
    batch.commit();
}

void HTTPIO::sendError(const HTTPStatus& errorStatus, const char* detail, bool swallow)
{
    if (headersSent)
        return;
    try {
        if (errorDocumentsEnabled && errorDocuments.containsKey(errorStatus.code)) {
            setStatus(errorStatus);
            // A second error while serving the document gets the built-in page.
            errorDocumentsEnabled = false;
            ZuString entry(errorDocuments.get(errorStatus.code));
            const char* text = entry;
            if (strncasecmp(text, "http://", 7) == 0 || strncasecmp(text, "https://", 8) == 0) {
                redirect(text, 302);
                return;
            }
            if (entry.startsWith('/'))
                throw ErrorPageException(text, errorStatus.code);
            sendErrorPage(errorStatus, errorPage(errorStatus, text, nullptr, false, pageText));
            return;
        }
        sendErrorPage(errorStatus,
                      errorPage(errorStatus, errorStatus.reason, detail, true, pageText));
    } catch (ZuSocketException&) {
        headersSent = true;
        failBody();
        if (!swallow)
            throw;
    }
}

// ---- static files -----------------------------------------------------------------------------

void HTTPIO::sendFile(const char* path, const char* mimeType, bool headOnly, const char* validator,
                      const HTTPRange& range)
{
    if (!sendFileIfPresent(path, mimeType, headOnly, validator, range))
        throw ZuFileNotFoundException(format("File not found: %s", path).c_str());
}

bool HTTPIO::sendFileIfPresent(const char* path, const char* mimeType, bool headOnly,
                               const char* validator, const HTTPRange& range)
{
    // A path too long for the system names no file: open fails, and it is answered as missing.
    if (path == nullptr || !os::isValidUtf8(path, std::strlen(path)))
        throw ZuException("Invalid unicode characters", -1);
    // Anything that is not a regular file is answered as missing. A small file comes from the
    // thread's cache without a system call, a large one from a descriptor the cache holds open.
    std::shared_ptr<const OpenFileCache::File> file = OpenFileCache::forThread().open(path);
    if (file == nullptr)
        return false;
    std::uint64_t size = file->info().size;
    std::int64_t modified = static_cast<std::int64_t>(file->info().modified.tv_sec);
    if (file->body() == nullptr) {
        // The file may have changed in place since it was opened: its size and time now.
        struct stat info;
        if (::fstat(file->descriptor(), &info) != 0)
            return false;
        size = static_cast<std::uint64_t>(info.st_size);
        modified = static_cast<std::int64_t>(info.st_mtime);
    }
    try {
        sendOpenFile(*file, path, mimeType, headOnly, validator, range, size, modified);
    } catch (ZuSocketException&) {
        failBody();
        logNotice(2, format("Cannot send file: %s, Connection closed by peer.", path).c_str());
    } catch (ZuFileException& e) {
        setKeepAlive(false);
        logNotice(-1, format("Cannot send file: %s, %s", path, e.getMessage()).c_str());
        if (headersSent)
            failBody();
        else
            sendError(HTTP_STATUS_INTERNAL_SERVER_ERROR, e.getMessage(), false);
    }
    return true;
}

void HTTPIO::sendOpenFile(const OpenFileCache::File& file, const char* path,
                          const char* mimeType, bool headOnly, const char* validator,
                          const HTTPRange& range, std::uint64_t size, std::int64_t modifiedTime)
{
    // A large file compressed on the fly would hold the loop: a worker sends it.
    if (output != nullptr && !outputFromWorker && !headOnly && size > LOOP_COMPRESS_LIMIT &&
        wouldCompress(mimeType, size))
        throw HandOffRequired();
    headRequest = headRequest || headOnly;
    // The text made when the file was opened, unless a large file changed since.
    char changedText[HTTP_DATE_LENGTH + 1];
    const char* lastModified = file.lastModified();
    if (modifiedTime != static_cast<std::int64_t>(file.info().modified.tv_sec)) {
        formatHTTPDate(modifiedTime, changedText);
        lastModified = changedText;
    }
    if (control != nullptr && control->isLogged(2))
        logNotice(2, format("Send file: %s, Size=%" PRIu64 ", MimeType=%s", path, size, mimeType)
                         .c_str());

    // The validator matches only as the exact Last-Modified text (RFC 9110 sections 13.1.3 and
    // 13.1.5).
    bool hasValidator = validator != nullptr && *validator != '\0';
    bool modified = !hasValidator || std::strcmp(lastModified, validator) != 0;
    if (!modified && !range.asked) {
        setStatus(HTTP_STATUS_NOT_MODIFIED);
        sendHeaders();
        return;
    }
    // A range whose If-Range validator no longer matches gets the whole file.
    bool useRange = range.asked && !(hasValidator && modified);
    std::uint64_t start = 0;
    std::uint64_t count = size;
    if (useRange && !range.resolve(size, start, count)) {
        setStatus(HTTP_STATUS_RANGE_NOT_SATISFIABLE);
        setHeader("Content-Range", format("bytes */%" PRIu64, size).c_str());
        setHeader("Content-Length", "0");
        sendHeaders();
        return;
    }
    bool withBody = !headOnly && count > 0;
    // A small body goes out with the header block: from the cached copy, else read first.
    std::string smallBody;
    const char* bodyData = nullptr;
    std::size_t bodyLength = 0;
    if (withBody && count <= FILE_BLOCK_SIZE) {
        if (const std::string* whole = file.body()) {
            bodyData = whole->data() + start;
            bodyLength = static_cast<std::size_t>(count);
        } else {
            smallBody.resize(static_cast<std::size_t>(count));
            smallBody.resize(readAt(file.descriptor(), smallBody.data(), smallBody.size(), start));
            bodyData = smallBody.data();
            bodyLength = smallBody.size();
        }
    }

    setHeader("Content-Type", mimeType);
    setHeader("Last-Modified", lastModified);
    if (useRange) {
        setStatus(HTTP_STATUS_PARTIAL_CONTENT);
        setHeader("Content-Range", format("bytes %" PRIu64 "-%" PRIu64 "/%" PRIu64, start,
                                          start + count - 1, size).c_str());
    } else {
        if (!deflating) {
            char length[24];
            *std::to_chars(length, length + sizeof length - 1, count).ptr = '\0';
            setHeader("Content-Length", length);
        }
        setHeader("Accept-Ranges", "bytes");
    }
    if (!withBody) {
        sendHeaders();
        return;
    }
    if (count <= FILE_BLOCK_SIZE) {
        Batch batch(*this);
        sendHeaders();
        write(bodyData, static_cast<ZuULong>(bodyLength), true, true);
        batch.commit();
        return;
    }
    sendFileBody(file.descriptor(), start, count);
}

void HTTPIO::sendFileBody(int fd, std::uint64_t start, std::uint64_t count)
{
    const std::string& block = buildHeaderBlock();
    if (output != nullptr && !deflating && !chunked && !hasNoBody()) {
        // The file itself is queued: the loop sends it as the client takes it (sendfile on a
        // plain socket), whoever answers.
        int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            throw ZuFileException(format("Cannot read %" PRIu64 " bytes from file.", count).c_str(),
                                  -4);
        emit(block.data(), block.size());
        output->writeFile(copy, start, count, outputFromWorker);
        bytesSent += count;
        bodyBytesIn += count;
        return;
    }
    // A plain-TCP body that is neither compressed nor chunked goes straight from the file to the
    // socket; the bytes on the wire are the same.
    if (socket != nullptr && !socket->isSSL() && !deflating && !chunked && !hasNoBody()) {
        CorkedSocket cork(socket->getHandle());
        emit(block.data(), block.size());
        if (!sendWithSendfile(fd, start, count))
            sendFileBlocks(fd, start, count);
        return;
    }
    Batch batch(*this);
    emit(block.data(), block.size());
    sendFileBlocks(fd, start, count);
    batch.commit();
}

void HTTPIO::sendFileBlocks(int fd, std::uint64_t start, std::uint64_t count)
{
    std::unique_ptr<char[]> data(new char[FILE_BLOCK_SIZE]);
    std::uint64_t offset = start;
    std::uint64_t remaining = count;
    while (remaining > 0) {
        std::size_t want = static_cast<std::size_t>(std::min(remaining, FILE_BLOCK_SIZE));
        std::size_t got = readAt(fd, data.get(), want, offset);
        // A block shorter than asked (the file shrank) is the last one.
        bool last = got < want || got == remaining;
        write(data.get(), static_cast<ZuULong>(got), last, true);
        if (last)
            break;
        offset += got;
        remaining -= got;
    }
}

// sendfile has no MSG_NOSIGNAL: a client that went away is reported as EPIPE because the process
// ignores SIGPIPE (ZuSocketUtils::startup).
namespace {
constexpr std::uint64_t SENDFILE_PIECE = 256 * 1024;
}

bool HTTPIO::sendWithSendfile(int fd, std::uint64_t start, std::uint64_t count)
{
    int out = socket->getHandle();
    off_t offset = static_cast<off_t>(start);
    std::uint64_t remaining = count;
    ZuSendPace pace = socket->makeSendPace();
    while (remaining > 0) {
        // Pieces short enough that a client reading below the minimum rate is seen in time
        // (one call blocks for as long as the client reads anything at all).
        std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, SENDFILE_PIECE));
        ssize_t sent = ::sendfile(out, fd, &offset, piece);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent < 0 && remaining == count && (errno == EINVAL || errno == ENOSYS))
            return false;  // this file cannot be sent that way: read and write it instead
        if (sent < 0 && errno == EIO)
            throw ZuFileException(format("Cannot read %zu bytes from file.", piece).c_str(), -4);
        if (sent < 0)
            throw ZuSocketException("Cannot write into socket.", ZuSocketIO::ERR_CREATE);
        if (sent == 0)
            break;  // the file shrank: finish() closes the connection
        remaining -= static_cast<std::uint64_t>(sent);
        bytesSent += static_cast<std::uint64_t>(sent);
        bodyBytesIn += static_cast<std::uint64_t>(sent);
        pace.add(static_cast<ZuULong>(sent));
    }
    return true;
}
