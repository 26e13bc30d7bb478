#include "FCGIClient.h"

#include "CGIVars.h"
#include "FCGIAnswerSink.h"
#include "FCGIRecord.h"
#include "FCGIResponse.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "runtime/CorvaneControl.h"

#include "ZuException.h"
#include "ZuSocketUtils.h"
#include "ZuSystem.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

// Attempts at a socket path that does not answer, one second apart.
constexpr int LOCAL_ATTEMPTS = 5;
constexpr ZuULong LOCAL_PAUSE_MS = 1000;
// Tries at a pool slot whose process ended between two requests (PHP's own request limit).
constexpr int POOL_TRIES = 3;

[[noreturn]] void localFailed(const char* path, int error)
{
    throw ZuException(ZuFormattedString("FCGI connection via NamedPipe failed: %s (ErrCode %u)",
                                        path, static_cast<unsigned>(error)),
                      -1);
}


// Bytes can be read from fd without waiting.
bool readable(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

}  // namespace

FCGIClient::~FCGIClient()
{
    close();
    if (lent != nullptr)
        lender->release(lent, false);
}

FCGIClient::Address FCGIClient::parseAddress(const char* text)
{
    Address address;
    ZuString value(text);
    value.trim();
    const char* s = value;
    const char* colon = std::strchr(s, ':');
    if (s[0] == '/' || colon == nullptr) {
        address.local = true;
        address.path = value;
        return address;
    }
    if (s[0] == '[') {
        const char* close = std::strchr(s, ']');
        if (close != nullptr && close[1] == ':') {
            address.host.assign(s + 1, static_cast<ZuULong>(close - s - 1));
            address.port = close + 2;
            address.port.trim();
            return address;
        }
    }
    address.host.assign(s, static_cast<ZuULong>(colon - s));
    address.host.trim();
    address.port = colon + 1;
    address.port.trim();
    return address;
}

std::string FCGIClient::Address::toString() const
{
    if (local)
        return static_cast<const char*>(path);
    std::string text(host);
    if (text.find(':') != std::string::npos)
        text = "[" + text + "]";
    return text + ":" + static_cast<const char*>(port);
}

void FCGIClient::execute(const char* gateway, HTTPRequest& request, FCGIProcessPool& pool)
{
    HTTPIO& response = *request.httpIO;
    try {
        Connect state = std::strchr(gateway, '|') != nullptr ? connectPooled(gateway, pool)
                                                             : connect(parseAddress(gateway));
        if (state == Connect::BUSY) {
            if (request.control != nullptr)
                request.control->log(BUSY, 2, nullptr);
            answerTimeout(response, timeout);
        } else {
            sendRequest(request, response);
            readResponse(request, response);
        }
    } catch (ZuException&) {
        finishExchange(false);
        throw;
    }
    finishExchange(false);
}

// Closes the connection and gives a borrowed process back (clean: it may serve again), with the
// connection when it is reusable: it stands where the process's next answer starts. Does nothing
// the second time.
void FCGIClient::finishExchange(bool clean, bool reusable)
{
    int kept = -1;
    if (clean && reusable && lent != nullptr && pipe >= 0) {
        kept = pipe;
        pipe = -1;
    }
    close();
    if (lent != nullptr)
        lender->release(lent, clean, kept, POOLED_TIMEOUT);
    lent = nullptr;
}

// Uses the connection kept with the lent process when it is still good: nothing unread is
// waiting on it and the process has not closed its end. Else closes it.
bool FCGIClient::useKeptConnection(int fd, int keptTimeout)
{
    if (!useKept(fd, keptTimeout, POOLED_TIMEOUT))
        return false;
    pipe = fd;
    return true;
}

bool FCGIClient::useKept(int fd, int keptTimeout, int timeout)
{
    if (fd < 0)
        return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) != 0) {
        ::close(fd);
        return false;
    }
    if (keptTimeout != timeout)
        setTimeouts(fd, timeout);
    return true;
}

void FCGIClient::setTimeouts(int fd, int ms)
{
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

FCGIClient::Connect FCGIClient::connect(const Address& address)
{
    peer = address.toString();
    if (address.local) {
        int error = 0;
        for (int attempt = 1; attempt <= LOCAL_ATTEMPTS; ++attempt) {
            error = connectLocal(address.path);
            if (error == 0)
                return Connect::CONNECTED;
            // A full listen queue keeps the connect waiting for the send time-out: busy.
            if (error == EAGAIN || error == ETIMEDOUT)
                return Connect::BUSY;
            if (attempt < LOCAL_ATTEMPTS)
                ZuSystem::sleepMs(LOCAL_PAUSE_MS);
        }
        localFailed(address.path, error);
    }
    try {
        int port = 0;
        if (!parsePort(address.port, port))
            throw ZuException("Invalid port", -1);
        socket.init(address.host, port, false);
        socket.create(false);
        socket.connect();
        socket.setRecvTimeout(static_cast<ZuULong>(timeout));
        socket.setSendTimeout(static_cast<ZuULong>(timeout));
    } catch (ZuException&) {
        socket.close();
        throw ZuException(ZuFormattedString("FCGI connection via TCP/IP failed: %s:%s",
                                            static_cast<const char*>(address.host),
                                            static_cast<const char*>(address.port)),
                          -1);
    }
    return Connect::CONNECTED;
}

// 0 when connected, else the errno value of the attempt.
int FCGIClient::connectLocal(const ZuString& path)
{
    return openLocal(path, timeout, false, pipe);
}

int FCGIClient::openLocal(const char* path, int timeoutMs, bool nonBlocking, int& fd)
{
    sockaddr_un address{};
    std::size_t length = std::strlen(path);
    if (length >= sizeof address.sun_path)
        return ENAMETOOLONG;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, length + 1);
    int made = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (made < 0)
        return errno;
    setTimeouts(made, timeoutMs);
    if (::connect(made, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int error = errno;
        ::close(made);
        return error;
    }
    fd = made;
    return 0;
}

bool FCGIClient::parsePort(const ZuString& text, int& port)
{
    char* end = nullptr;
    long number = std::strtol(text, &end, 10);
    if (text.length() == 0 || *end != '\0' || number < 1 || number > 65535)
        return false;
    port = static_cast<int>(number);
    return true;
}

void FCGIClient::appendRequestHead(std::string& out, HTTPRequest& request, bool keepConnection)
{
    // The variables that this request's .htaccess rules set (E flag), such as
    // HTTP_AUTHORIZATION for applications that read it, go with the others (CGIVars takes them
    // from the request).
    CGIVars vars(request, false);
    out.reserve(out.size() + static_cast<std::size_t>(vars.getFCGIParamsLength()) +
                8 * FCGIRecord::HEADER_LENGTH);
    FCGIRecord::appendBeginRequest(out, keepConnection);
    FCGIRecord::appendStream(out, FCGIRecord::PARAMS,
                             reinterpret_cast<const char*>(vars.getFCGIParams()),
                             static_cast<std::size_t>(vars.getFCGIParamsLength()));
    FCGIRecord::appendStreamEnd(out, FCGIRecord::PARAMS);
}

FCGIClient::Connect FCGIClient::connectPooled(const char* gateway, FCGIProcessPool& pool)
{
    ZuString commands;
    ZuString addresses;
    ZuString(gateway).split("|", commands, addresses, true);
    int error = 0;
    for (int attempt = 0; attempt < POOL_TRIES; ++attempt) {
        ZuString address(addresses);
        lender = &pool;
        FCGIProcessPool::KeptConnection kept;
        lent = pool.acquire(commands, address, timeout, &kept);
        if (lent == nullptr)
            return Connect::BUSY;
        keepConnection = true;
        peer = static_cast<const char*>(address);
        if (useKeptConnection(kept.fd, kept.timeoutMs))
            return Connect::CONNECTED;
        error = connectLocal(address);
        if (error == 0) {
            setTimeouts(pipe, POOLED_TIMEOUT);
            return Connect::CONNECTED;
        }
        // The process stopped listening (it ended after its last request): start it afresh.
        pool.release(lent, false);
        lent = nullptr;
    }
    localFailed(addresses, error);
}

void FCGIClient::sendRequest(HTTPRequest& request, HTTPIO& response)
{
    std::string out;
    appendRequestHead(out, request, keepConnection);
    auto buffer = std::make_unique<char[]>(FCGIRecord::MAX_CONTENT);
    std::int64_t remaining = request.contentLength;
    while (remaining > 0) {
        int n = 0;
        try {
            n = response.read(buffer.get(),
                              static_cast<ZuULong>(std::min<std::int64_t>(
                                  remaining, static_cast<std::int64_t>(FCGIRecord::MAX_CONTENT))));
        } catch (ZuSocketException&) {
            break;  // the client stopped sending: the script gets what arrived
        }
        if (n <= 0)
            break;
        remaining -= n;
        FCGIRecord::appendStream(out, FCGIRecord::STDIN, buffer.get(),
                                 static_cast<std::size_t>(n));
        write(out.data(), out.size());
        out.clear();
    }
    FCGIRecord::appendStreamEnd(out, FCGIRecord::STDIN);
    write(out.data(), out.size());
}

// Reads the answer; the exchange counts as clean when it ended with END_REQUEST or an empty
// STDOUT record.
void FCGIClient::readResponse(HTTPRequest& request, HTTPIO& response)
{
    if (!response.containsHeader("CONTENT-TYPE"))
        response.setHeader("Content-Type", "text/html");
    FCGIAnswerSink sink(response);
    FCGIResponse parser(sink);
    auto limit = std::chrono::milliseconds(timeout);
    int fd = pipe >= 0 ? pipe : socket.getHandle();
    bool answered = false;   // the answer is whole: what is read now only ends the exchange
    FCGIRecordReader reader([&](void* buffer, std::size_t length) -> std::size_t {
        // After the client went away the rest of an outside responder's stream is read and
        // dropped for at most the time-out; a pooled process's script runs to its end.
        if (sink.isGone() && !keepConnection && timeout > 0 &&
            Clock::now() - sink.getGoneAt() > limit)
            throw ZuSocketException("Read timeout", ZuSocketIO::ERR_READ_TIMEOUT);
        if (sink.hasPending() && !answered && !readable(fd)) {
            try {
                sink.flush();
            } catch (ZuException&) {
                // The client is gone: the rest is dropped.
            }
        }
        return read(buffer, length);
    });
    FCGIResponse::End end;
    try {
        end = parser.read(reader);
    } catch (ZuSocketException& e) {
        if (e.getId() != ZuSocketIO::ERR_READ_TIMEOUT)
            throw;
        finishExchange(false);
        failTimeout(sink, request, peer.c_str(), timeout);
        return;
    }
    // The responder is done: its process serves the next request while this answer ends.
    bool complete = end == FCGIResponse::End::COMPLETE;
    bool reusable = false;
    if (complete && keepConnection) {
        answered = true;
        try {
            reusable = parser.readToEnd(reader);
        } catch (ZuException&) {
            // Closed or silent before its last record: the connection is not used again.
        }
    }
    finishExchange(complete, reusable);
    endAnswer(sink, parser, end, request, peer.c_str());
}

void FCGIClient::endAnswer(FCGIAnswerSink& sink, const FCGIResponse& parser,
                           FCGIResponse::End end, HTTPRequest& request, const char* address)
{
    std::string fault;
    if (end == FCGIResponse::End::TRUNCATED)
        fault = "the responder closed the connection inside a record";
    else if (end == FCGIResponse::End::STREAM_END)
        fault = "the responder closed the connection before the end of the answer";
    else if (parser.getFault() == FCGIResponse::Fault::INTERIM_STATUS)
        fault = "Status " + std::to_string(parser.getInterimStatus()) + " is no final answer";
    else if (parser.getFault() == FCGIResponse::Fault::HEADER_TOO_LARGE)
        fault = "header block of more than " +
                std::to_string(FCGIResponse::HEADER_BLOCK_LIMIT) + " bytes";
    if (fault.empty())
        sink.end(request, parser.hasOutput());
    else
        sink.fail(request, address, fault.c_str(), 502, "The script gave no valid answer.");
}

void FCGIClient::failTimeout(FCGIAnswerSink& sink, HTTPRequest& request, const char* address,
                             int timeoutMs)
{
    ZuFormattedString fault("nothing came for %d ms (fcgi_gateway_timeout)", timeoutMs);
    ZuFormattedString detail("Max. %u Seconds", static_cast<unsigned>(timeoutMs / 1000));
    sink.fail(request, address, fault, 504, detail);
}

void FCGIClient::answerTimeout(HTTPIO& response, int timeoutMs)
{
    ZuFormattedString detail("Max. %u Seconds", static_cast<unsigned>(timeoutMs / 1000));
    response.failAnswer(httpStatus(504), detail, response.getHeaders().size());
}

std::size_t FCGIClient::read(void* buffer, std::size_t length)
{
    int fd = pipe >= 0 ? pipe : socket.getHandle();
    ZuULong count = 0;
    try {
        return static_cast<std::size_t>(
            ZuSocketUtils::read(fd, buffer, static_cast<ZuULong>(length), count, false));
    } catch (ZuSocketException& e) {
        if (e.getId() == ZuSocketIO::ERR_READ_TIMEOUT)
            throw;
        return 0;
    }
}

void FCGIClient::write(const void* data, std::size_t length)
{
    ZuSocketUtils::write(pipe >= 0 ? pipe : socket.getHandle(), data,
                         static_cast<ZuULong>(length));
}

void FCGIClient::close()
{
    if (pipe >= 0) {
        ZuSocketUtils::close(pipe, 2);
        pipe = -1;
    }
    socket.close();
}
