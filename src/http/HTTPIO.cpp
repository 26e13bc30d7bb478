#include "HTTPIO.h"

#include "HTTPHeaderException.h"
#include "HTTPRequest.h"
#include "HandOffRequired.h"
#include "OutputBuffer.h"
#include "RequestBody.h"
#include "URIHelpers.h"
#include "UniversalSocket.h"
#include "ZuException.h"
#include "runtime/CorvaneControl.h"
#include "runtime/ProductInfo.h"

#include "OsNetwork.h"

#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <vector>

namespace {

// Body output is gathered up to this size so that scripts writing small pieces make large
// socket writes and large chunks.
constexpr std::size_t BODY_BUFFER_SIZE = 65535;
// Output area of one deflate call.
constexpr std::size_t DEFLATE_OUTPUT_SIZE = 131070;
// A response of this announced length or more is compressed when the client accepts deflate.
constexpr std::int64_t COMPRESSION_THRESHOLD = 32768;
// Output gathered while batching (headers with the first body piece) before it is written anyway.
constexpr std::size_t BATCH_LIMIT = 256 * 1024;
// A piece of this size or more that the connection's loop writes into its output buffer goes
// there at once, behind what the batch gathered: the buffer joins the two before anything is
// sent, so gathering the piece first would only copy it once more.
constexpr std::size_t DIRECT_PIECE = 16 * 1024;

HTTPIO::HeaderDirectiveHook headerDirectiveHook = nullptr;

// Room for a usual header block, so it is built without growing.
constexpr std::size_t HEADER_BLOCK_RESERVE = 512;
// Fixed lines of the header block, as they go out.
constexpr char SERVER_LINE[] = "Server: Corvane with PHP 5.4.3 V2.0 (PHPBuildIn) (SSL) (FTP) "
                               "(.htaccess) (DNS)\r\n";
static_assert(std::string_view(SERVER_LINE).substr(8, sizeof SERVER_LINE - 11) ==
                  std::string_view(PRODUCT_BANNER) &&
              std::string_view(SERVER_LINE).substr(0, 8) == "Server: ");
constexpr char DATE_LINE_START[] = "Date: ";
constexpr char CONTENT_ENCODING_LINE[] = "Content-Encoding: deflate\r\n";
constexpr char CONNECTION_CLOSE_LINE[] = "Connection: close\r\n";

// "HTTP/1.1 <code> <reason>\r\n" appended to block.
void appendStatusLine(std::string& block, const HTTPStatus& status)
{
    char code[16];
    auto [end, failed] = std::to_chars(code, code + sizeof code, status.code);
    (void)failed;  // an int always fits
    block.append("HTTP/1.1 ", 9);
    block.append(code, static_cast<std::size_t>(end - code));
    block.push_back(' ');
    block.append(status.reason != nullptr ? status.reason : "");
    block.append("\r\n", 2);
}

// The interim answer to "Expect: 100-continue" (RFC 9110 section 15.2.1).
const char CONTINUE_LINE[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The upper-cased form of a header name (ASCII letters), on the stack for every usual name.
class UpperName {
public:
    explicit UpperName(const char* name)
    {
        std::size_t n = std::strlen(name);
        if (n >= sizeof small) {
            large = name;
            large.toUpperCase();
            text = large;
            return;
        }
        for (std::size_t i = 0; i < n; ++i) {
            char c = name[i];
            small[i] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        }
        small[n] = '\0';
        text = small;
    }
    UpperName(const UpperName&) = delete;
    UpperName& operator=(const UpperName&) = delete;

    operator const char*() const { return text; }

private:
    char small[64];
    ZuString large;
    const char* text;
};

// Appends "name: value" to line.
void appendHeaderLine(ZuString& line, const char* name, const char* value)
{
    line.append(name, static_cast<ZuULong>(std::strlen(name)));
    line.append(": ", 2);
    line.append(value, static_cast<ZuULong>(std::strlen(value)));
}

// Buffers up to this size stay with a response object used again (a thread keeps one).
constexpr std::size_t KEPT_CAPACITY = 64 * 1024;

void keepUsualCapacity(std::string& text)
{
    if (text.capacity() > KEPT_CAPACITY)
        std::string().swap(text);
    else
        text.clear();
}

void keepUsualCapacity(ZuString& text)
{
    if (text.getBufLength() > KEPT_CAPACITY)
        text.clear();
    else
        text.truncate(0);
}

ZuString upperCase(const char* text)
{
    ZuString s(text);
    s.toUpperCase();
    return s;
}

// Splits a header line at its first ":" into trimmed name and value; false without ":".
bool splitHeaderLine(const std::string& line, std::string& name, std::string& value)
{
    std::size_t colon = line.find(':');
    if (colon == std::string::npos)
        return false;
    name = trimmedBlanks(line.substr(0, colon));
    value = trimmedBlanks(line.substr(colon + 1));
    return true;
}

std::vector<std::string> splitAt(const std::string& text, char separator)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        std::size_t length = at == std::string::npos ? std::string::npos : at - start;
        pieces.push_back(text.substr(start, length));
        if (at == std::string::npos)
            return pieces;
        start = at + 1;
    }
}

}  // namespace

struct HTTPIO::DeflateState {
    z_stream stream{};
    bool finished = false;
    int headerBytesToDrop = 2;  // the zlib header is not sent
    unsigned char output[DEFLATE_OUTPUT_SIZE];
};

void HTTPIO::setHeaderDirectiveHook(HeaderDirectiveHook hook)
{
    headerDirectiveHook = hook;
}

HTTPIO::HTTPIO(CorvaneControl* control, UniversalSocket* socket) : socket(socket), control(control)
{
    // A new response object is in the state recycle() leaves, so the two cannot drift apart.
    recycle();
}

HTTPIO::~HTTPIO()
{
    endDeflate();
}

void HTTPIO::setOutput(OutputBuffer* newOutput, bool fromWorker)
{
    output = newOutput;
    outputFromWorker = fromWorker;
    outputSpooled = false;
}

const ConnectionInfo* HTTPIO::getConnectionInfo() const
{
    if (connectionInfo != nullptr)
        return connectionInfo;
    return socket != nullptr ? &socket->getConnectionInfo() : nullptr;
}

int HTTPIO::getClientWatch() const
{
    if (output != nullptr)
        return output->clientWatch();
    return socket != nullptr ? static_cast<int>(socket->getHandle()) : -1;
}

bool HTTPIO::getLocalAddress(std::string& address, bool& loopback) const
{
    if (!localAddress.empty()) {
        address = localAddress;
        loopback = localLoopback;
        return true;
    }
    return socket != nullptr && os::localAddressOf(static_cast<int>(socket->getHandle()), address,
                                                   loopback);
}

void HTTPIO::setLocalAddress(const std::string& address, bool loopback)
{
    localAddress = address;
    localLoopback = loopback;
}

void HTTPIO::recycle()
{
    endDeflate();
    modRewrite = nullptr;
    request = nullptr;
    output = nullptr;
    outputFromWorker = false;
    body = nullptr;
    connectionInfo = nullptr;
    localAddress.clear();
    localLoopback = false;
    headers.clear();
    status = HTTPStatus();
    headersSent = false;
    compressionOff = false;
    acceptsDeflate = 0;
    compressionAllowed = 0;
    contentLength = -1;
    keepUsualCapacity(buffer);
    connectionState = CONNECTION_NONE;
    errorDocumentsEnabled = true;
    errorDocuments.removeAll();
    deflating = false;
    bytesSent = 0;
    chunked = false;
    compressedBytes = 0;
    bodyBytesIn = 0;
    bodyFailed = false;
    headRequest = false;
    batching = false;
    keepUsualCapacity(pending);
    keepUsualCapacity(headerBlock);
    keepUsualCapacity(pageText);
    expectContinue = false;
    continueSent = false;
    bodyBytesRead = 0;
    changesFiles = false;
}

void HTTPIO::reset()
{
    status = HTTP_STATUS_OK;
    connectionState = CONNECTION_NONE;
    bytesSent = 0;
    buffer.clear();
}

void HTTPIO::setStatus(const HTTPStatus& newStatus)
{
    status = newStatus;
}

void HTTPIO::setStatusCode(int code)
{
    lookupHTTPStatus(code, status);
}

void HTTPIO::setCompression(const char* setting)
{
    if (setting != nullptr && std::strcmp(setting, "deflate") == 0) {
        compressionAllowed |= 1;
        compressionOff = false;
    } else {
        compressionOff = true;
    }
}

void HTTPIO::setAcceptEncoding(const char* acceptEncoding)
{
    if (acceptEncoding == nullptr || (compressionAllowed & 1) == 0)
        return;
    if (strcasestr(acceptEncoding, "DEFLATE") != nullptr)
        acceptsDeflate |= 1;
}

void HTTPIO::setKeepAlive(bool keepAlive)
{
    connectionState = keepAlive ? KEEP_ALIVE : CONNECTION_NONE;
    // A closing answer must not also announce keep-alive.
    if (!keepAlive && !headersSent) {
        headers.remove("CONNECTION");
        headers.remove("KEEP-ALIVE");
    }
}

// ---- header table -----------------------------------------------------------------------------

void HTTPIO::checkHeaderText(const char* text)
{
    if (std::strpbrk(text, "\r\n") != nullptr)
        throw HTTPHeaderException("Response header with CR or LF refused.",
                                  HTTP_STATUS_INTERNAL_SERVER_ERROR);
}

void HTTPIO::storeHeader(const char* key, const char* name, const char* value, bool addLine)
{
    checkHeaderText(name);
    checkHeaderText(value);
    // The entry's buffer is filled in place: a table used again allocates nothing here.
    bool existed = headers.containsKey(key);
    bool joined = addLine && existed;
    ZuString& line = headers.lineOf(key);
    auto inLine = [&line](const char* text) {
        return text >= static_cast<const char*>(line) &&
               text < static_cast<const char*>(line) + line.getBufLength();
    };
    if (inLine(name) || inLine(value)) {
        // A text taken from this very entry is read before the entry changes.
        ZuString copy(joined ? line : ZuString());
        if (joined)
            copy.append('\n');
        appendHeaderLine(copy, name, value);
        line = std::move(copy);
        return;
    }
    // Room for the whole line first, so a failed allocation leaves no part of a line (an empty
    // entry would end the header block early).
    ZuULong needed = (joined ? line.length() + 1 : 0) +
                     static_cast<ZuULong>(std::strlen(name) + 2 + std::strlen(value));
    if (line.getBufLength() < needed + 1) {
        try {
            line.resize(needed);
        } catch (...) {
            if (!existed)
                headers.remove(key);
            throw;
        }
    }
    if (joined)
        line.append('\n');
    else
        line.truncate(0);
    appendHeaderLine(line, name, value);
}

// The value is compared without regard to case, as the upper-cased forms of the rules.
void HTTPIO::sideEffects(const char* upperName, const char* value)
{
    if (std::strcmp(upperName, "CONNECTION") == 0) {
        connectionState = strcasecmp(value, "KEEP-ALIVE") == 0 ? KEEP_ALIVE : CONNECTION_CLOSE;
        return;
    }
    if (headersSent)
        return;  // the framing is fixed once the header block is out
    if (!compressionOff) {
        bool notText = std::strcmp(upperName, "CONTENT-TYPE") == 0 &&
                       strcasestr(value, "TEXT/") == nullptr &&
                       strcasestr(value, "MULTIPART/") == nullptr &&
                       strcasestr(value, "APPLICATION/") == nullptr;
        if (std::strcmp(upperName, "CONTENT-ENCODING") == 0 || notText) {
            if (deflating) {
                endDeflate();
                deflating = false;
            }
            compressionOff = true;
        }
    }
    if (std::strcmp(upperName, "CONTENT-LENGTH") != 0)
        return;
    const char* digits = value;
    if (*digits < '0' || *digits > '9') {
        contentLength = -1;
        return;
    }
    contentLength = 0;
    for (; *digits >= '0' && *digits <= '9' && contentLength < (INT64_MAX - 9) / 10; ++digits)
        contentLength = contentLength * 10 + (*digits - '0');
    if (!compressionOff && (acceptsDeflate & 1) != 0 && (compressionAllowed & 1) != 0
        && contentLength >= COMPRESSION_THRESHOLD) {
        headers.remove("CONTENT-LENGTH");
        contentLength = -1;
        if (!deflating)
            deflating = startDeflate();
        if (deflating && peerSpeaksHTTP11())
            chunked = true;
    }
}

bool HTTPIO::wouldCompress(const char* mimeType, std::uint64_t length) const
{
    if (compressionOff || (acceptsDeflate & 1) == 0 || (compressionAllowed & 1) == 0 ||
        length < static_cast<std::uint64_t>(COMPRESSION_THRESHOLD))
        return false;
    // The same rule as the Content-Type side effect.
    ZuString type = upperCase(mimeType != nullptr ? mimeType : "");
    return type.indexOf("TEXT/") >= 0 || type.indexOf("MULTIPART/") >= 0 ||
           type.indexOf("APPLICATION/") >= 0;
}

void HTTPIO::addHeaderLine(const char* rawLine)
{
    std::string line(rawLine);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.pop_back();
    checkHeaderText(line.c_str());
    std::string name;
    std::string value;
    if (!splitHeaderLine(line, name, value) || name.empty())
        return;
    ZuString key = upperCase(name.c_str());
    // Several cookies reach the client as separate Set-Cookie lines (RFC 6265 section 3).
    if (key.equals("SET-COOKIE") && headers.containsKey(key)) {
        ZuString joined(headers.get(key));
        joined += "\n";
        joined += line.c_str();
        headers.put(key, std::move(joined));
    } else {
        headers.put(key, ZuString(line.c_str()));
    }
    sideEffects(key, value.c_str());
}

void HTTPIO::setHeader(const char* name, const char* value)
{
    UpperName key(name);
    storeHeader(key, name, value, false);
    sideEffects(key, value);
}

void HTTPIO::setHeaderIfEmpty(const char* name, const char* value)
{
    UpperName key(name);
    if (headers.containsKey(key))
        return;
    storeHeader(key, name, value, false);
    sideEffects(key, value);
}

void HTTPIO::addHeader(const char* name, const char* value)
{
    UpperName key(name);
    storeHeader(key, name, value, true);
    sideEffects(key, value);
}

void HTTPIO::appendHeader(const char* name, const char* value, bool merge)
{
    checkHeaderText(name);
    checkHeaderText(value);
    UpperName key(name);
    if (!headers.containsKey(key)) {
        setHeader(name, value);
        return;
    }
    std::string rebuilt;
    for (const std::string& line : splitAt(static_cast<const char*>(headers.get(key)), '\n')) {
        std::string lineName;
        std::string lineValue;
        if (!splitHeaderLine(line, lineName, lineValue))
            lineName = trimmedBlanks(line);
        if (!merge) {
            lineValue += ", ";
            lineValue += value;
        } else {
            std::string kept;
            for (const std::string& token : splitAt(lineValue, ',')) {
                std::string t = trimmedBlanks(token);
                if (t.empty() || t == value)
                    continue;
                kept += kept.empty() ? t : ", " + t;
            }
            lineValue = kept.empty() ? std::string(value) : kept + ", " + value;
        }
        if (!rebuilt.empty())
            rebuilt += "\n";
        rebuilt += lineName + ": " + lineValue;
        sideEffects(key, lineValue.c_str());
    }
    headers.put(key, ZuString(rebuilt.c_str()));
}

void HTTPIO::unsetHeader(const char* name)
{
    ZuString key = upperCase(name);
    headers.remove(key);
    if (key.equals("CONTENT-LENGTH") && !headersSent)
        contentLength = -1;
}

void HTTPIO::dropHeadersAfter(ZuULong count)
{
    std::vector<std::string> later;
    ZuULong at = 0;
    while (headers.hasMoreElements()) {
        if (at++ >= count)
            later.emplace_back(headers.getCurrentKey());
    }
    for (const std::string& key : later)
        unsetHeader(key.c_str());
    if (deflating && !headersSent) {
        endDeflate();
        deflating = false;
        chunked = false;
    }
}

bool HTTPIO::containsHeader(const char* upperName) const
{
    return headers.containsKey(upperName);
}

bool HTTPIO::addErrorDocument(int code, const char* document)
{
    if (errorDocuments.containsKey(code))
        return true;
    errorDocuments.put(code, ZuString(document));
    return false;
}

// ---- header block -----------------------------------------------------------------------------

bool HTTPIO::hasNoBody() const
{
    // RFC 9110 sections 9.3.2, 15.2, 15.3.5 and 15.4.5.
    if (headRequest || (request != nullptr && request->method.equals("HEAD")))
        return true;
    return (status.code >= 100 && status.code <= 199) || status.code == 204 || status.code == 304;
}

bool HTTPIO::peerSpeaksHTTP11() const
{
    // Chunked coding is HTTP/1.1's (RFC 9112 section 7); an HTTP/1.0 peer would take the chunk
    // heads for body bytes.
    return request == nullptr || request->version > 1.05f;
}

void HTTPIO::decideFraming()
{
    bool bodilessStatus =
        (status.code >= 100 && status.code <= 199) || status.code == 204 || status.code == 304;
    if (bodilessStatus) {
        // RFC 9110 section 8.6: no Content-Length in a 1xx or 204 answer; in a 304 it would
        // have to be the length of the 200 answer, which a producer that set one does not know.
        chunked = false;
        headers.remove("CONTENT-LENGTH");
        contentLength = -1;
    } else if (!chunked && contentLength < 0) {
        if (peerSpeaksHTTP11()) {
            // Chunked also when the connection closes after the answer: only the last chunk
            // tells a client that the body is whole, so an answer its producer breaks off
            // (a script that dies, a responder that goes away) is never taken for complete.
            chunked = true;
        } else if (connectionState == KEEP_ALIVE) {
            // A body of unknown length to an HTTP/1.0 peer ends with the connection.
            setKeepAlive(false);
        }
    }
    if (chunked)
        appendHeader("Transfer-Encoding", "chunked", true);
}

const std::string& HTTPIO::buildHeaderBlock()
{
    if (expectContinue && !continueSent)
        setKeepAlive(false);
    if (changesFiles)
        OpenFileCache::noteChange();
    if (modRewrite != nullptr && headerDirectiveHook != nullptr)
        headerDirectiveHook(modRewrite, this, request);
    // Every response carries a Date (RFC 9110 section 6.6.1): the answer's own, else now's.
    bool ownDate = headers.containsKey("DATE");
    decideFraming();
    if (deflating)
        appendHeader("Vary", "Accept-Encoding", true);

    // One buffer, kept by the response object; fixed lines are copied as ready bytes.
    std::string& block = headerBlock;
    block.clear();
    block.reserve(HEADER_BLOCK_RESERVE);
    appendStatusLine(block, status);
    block.append(SERVER_LINE, sizeof SERVER_LINE - 1);
    if (!ownDate) {
        block.append(DATE_LINE_START, sizeof DATE_LINE_START - 1);
        block.append(currentHTTPDate(), HTTP_DATE_LENGTH);
        block.append("\r\n", 2);
    }
    while (headers.hasMoreElements()) {
        // Lines of one entry are joined by LF in the table; each goes out as a line of its own.
        const ZuString& entry = headers.getCurrentValue();
        std::string_view lines(static_cast<const char*>(entry), entry.length());
        for (std::size_t at = 0;;) {
            std::size_t end = lines.find('\n', at);
            block.append(lines.substr(at, end == std::string_view::npos ? end : end - at));
            block.append("\r\n", 2);
            if (end == std::string_view::npos)
                break;
            at = end + 1;
        }
    }
    if (deflating)
        block.append(CONTENT_ENCODING_LINE, sizeof CONTENT_ENCODING_LINE - 1);
    if (connectionState == CONNECTION_NONE)
        block.append(CONNECTION_CLOSE_LINE, sizeof CONNECTION_CLOSE_LINE - 1);
    if (control != nullptr && control->isLogged(3))
        control->log(block.c_str(), 3, nullptr);
    block.append("\r\n", 2);
    headersSent = true;
    return block;
}

void HTTPIO::sendHeaders()
{
    if (headersSent)
        return;
    const std::string& block = buildHeaderBlock();
    emit(block.data(), block.size());
}

// ---- output -----------------------------------------------------------------------------------

void HTTPIO::emit(const void* data, std::size_t length)
{
    if (batching) {
        bool direct = output != nullptr && !outputFromWorker && length >= DIRECT_PIECE;
        if (!direct && pending.size() + length <= BATCH_LIMIT) {
            pending.append(static_cast<const char*>(data), length);
            return;
        }
        flushPending();
    }
    if (length == 0)
        return;
    if (socket == nullptr && output == nullptr)
        throw ZuSocketException("Cannot write into socket.", ZuSocketIO::ERR_CREATE);
    try {
        if (output != nullptr && outputSpooled)
            output->writeSpooled(data, length);
        else if (output != nullptr)
            output->write(data, length, outputFromWorker);
        else
            socket->write(data, static_cast<ZuULong>(length));
    } catch (ZuSocketException&) {
        bodyFailed = true;
        connectionState = CONNECTION_NONE;
        throw;
    } catch (ZuFileException& e) {
        // The answer could not be spooled (a full disk): its connection ends, which is logged
        // here; the writer sees it as any failed connection.
        bodyFailed = true;
        connectionState = CONNECTION_NONE;
        logNotice(-1, e.toString());
        throw ZuSocketException("Cannot write into socket.", ZuSocketIO::ERR_CREATE);
    }
}

void HTTPIO::flushPending()
{
    if (pending.empty())
        return;
    // The gathered bytes go out from their buffer, which stays for the next batch.
    struct Restore {
        HTTPIO& io;
        bool wasBatching;
        ~Restore()
        {
            io.pending.clear();
            io.batching = wasBatching;
        }
    } restore{*this, batching};
    batching = false;
    emit(pending.data(), pending.size());
}

void HTTPIO::emitBody(const void* data, std::size_t length)
{
    if (length == 0)
        return;  // an empty chunk would end a chunked body
    if (chunked) {
        char head[32];
        int headLength = std::snprintf(head, sizeof head, "%zX\r\n", length);
        if (batching) {
            // The pieces are gathered into one write anyway.
            emit(head, static_cast<std::size_t>(headLength));
            emit(data, length);
            emit("\r\n", 2);
        } else if (length <= BODY_BUFFER_SIZE * 2) {
            std::string piece(head, static_cast<std::size_t>(headLength));
            piece.append(static_cast<const char*>(data), length);
            piece += "\r\n";
            emit(piece.data(), piece.size());
        } else {
            emit(head, static_cast<std::size_t>(headLength));
            emit(data, length);
            emit("\r\n", 2);
        }
    } else {
        emit(data, length);
    }
    bytesSent += length;
}

void HTTPIO::compressAndEmit(const void* data, std::size_t length, bool last)
{
    DeflateState& d = *deflateState;
    if (d.finished)
        return;
    const unsigned char* in = static_cast<const unsigned char*>(data);
    std::size_t remaining = length;
    do {
        int produced = deflateData(in, static_cast<ZuULong>(remaining), d.output,
                                   static_cast<ZuULong>(DEFLATE_OUTPUT_SIZE), last);
        if (produced < 0)
            throw ZuException("Compression error.", -1);
        in = d.stream.next_in;
        remaining = d.stream.avail_in;
        const unsigned char* out = d.output;
        std::size_t n = static_cast<std::size_t>(produced);
        std::size_t drop = std::min<std::size_t>(n, static_cast<std::size_t>(d.headerBytesToDrop));
        d.headerBytesToDrop -= static_cast<int>(drop);
        emitBody(out + drop, n - drop);
        compressedBytes += n - drop;
    } while (d.stream.avail_out == 0 || remaining > 0 || (last && !d.finished));
}

void HTTPIO::writeDirect(const void* data, std::size_t length, bool last)
{
    bodyBytesIn += length;
    if (deflating && deflateState != nullptr)
        compressAndEmit(data, length, last);
    else
        emitBody(data, length);
}

void HTTPIO::write(const void* data, ZuULong length, bool last, bool direct)
{
    if (bodyFailed)
        return;
    Batch batch(*this);
    if (!headersSent)
        sendHeaders();
    if (hasNoBody() || length == 0) {
        batch.commit();
        return;
    }
    if (!direct) {
        buffer.append(static_cast<const char*>(data), length);
        if (buffer.length() >= BODY_BUFFER_SIZE) {
            ZuString full;
            full = buffer;
            buffer.clear();
            writeDirect(full, full.length(), false);
        }
    } else {
        // Buffered output goes first, so mixed writers keep their order.
        if (buffer.length() > 0) {
            ZuString gathered;
            gathered = buffer;
            buffer.clear();
            writeDirect(gathered, gathered.length(), false);
        }
        writeDirect(data, length, last);
    }
    batch.commit();
}

void HTTPIO::flush()
{
    if (buffer.length() == 0 || bodyFailed)
        return;
    if (!headersSent)
        sendHeaders();
    ZuString gathered;
    gathered = buffer;
    buffer.clear();
    if (!hasNoBody())
        writeDirect(gathered, gathered.length(), false);
}

void HTTPIO::failBody()
{
    bodyFailed = true;
    connectionState = CONNECTION_NONE;
}

void HTTPIO::failAnswer(const HTTPStatus& errorStatus, const char* detail, ZuULong headerMark)
{
    if (headersSent) {
        failBody();
        return;
    }
    dropHeadersAfter(headerMark);
    sendError(errorStatus, detail, true);
}

void HTTPIO::finish()
{
    try {
        if (!headersSent) {
            connectionState = CONNECTION_NONE;
        } else if (!bodyFailed) {
            // The rest of the body and its end (the last chunk) go out in one write: a
            // terminator sent alone would wait for the client's delayed acknowledgement.
            Batch batch(*this);
            flush();
            if (!hasNoBody()) {
                // A compressed body always ends with a finished deflate stream.
                if (deflating && deflateState != nullptr && !deflateState->finished)
                    compressAndEmit(nullptr, 0, true);
                if (chunked)
                    emit("0\r\n\r\n", 5);
                // A body shorter than its Content-Length cannot be told from a cut one: the
                // connection closes so the client sees the end.
                if (!deflating && contentLength >= 0
                    && bodyBytesIn < static_cast<std::uint64_t>(contentLength))
                    connectionState = CONNECTION_NONE;
            }
            batch.commit();
        }
    } catch (...) {
        bodyFailed = true;
    }
    if (bodyFailed)
        connectionState = CONNECTION_NONE;
    chunked = false;
    if (deflating) {
        endDeflate();
        deflating = false;
    }
}

int HTTPIO::read(void* target, ZuULong length)
{
    if (body == nullptr && output != nullptr && !outputFromWorker)
        throw HandOffRequired();  // the loop never waits for a body: a worker reads it
    if (socket == nullptr && body == nullptr)
        return 0;
    if (request != nullptr) {
        std::uint64_t left = request->contentLength > 0
                                 ? static_cast<std::uint64_t>(request->contentLength) - bodyBytesRead
                                 : 0;
        if (left == 0)
            return 0;
        length = static_cast<ZuULong>(std::min<std::uint64_t>(length, left));
    }
    if (body != nullptr) {
        int taken = static_cast<int>(
            body->read(target, static_cast<std::size_t>(std::min<ZuULong>(length, 1 << 30))));
        bodyBytesRead += static_cast<std::uint64_t>(taken);
        return taken;
    }
    if (expectContinue && !continueSent && !headersSent) {
        continueSent = true;
        emit(CONTINUE_LINE, sizeof CONTINUE_LINE - 1);
    }
    int n = socket->read(target, length, false);
    if (n > 0)
        bodyBytesRead += static_cast<std::uint64_t>(n);
    return n;
}

// ---- zlib -------------------------------------------------------------------------------------

bool HTTPIO::startDeflate()
{
    endDeflate();
    compressedBytes = 0;
    auto state = std::make_unique<DeflateState>();
    state->stream.zalloc = Z_NULL;
    state->stream.zfree = Z_NULL;
    state->stream.opaque = Z_NULL;
    if (deflateInit(&state->stream, 1) != Z_OK)
        return false;
    deflateState = std::move(state);
    return true;
}

int HTTPIO::deflateData(const void* input, ZuULong inputLength, void* output, ZuULong outputSize,
                        bool last)
{
    if (deflateState == nullptr)
        return -1;
    z_stream& s = deflateState->stream;
    s.next_in = const_cast<Bytef*>(static_cast<const Bytef*>(input));
    s.avail_in = inputLength;
    s.next_out = static_cast<Bytef*>(output);
    s.avail_out = outputSize;
    int rc = deflate(&s, last ? Z_FINISH : Z_PARTIAL_FLUSH);
    if (rc == Z_STREAM_ERROR)
        return -1;
    if (rc == Z_STREAM_END)
        deflateState->finished = true;
    return static_cast<int>(outputSize - s.avail_out);
}

void HTTPIO::endDeflate()
{
    if (deflateState == nullptr)
        return;
    deflateEnd(&deflateState->stream);
    deflateState.reset();
}
