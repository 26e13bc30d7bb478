#pragma once
// HTTPIO: the response object of one request. It collects the status and the response headers,
// writes the status line and header block once, and codes the body onto the connection: buffered
// or direct, with a Content-Length, in chunked transfer coding (HTTP/1.1 peers only) or ending
// with the connection, and deflate-compressed when the client accepts it and the body is large.
// Static files, error pages and redirects are complete answers made here too. It also reads the
// request body for the script gateways.
//
// Framing rules (RFC 9112 section 6): a response to HEAD and every 1xx, 204 and 304 response has
// no body and no chunk terminator; a Content-Length (0 included) frames the body itself; a body of
// unknown length is chunked on a keep-alive HTTP/1.1 connection and otherwise ends when the
// connection closes. A body that fails midway closes the connection without a terminator, so a
// cut body never looks complete.
//
// Output goes to the socket, or (on an event loop and its workers) into the connection's
// OutputBuffer: then nothing ever waits for the client on the loop (a file body is queued for
// the loop to send), and an answer that could block there throws HandOffRequired before anything
// is sent. The request body then comes from a RequestBody read in advance.
//
// One response object per request, used only by one thread. It does not own the request, the
// socket, the output, the body, the control interface or the .htaccess engine.

#include "HTTPRange.h"
#include "OpenFileCache.h"
#include "ResponseHeaders.h"
#include "HTTPStatus.h"
#include "ZuHashtable.h"
#include "ZuString.h"
#include "ZuTypes.h"

#include <cstdint>
#include <memory>
#include <string>

class CorvaneControl;
class HTTPRequest;
class ModRewrite;
class OutputBuffer;
class RequestBody;
class UniversalSocket;
struct ConnectionInfo;

class HTTPIO {
public:
    // Applies the .htaccess Header directives of engine to the response before its header block
    // is written. The .htaccess engine installs it (setHeaderDirectiveHook); until then the
    // directives are not applied.
    using HeaderDirectiveHook = void (*)(ModRewrite* engine, HTTPIO* response,
                                         HTTPRequest* request);
    // Installs the process-wide hook (null removes it). Call before any worker starts.
    static void setHeaderDirectiveHook(HeaderDirectiveHook hook);

    // Response headers: upper-cased name to the whole header line(s), in insertion order. Several
    // lines of one name are joined by a single LF in the table and sent as separate lines.
    using HeaderTable = ResponseHeaders;

    // Empty tables and buffer; every flag, count and pointer 0; error documents enabled. Call
    // reset() before use. control may be null (nothing is logged).
    HTTPIO(CorvaneControl* control, UniversalSocket* socket);
    // Ends a deflate stream still open.
    ~HTTPIO();
    HTTPIO(const HTTPIO&) = delete;
    HTTPIO& operator=(const HTTPIO&) = delete;

    // The request being answered (decides HEAD and the peer's HTTP version; null = a GET from an
    // HTTP/1.1 peer) and the worker's .htaccess engine (may be null).
    void setRequest(HTTPRequest* request) { this->request = request; }
    HTTPRequest* getRequest() const { return request; }
    void setModRewrite(ModRewrite* engine) { modRewrite = engine; }
    // The socket given at construction (null on a worker, which never touches the connection).
    UniversalSocket* getSocket() const { return socket; }
    // Sends into output instead of the socket; fromWorker: the writer is a worker (it waits
    // while the output is full), else the connection's loop (nothing here may block: an answer
    // that would throws HandOffRequired).
    void setOutput(OutputBuffer* output, bool fromWorker);
    // That output; null when the answer goes to the socket.
    OutputBuffer* getOutput() const { return output; }
    // The loop goes on with this answer over several turns (a script's): its output is spooled
    // past the output's memory limit (OutputBuffer::writeSpooled).
    void setOutputSpooled() { outputSpooled = true; }
    // The request body read in advance (read() takes it from there).
    void setBody(RequestBody* body) { this->body = body; }
    // The connection's log prefix (overrides the socket's).
    void setConnectionInfo(const ConnectionInfo* info) { connectionInfo = info; }
    const ConnectionInfo* getConnectionInfo() const;
    // A descriptor that reports a hang-up (POLLHUP with POLLRDHUP asked for) once the client
    // went away: the connection's socket, or its output's client watch. -1 when none.
    int getClientWatch() const;
    // The address the client connected to (this server's side) as text, and whether it is a
    // loopback address: as set, else the socket's; false when neither is known.
    bool getLocalAddress(std::string& address, bool& loopback) const;
    void setLocalAddress(const std::string& address, bool loopback);

    // Status 200 "OK", connection state none, bytes sent 0, body buffer emptied.
    void reset();
    // Back to the state of a new response object (control and socket stay): every table empty,
    // every flag, count and pointer as the constructor sets it, a deflate stream ended. Buffers
    // of usual size are kept, so a response object used again for the next request allocates
    // little. A field added to this class must be reset here.
    void recycle();
    void setStatus(const HTTPStatus& status);
    // The status with the reason of lookupHTTPStatus.
    void setStatusCode(int code);
    int getStatus() const { return status.code; }
    const HTTPStatus& getHTTPStatus() const { return status; }
    // The status is 2xx.
    bool isSuccess() const { return status.code >= 200 && status.code <= 299; }

    // The content_encoding setting: exactly "deflate" allows compression, anything else rules it
    // out for this response.
    void setCompression(const char* setting);
    // The request's Accept-Encoding value: the client accepts deflate when its upper-cased form
    // holds "DEFLATE" and compression is allowed. Call after setCompression.
    void setAcceptEncoding(const char* acceptEncoding);
    // Keep-alive (connection state 2) or close (0).
    void setKeepAlive(bool keepAlive);
    bool isKeepAlive() const { return connectionState == KEEP_ALIVE; }

    // Header setters. Each runs the side effects of its header (Connection sets the connection
    // state; Content-Encoding and non-text Content-Types rule compression out; a Content-Length of
    // 32768 or more starts compression when the client accepts deflate, which removes it again).
    // A name or value holding CR or LF is refused with HTTPHeaderException 500 and nothing is
    // stored, so no request text can add a header line. After the header block was sent they only
    // change the table.
    //
    // A raw header line of script output: split at its first ":" (a line without ":" or without
    // a name is ignored); the line is stored unchanged under the upper-cased name; Set-Cookie
    // lines are collected, other names replace their entry.
    void addHeaderLine(const char* line);
    // Stores "name: value", replacing any entry of that name.
    void setHeader(const char* name, const char* value);
    // setHeader only when no entry of that name exists (otherwise nothing at all).
    void setHeaderIfEmpty(const char* name, const char* value);
    // Adds "name: value" as a further line of an existing entry, or as a new entry.
    void addHeader(const char* name, const char* value);
    // Appends value to every line of the entry (setHeader when there is none): ", value", or with
    // merge the line's comma-separated tokens without any equal to value, then value last.
    void appendHeader(const char* name, const char* value, bool merge);
    // Removes the entry of the name (upper-cased first).
    void unsetHeader(const char* name);
    // An entry exists under the upper-cased name (looked up unchanged).
    bool containsHeader(const char* upperName) const;
    const HeaderTable& getHeaders() const { return headers; }

    // ErrorDocument entries of the .htaccess engine: enters the document for code when the code
    // has none yet; true when it already had one (nothing changed).
    bool addErrorDocument(int code, const char* document);
    // True while an error document is being served (an entry was used in this response).
    bool isErrorDocumentDisabled() const { return !errorDocumentsEnabled; }

    // Writes the status line and header block (once; later calls do nothing). Applies the
    // .htaccess Header directives first, adds Date when missing, and decides the body framing.
    // Socket failures throw ZuSocketException.
    void sendHeaders();
    // Body writer: sends the headers first when needed. Buffered (direct false): gathered into a
    // 65535-byte buffer written when full. Direct: coded and written at once; last marks the final
    // piece of a compressed body. Nothing is written for a response without body. Throws
    // ZuSocketException (the connection then closes after the request) and ZuException
    // "Compression error." (id -1).
    void write(const void* data, ZuULong length, bool last, bool direct);
    // Writes out the body buffer.
    void flush();
    // Marks the body as failed midway (a producer broke off after the headers were sent): finish
    // then writes nothing more and the connection closes.
    void failBody();
    // A producer's answer is cut short or unusable (a script's): before the header block went
    // out, answers status with the error page of detail, without the header entries stored after
    // the first headerMark ones (getHeaders().size() taken before the producer set its own) and
    // any compression they started; after it, the body ends without its end (failBody), so the
    // client never takes it for whole. Socket failures are swallowed.
    void failAnswer(const HTTPStatus& status, const char* detail, ZuULong headerMark);
    // Ends the response: flushes the buffer, finishes a compressed body and writes the last chunk.
    // Without headers sent, nothing is written and the connection closes. Never throws.
    void finish();
    // Reads request-body bytes from the socket (or the body read in advance); the count read.
    // With a request set, at most the bytes of its Content-Length not read yet (0 once the body
    // is read), so a reader never takes the next request of the connection. The first read of a
    // request that expects it sends "HTTP/1.1 100 Continue" first. Socket failures throw; on an
    // event loop without a body read in advance it throws HandOffRequired.
    int read(void* buffer, ZuULong length);
    // The request waits for "100 Continue" before it sends its body (Expect: 100-continue). An
    // answer that goes out before the body was asked for closes the connection, since the body
    // may still come or never come (RFC 9110 section 10.1.1).
    void setExpectContinue(bool expect) { expectContinue = expect; }
    // Body bytes read through read().
    std::uint64_t getBodyBytesRead() const { return bodyBytesRead; }

    // Redirect: for a code 300-399 the status, a Location header with url and the headers
    // (no body); any other code answers with the error page of that code and url as detail.
    void redirect(const char* url, int code);
    // Answers with the error page of status (or with what an ErrorDocument entry for it asks:
    // a 302 to an http(s) URL; ErrorPageException for a local path; its text as the page's
    // heading). Every text shown is HTML-escaped. Nothing happens when the headers were sent.
    // A socket failure marks the headers sent and closes the connection; it is passed on unless
    // swallow is true.
    void sendError(const HTTPStatus& status, const char* detail, bool swallow);
    // Serves the regular file at path (UTF-8) with mimeType, honouring the validator (the
    // If-Modified-Since value, or If-Range when that is absent: equal to the Last-Modified text
    // means unchanged) and the byte range. headOnly sends the headers of the GET answer without
    // the body. Throws ZuFileNotFoundException "File not found: %s" when the path is missing, too
    // long for the system or not a regular file, and ZuException "Invalid unicode characters"
    // (id -1) for a path that is not valid UTF-8. Read failures before the headers are answered 500; a client that goes away
    // ends the operation quietly.
    void sendFile(const char* path, const char* mimeType, bool headOnly, const char* validator,
                  const HTTPRange& range);
    // sendFile, but a path that names no regular file returns false (nothing sent) instead of
    // throwing: the common 404 costs no exception.
    bool sendFileIfPresent(const char* path, const char* mimeType, bool headOnly,
                           const char* validator, const HTTPRange& range);

    // The request changes files (a WebDAV write): the threads' open-file caches are told so
    // before the header block goes out, so no answer to a later request serves the old file.
    void setChangesFiles(bool changes) { changesFiles = changes; }

    bool isHeaderSent() const { return headersSent; }
    // Body bytes written to the socket (after coding), for the access log.
    std::uint64_t getBytesSent() const { return bytesSent; }
    // The body is deflate-compressed.
    bool isDeflating() const { return deflating; }

    // zlib wrappers: a deflate stream at level 1 (zlib format; its 2-byte header is not sent).
    // startDeflate is true when the stream could be made; deflateData runs one deflate call
    // (finishing the stream when last, else a partial flush) and returns the bytes produced, or
    // -1 on a stream error; endDeflate releases the stream.
    bool startDeflate();
    int deflateData(const void* input, ZuULong inputLength, void* output, ZuULong outputSize,
                    bool last);
    void endDeflate();

private:
    enum ConnectionState { CONNECTION_NONE = 0, CONNECTION_CLOSE = 1, KEEP_ALIVE = 2 };
    struct DeflateState;
    // Gathers the socket output of one step (the header block and the first body piece) into
    // one write. Nested batches join the outermost one. Output left when a step fails is dropped
    // and the body counts as failed, so the connection closes.
    class Batch {
    public:
        explicit Batch(HTTPIO& io) : io(io), outer(io.batching) { io.batching = true; }
        ~Batch()
        {
            if (done || outer)
                return;
            io.batching = false;
            if (!io.pending.empty()) {
                io.pending.clear();
                io.bodyFailed = true;
            }
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

        void commit()
        {
            done = true;
            if (outer)
                return;
            io.batching = false;
            io.flushPending();
        }

    private:
        HTTPIO& io;
        bool outer;
        bool done = false;
    };

    static void checkHeaderText(const char* text);
    void dropHeadersAfter(ZuULong count);
    void storeHeader(const char* key, const char* name, const char* value, bool addLine);
    void sideEffects(const char* upperName, const char* value);
    bool hasNoBody() const;
    // A body of length bytes with that Content-Type would be compressed.
    bool wouldCompress(const char* mimeType, std::uint64_t length) const;
    bool peerSpeaksHTTP11() const;
    void decideFraming();
    const std::string& buildHeaderBlock();
    void emit(const void* data, std::size_t length);
    void flushPending();
    void writeDirect(const void* data, std::size_t length, bool last);
    void emitBody(const void* data, std::size_t length);
    void compressAndEmit(const void* data, std::size_t length, bool last);
    void sendErrorPage(const HTTPStatus& status, const std::string& body);
    void sendOpenFile(const OpenFileCache::File& file, const char* path, const char* mimeType, bool headOnly,
                      const char* validator, const HTTPRange& range, std::uint64_t size,
                      std::int64_t modifiedTime);
    void sendFileBody(int fd, std::uint64_t start, std::uint64_t count);
    void sendFileBlocks(int fd, std::uint64_t start, std::uint64_t count);
    bool sendWithSendfile(int fd, std::uint64_t start, std::uint64_t count);
    void logNotice(int level, const char* text);

    ModRewrite* modRewrite;
    HTTPRequest* request;
    UniversalSocket* socket;
    OutputBuffer* output;
    bool outputFromWorker;
    bool outputSpooled = false;
    RequestBody* body;
    const ConnectionInfo* connectionInfo;
    std::string localAddress;     // set by the connection's owner ("" when not)
    bool localLoopback;
    HeaderTable headers;
    HTTPStatus status;
    bool headersSent;
    bool compressionOff;
    CorvaneControl* control;
    int acceptsDeflate;
    int compressionAllowed;
    std::int64_t contentLength;  // the last Content-Length set; -1 when none
    ZuString buffer;
    ConnectionState connectionState;
    bool errorDocumentsEnabled;
    ZuHashtable<int, ZuString, int, const ZuString&> errorDocuments;
    bool deflating;
    std::uint64_t bytesSent;
    bool chunked;
    std::unique_ptr<DeflateState> deflateState;
    std::uint64_t compressedBytes;
    std::uint64_t bodyBytesIn;   // body bytes handed to the coder (before compression)
    bool bodyFailed;
    bool headRequest;            // sendFile was asked for the headers only (HEAD)
    bool batching;
    std::string pending;         // output gathered while batching
    std::string headerBlock;     // the header block as built, kept for the next response
    std::string pageText;        // the error page as built, kept for the next response
    bool expectContinue;         // the client waits for "100 Continue" before its body
    bool continueSent;
    std::uint64_t bodyBytesRead;
    bool changesFiles = false;
};
