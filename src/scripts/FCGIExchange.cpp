#include "FCGIExchange.h"

#include "FCGIClient.h"
#include "FCGIRecord.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/OutputBuffer.h"
#include "http/RequestBody.h"
#include "runtime/CorvaneControl.h"

#include "ZuException.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace {

// Tries at a pool slot whose process ended between two requests (PHP's own request limit).
constexpr int POOL_TRIES = 3;
// The answer is read from the responder in pieces of this size.
constexpr std::size_t READ_PIECE = 64 * 1024;
// Request bytes made ready ahead of the socket (a body in a file is read as it goes out).
constexpr std::size_t SEND_AHEAD = 64 * 1024;
// Reading stops while the output holds this much less than it may hold at most, so a write of
// what was read never finds it full.
constexpr std::uint64_t OUTPUT_MARGIN = 4 * READ_PIECE;

// One buffer per loop thread: what is read is parsed at once and never kept.
char* readBuffer()
{
    thread_local std::unique_ptr<char[]> buffer(new char[READ_PIECE]);
    return buffer.get();
}

}  // namespace

FCGIExchange::FCGIExchange(HTTPRequest& request, HTTPIO& response, OutputBuffer& output,
                           RequestBody* body, std::function<void()> note)
    : request(request),
      response(response),
      output(output),
      body(body),
      claim(std::move(note)),
      sink(response),
      parser(sink)
{
}

FCGIExchange::~FCGIExchange()
{
    if (pool != nullptr)
        pool->withdraw(claim);
    closeDescriptor();
    if (lent != nullptr)
        pool->release(lent, false);
}

FCGIExchange::Wait FCGIExchange::start(const char* gateway, FCGIProcessPool& from)
{
    pool = &from;
    if (std::strchr(gateway, '|') == nullptr)
        return connectTo(gateway);
    ZuString commandPart;
    ZuString addressPart;
    ZuString(gateway).split("|", commandPart, addressPart, true);
    commands = static_cast<const char*>(commandPart);
    addresses = static_cast<const char*>(addressPart);
    return startPooled();
}

// Claims a process of the pool: lent at once, queued, or left to the blocking client.
FCGIExchange::Wait FCGIExchange::startPooled()
{
    for (int attempt = 0; attempt < POOL_TRIES; ++attempt) {
        Process* process = nullptr;
        ZuString address;
        FCGIProcessPool::KeptConnection kept;
        switch (pool->lend(claim, commands.c_str(), addresses.c_str(), process, address, kept)) {
        case FCGIProcessPool::Lend::LENT: {
            Wait wait = takeProcess(process, address, kept);
            if (wait != Wait::WORKER)
                return wait;
            break;  // its process stopped listening: it is started afresh
        }
        case FCGIProcessPool::Lend::QUEUED:
            stage = Stage::CLAIMING;
            progress();
            return Wait::PROCESS;
        case FCGIProcessPool::Lend::START_NEEDED: return Wait::WORKER;
        }
    }
    return Wait::WORKER;
}

// Connects to a lent process, over the connection kept with it when that is still good.
FCGIExchange::Wait FCGIExchange::takeProcess(Process* process, const ZuString& address,
                                             const FCGIProcessPool::KeptConnection& kept)
{
    lent = process;
    keepConnection = true;
    peer = static_cast<const char*>(address);
    if (FCGIClient::useKept(kept.fd, kept.timeoutMs, FCGIClient::POOLED_TIMEOUT)) {
        fd = kept.fd;
        return connected();
    }
    // The connection stays blocking: a worker may use it next; the loop never waits on it (its
    // reads and writes ask not to).
    if (FCGIClient::openLocal(address, timeout, false, fd) == 0) {
        FCGIClient::setTimeouts(fd, FCGIClient::POOLED_TIMEOUT);
        return connected();
    }
    pool->release(lent, false);
    lent = nullptr;
    return Wait::WORKER;
}

// An outside responder: a socket path, or a TCP address given as numbers (a name to resolve
// would wait).
FCGIExchange::Wait FCGIExchange::connectTo(const char* gateway)
{
    FCGIClient::Address address = FCGIClient::parseAddress(gateway);
    peer = address.toString();
    // An outside socket is opened without waiting for room in its listen queue.
    if (address.local)
        return FCGIClient::openLocal(address.path, timeout, true, fd) == 0 ? connected()
                                                                            : Wait::WORKER;
    host = address.host;
    port = address.port;
    int number = 0;
    if (!FCGIClient::parsePort(port, number))
        return Wait::WORKER;
    sockaddr_storage target{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&target);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&target);
    if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(number));
        length = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(number));
        length = sizeof *v6;
    } else {
        return Wait::WORKER;
    }
    fd = ::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        failConnect();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&target), length) == 0)
        return connected();
    if (errno != EINPROGRESS)
        failConnect();
    stage = Stage::CONNECTING;
    progress();
    return Wait::DESCRIPTOR;
}

[[noreturn]] void FCGIExchange::failConnect()
{
    closeDescriptor();
    throw ZuException(ZuFormattedString("FCGI connection via TCP/IP failed: %s:%s",
                                        static_cast<const char*>(host),
                                        static_cast<const char*>(port)),
                      -1);
}

// The connection stands: the request's records are made and sent as far as the socket takes
// them.
FCGIExchange::Wait FCGIExchange::connected()
{
    stage = Stage::EXCHANGING;
    if (!response.containsHeader("CONTENT-TYPE"))
        response.setHeader("Content-Type", "text/html");
    FCGIClient::appendRequestHead(out, request, keepConnection);
    progress();
    // The answer cannot have come yet: the loop reports it when it does (watching reports
    // input that is there already), so no read is tried now. A responder that stopped taking
    // the request may have answered why: that is read.
    if (sendSome())
        return Wait::DESCRIPTOR;
    return receiveSome();
}

// Fills the request bytes up to SEND_AHEAD from the body, ending with the empty STDIN record.
void FCGIExchange::fillRequest()
{
    if (bodyDone || out.size() - outAt >= SEND_AHEAD)
        return;
    out.erase(0, outAt);
    outAt = 0;
    char* buffer = readBuffer();
    while (out.size() < SEND_AHEAD) {
        std::size_t n = body != nullptr ? body->read(buffer, FCGIRecord::MAX_CONTENT) : 0;
        if (n == 0) {
            FCGIRecord::appendStreamEnd(out, FCGIRecord::STDIN);
            bodyDone = true;
            return;
        }
        FCGIRecord::appendStream(out, FCGIRecord::STDIN, buffer, n);
    }
}

// Sends what the socket takes; false when the responder stopped taking the request.
bool FCGIExchange::sendSome()
{
    for (;;) {
        fillRequest();
        if (outAt == out.size())
            return true;
        ssize_t n =
            ::send(fd, out.data() + outAt, out.size() - outAt, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            outAt += static_cast<std::size_t>(n);
            progress();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // It answers without the rest (or failed): what it answered is read.
        sendClosed = true;
        return false;
    }
}

FCGIExchange::Wait FCGIExchange::step()
{
    if (!sendClosed && (outAt < out.size() || !bodyDone))
        sendSome();
    return receiveSome();
}

bool FCGIExchange::wantsRoom() const
{
    if (stage == Stage::CONNECTING)
        return true;
    return stage == Stage::EXCHANGING && !sendClosed && (outAt < out.size() || !bodyDone);
}

bool FCGIExchange::answerEnded() const
{
    if (parser.isOutOfStep() || parser.isEndRead())
        return true;
    // A connection that is not kept ends with the answer.
    return parser.isAnswerDone() && !keepConnection;
}

// Reads what arrived and parses it; the answer so far goes out when the responder pauses.
FCGIExchange::Wait FCGIExchange::receiveSome()
{
    char* buffer = readBuffer();
    const std::uint64_t limit = roomBelow();
    for (;;) {
        if (answerEnded())
            return Wait::DONE;
        if (!sink.isGone() && output.pendingBytes() >= limit)
            return Wait::ROOM;
        ssize_t n = ::recv(fd, buffer, READ_PIECE, MSG_DONTWAIT);
        if (n > 0) {
            progress();
            // Bytes past the END_REQUEST record would belong to no request: the connection
            // is not used again.
            if (parser.feed(buffer, static_cast<std::size_t>(n)) < static_cast<std::size_t>(n))
                reusable = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!parser.isAnswerDone()) {
                try {
                    sink.flush();
                } catch (ZuException&) {
                    // The client is gone: the rest is read and dropped.
                }
            }
            return Wait::DESCRIPTOR;
        }
        streamEnded = true;  // closed, or broken
        return Wait::DONE;
    }
}

FCGIExchange::Wait FCGIExchange::onReady()
{
    if (stage == Stage::CONNECTING) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0)
            return Wait::DESCRIPTOR;  // not yet
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0)
            failConnect();
        return connected();
    }
    if (stage != Stage::EXCHANGING)
        return stage == Stage::CLAIMING ? Wait::PROCESS : Wait::DONE;
    return step();
}

FCGIExchange::Wait FCGIExchange::onNote()
{
    if (stage != Stage::CLAIMING)
        return stage == Stage::EXCHANGING ? step() : Wait::DONE;
    ZuString address;
    FCGIProcessPool::KeptConnection kept;
    bool again = false;
    Process* process = pool->collect(claim, address, kept, again);
    if (process != nullptr) {
        Wait wait = takeProcess(process, address, kept);
        if (wait != Wait::WORKER)
            return wait;
        again = true;
    }
    return again ? startPooled() : Wait::PROCESS;
}

FCGIExchange::Wait FCGIExchange::onRoom()
{
    return stage == Stage::EXCHANGING ? step() : onReady();
}

FCGIExchange::Wait FCGIExchange::onTimeout()
{
    if (stage == Stage::CLAIMING) {
        pool->withdraw(claim);
        stage = Stage::ENDED;
        if (request.control != nullptr)
            request.control->log(FCGIClient::BUSY, 2, nullptr);
        FCGIClient::answerTimeout(response, timeout);
        return Wait::DONE;
    }
    if (stage == Stage::CONNECTING)
        failConnect();  // as a connection the system gave up on
    if (parser.isAnswerDone())
        reusable = false;  // silent before its END_REQUEST: not used again
    else
        timedOut = true;
    return Wait::DONE;
}

void FCGIExchange::finish()
{
    if (stage == Stage::ENDED)
        return;
    stage = Stage::ENDED;
    bool complete = parser.isAnswerDone();
    int kept = -1;
    if (complete && keepConnection && reusable && parser.isEndRead() && !parser.isOutOfStep()) {
        kept = fd;
        fd = -1;
    }
    closeDescriptor();
    if (lent != nullptr)
        pool->release(lent, complete, kept, FCGIClient::POOLED_TIMEOUT);
    lent = nullptr;
    if (timedOut) {
        FCGIClient::failTimeout(sink, request, peer.c_str(), timeout);
        return;
    }
    FCGIResponse::End end = complete                  ? FCGIResponse::End::COMPLETE
                            : parser.isInsideRecord() ? FCGIResponse::End::TRUNCATED
                                                      : FCGIResponse::End::STREAM_END;
    FCGIClient::endAnswer(sink, parser, end, request, peer.c_str());
}

void FCGIExchange::closeDescriptor()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Every wait may take the time-out; after the client went away, the rest of the answer is read
// for at most the time-out from then. A pooled process's script has no time-out once its
// exchange runs: it ends when PHP ends it (max_execution_time), also after the client left.
void FCGIExchange::progress()
{
    if (keepConnection && stage == Stage::EXCHANGING) {
        deadline = Clock::time_point::max();
        return;
    }
    deadline = Clock::now() + std::chrono::milliseconds(timeout);
    if (sink.isGone())
        deadline = std::min(deadline, sink.getGoneAt() + std::chrono::milliseconds(timeout));
}

std::uint64_t FCGIExchange::deadlineMs() const
{
    if (deadline == Clock::time_point::max())
        return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<std::uint64_t>(std::max<long long>(left, 1));
}

// Past the spool's budget the answer waits in memory: room comes once half of it was sent.
std::uint64_t FCGIExchange::roomBelow() const
{
    std::uint64_t limit = output.roomLimit();
    return limit > 2 * OUTPUT_MARGIN ? limit - OUTPUT_MARGIN : limit / 2;
}
