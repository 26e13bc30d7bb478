#include "dns/ZuDNSForwarder.h"

#include "dns/ZuDNSCache.h"

#include "ZuException.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

using Message = ZuDNSMessage;

constexpr std::uint64_t WAKE = 0;  // the event data of the wake-up counter; questions count from 1
constexpr int EVENTS_PER_WAIT = 64;

// Sends a response to the client; a client that cannot be reached costs only its answer.
void sendToClient(const ZuDNSForwarder::Sender& send, const unsigned char* data, int length)
{
    try {
        if (send)
            send(data, length);
    } catch (ZuException&) {
    }
}

}  // namespace

ZuDNSForwarder::ZuDNSForwarder(ZuDNSCache* cache, std::size_t maxPending, int timeoutMs)
    : cache(cache)
    , maxPending(maxPending > 0 ? maxPending : 1)
    , timeoutMs(timeoutMs)
    , pollFd(-1)
    , wakeFd(-1)
    , stopRequested(false)
    , nextSerial(WAKE + 1)
    , buffer(Message::MAX_TCP_SIZE + 1)
{
}

ZuDNSForwarder::~ZuDNSForwarder()
{
    stop(3000);
    if (!active) {
        if (pollFd >= 0)
            ::close(pollFd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
}

void ZuDNSForwarder::start()
{
    if (active)
        return;
    if (pollFd < 0) {
        pollFd = ::epoll_create1(EPOLL_CLOEXEC);
        wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = WAKE;
        if (pollFd < 0 || wakeFd < 0 || ::epoll_ctl(pollFd, EPOLL_CTL_ADD, wakeFd, &event) != 0)
            throw ZuException(ZuFormattedString("DNS forwarder: %s", std::strerror(errno)), -1);
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        stopRequested = false;
    }
    thread.start(this);
    thread.setPriority(ZuThread::PRIORITY_HIGHEST);
}

void ZuDNSForwarder::stop(ZuULong ms)
{
    if (!active)
        return;
    {
        std::lock_guard<std::mutex> guard(lock);
        stopRequested = true;
    }
    wake();
    if (!thread.join(ms))
        return;
    // The thread has ended: what still waits gets no answer.
    std::lock_guard<std::mutex> guard(lock);
    while (!pending.empty())
        release(pending.begin());
}

void ZuDNSForwarder::wake()
{
    std::uint64_t one = 1;
    if (wakeFd >= 0 && ::write(wakeFd, &one, sizeof one) < 0) {
        // The counter is raised already: the thread wakes anyway.
    }
}

std::size_t ZuDNSForwarder::pendingCount()
{
    std::lock_guard<std::mutex> guard(lock);
    return pending.size();
}

int ZuDNSForwarder::openSocket(const Question& question)
{
    int fd = ::socket(AF_INET, (question.stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // A connected socket: the system drops datagrams from any other address or port.
    int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&question.upstream), sizeof question.upstream);
    bool ok = connected == 0 || (question.stream && errno == EINPROGRESS);
    if (ok && !question.stream) {
        ssize_t sent = ::send(fd, question.query.data(), question.query.size(), MSG_NOSIGNAL);
        ok = sent == static_cast<ssize_t>(question.query.size());
    }
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool ZuDNSForwarder::submit(Question question)
{
    if (!active || question.query.size() <= static_cast<std::size_t>(Message::HEADER_SIZE))
        return false;
    int fd = openSocket(question);
    if (fd < 0)
        return false;
    std::vector<Pending> dropped;
    bool waiting = true;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (stopRequested) {
            ::close(fd);
            return false;
        }
        // The oldest question makes room: it has waited longest for an answer that is unlikely
        // to come.
        while (pending.size() >= maxPending)
            dropped.push_back(release(pending.begin()));
        Pending& entry = pending.emplace_back();
        bool stream = question.stream;
        entry.question = std::move(question);
        entry.fd = fd;
        entry.serial = nextSerial++;
        entry.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        entry.connected = !stream;
        bySerial[entry.serial] = std::prev(pending.end());
        epoll_event event{};
        event.events = stream ? EPOLLOUT : EPOLLIN;
        event.data.u64 = entry.serial;
        if (::epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            release(std::prev(pending.end()));
            waiting = false;
        } else if (pending.size() == 1) {
            // Without other questions the thread waits without a deadline: it must learn this
            // one's.
            wake();
        }
    }
    for (Pending& old : dropped)
        sendToClient(old.question.send, old.question.fallback.data(), static_cast<int>(old.question.fallback.size()));
    return waiting;
}

ZuDNSForwarder::Pending ZuDNSForwarder::release(PendingList::iterator it)
{
    // Closing the socket takes it out of the waiting set; an event of it already fetched finds
    // no question under its serial any more.
    if (it->fd >= 0)
        ::close(it->fd);
    it->fd = -1;
    bySerial.erase(it->serial);
    Pending out = std::move(*it);
    pending.erase(it);
    return out;
}

int ZuDNSForwarder::nextTimeout()
{
    std::lock_guard<std::mutex> guard(lock);
    if (pending.empty())
        return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(left) + 1;
}

void ZuDNSForwarder::run()
{
    epoll_event events[EVENTS_PER_WAIT];
    for (;;) {
        int count = ::epoll_wait(pollFd, events, EVENTS_PER_WAIT, nextTimeout());
        {
            std::lock_guard<std::mutex> guard(lock);
            if (stopRequested)
                break;
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == WAKE) {
                std::uint64_t counter;
                while (::read(wakeFd, &counter, sizeof counter) > 0) {
                }
                continue;
            }
            onEvent(events[i].data.u64);
        }
        expire();
    }
}

void ZuDNSForwarder::onEvent(std::uint64_t serial)
{
    Pending done;
    bool answered = false;
    bool failed = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        auto found = bySerial.find(serial);
        if (found == bySerial.end())
            return;
        Pending& entry = *found->second;
        answered = entry.question.stream ? advanceStream(entry, failed) : readDatagrams(entry, failed);
        if (!answered && !failed)
            return;
        done = release(found->second);
    }
    if (answered)
        deliver(done);
    else
        sendToClient(done.question.send, done.question.fallback.data(), static_cast<int>(done.question.fallback.size()));
}

// Reads every datagram waiting on the question's socket; true (the answer in received) when one
// answers the question. A refused port (ICMP) fails the question at once.
bool ZuDNSForwarder::readDatagrams(Pending& entry, bool& failed)
{
    const std::vector<unsigned char>& query = entry.question.query;
    const int questionLength = static_cast<int>(query.size()) - Message::HEADER_SIZE;
    for (;;) {
        ssize_t n = ::recv(entry.fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            failed = errno != EAGAIN && errno != EWOULDBLOCK;
            return false;
        }
        int length = n > static_cast<ssize_t>(buffer.size()) ? static_cast<int>(buffer.size()) : static_cast<int>(n);
        // A datagram with another ID or question is a stale or forged answer: wait on.
        if (Message::answersQuestion(buffer.data(), length, Message::get16(query.data()),
                                     query.data() + Message::HEADER_SIZE, questionLength)) {
            entry.received.assign(buffer.begin(), buffer.begin() + length);
            return true;
        }
    }
}

// One step of a question over TCP: the connection completes, the framed query goes out, the
// framed answer comes in (RFC 1035 4.2.2). True when the whole answer is in received.
bool ZuDNSForwarder::advanceStream(Pending& entry, bool& failed)
{
    const std::vector<unsigned char>& query = entry.question.query;
    if (!entry.connected) {
        int error = 0;
        socklen_t size = sizeof error;
        if (::getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
            failed = true;
            return false;
        }
        entry.connected = true;
    }
    const std::size_t frameSize = 2 + query.size();
    if (entry.sent < frameSize) {
        unsigned char prefix[2];
        Message::put16(prefix, static_cast<unsigned>(query.size()));
        while (entry.sent < frameSize) {
            const unsigned char* from = entry.sent < 2 ? prefix + entry.sent : query.data() + (entry.sent - 2);
            std::size_t size = entry.sent < 2 ? 2 - entry.sent : frameSize - entry.sent;
            ssize_t n = ::send(entry.fd, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failed = errno != EAGAIN && errno != EWOULDBLOCK;
                return false;
            }
            entry.sent += static_cast<std::size_t>(n);
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = entry.serial;
        if (::epoll_ctl(pollFd, EPOLL_CTL_MOD, entry.fd, &event) != 0)
            failed = true;
        return false;
    }
    for (;;) {
        ssize_t n = ::recv(entry.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failed = errno != EAGAIN && errno != EWOULDBLOCK;
            return false;
        }
        if (n == 0) {
            // Closed before the answer was whole.
            failed = true;
            return false;
        }
        entry.received.insert(entry.received.end(), buffer.begin(), buffer.begin() + n);
        if (entry.received.size() < 2)
            continue;
        std::size_t whole = 2 + Message::get16(entry.received.data());
        if (entry.received.size() < whole)
            continue;
        entry.received.erase(entry.received.begin() + static_cast<long>(whole), entry.received.end());
        entry.received.erase(entry.received.begin(), entry.received.begin() + 2);
        // Over TCP a foreign answer cannot slip in; a mismatch is a broken upstream server.
        const int questionLength = static_cast<int>(query.size()) - Message::HEADER_SIZE;
        failed = !Message::answersQuestion(entry.received.data(), static_cast<int>(entry.received.size()),
                                           Message::get16(query.data()), query.data() + Message::HEADER_SIZE,
                                           questionLength);
        return !failed;
    }
}

void ZuDNSForwarder::deliver(Pending& entry)
{
    Question& question = entry.question;
    std::vector<unsigned char>& answer = entry.received;
    int length = static_cast<int>(answer.size());
    // The answer goes out with the client's ID (the upstream saw only the fresh one).
    std::memcpy(answer.data(), &question.clientId, 2);
    if (question.cache && cache != nullptr)
        cache->storeAnswer(question.cacheName.c_str(), question.cacheType, answer.data(), length);
    const int limit = question.stream ? Message::MAX_TCP_SIZE : Message::MAX_UDP_SIZE;
    if (!question.prefix.empty()) {
        std::vector<unsigned char>& response = question.prefix;
        if (!Message::appendUpstreamAnswers(response, question.prefixQuestionEnd, answer.data(), length, limit))
            response = question.fallback;
        sendToClient(question.send, response.data(), static_cast<int>(response.size()));
        return;
    }
    int questionEnd = static_cast<int>(question.query.size());
    length = Message::truncateToQuestion(answer.data(), length, questionEnd, limit);
    sendToClient(question.send, answer.data(), length);
}

void ZuDNSForwarder::expire()
{
    std::vector<Pending> late;
    {
        std::lock_guard<std::mutex> guard(lock);
        const Clock::time_point now = Clock::now();
        while (!pending.empty() && pending.front().deadline <= now)
            late.push_back(release(pending.begin()));
    }
    // No answer in time is no proof that the name does not exist (RFC 2308 7.1): SERVFAIL.
    for (Pending& entry : late)
        sendToClient(entry.question.send, entry.question.fallback.data(), static_cast<int>(entry.question.fallback.size()));
}
