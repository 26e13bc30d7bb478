// The reception of FTP sessions before their login: one epoll loop on the listener's thread.

#include "ftp/FtpReception.h"

#include "access/UserDB.h"
#include "ftp/FtpLoginBound.h"
#include "ftp/FtpProtocol.h"
#include "ftp/ZuFTPServerCFG.h"
#include "runtime/CorvaneControl.h"

#include "ZuException.h"
#include "ZuServerSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

// epoll's tags of the two descriptors that are not sessions; sessions count from FIRST_SESSION.
constexpr std::uint64_t LISTENER_TAG = 0;
constexpr std::uint64_t WAKE_TAG = 1;
constexpr std::uint64_t FIRST_SESSION = 2;
constexpr int EVENTS_PER_TURN = 64;
constexpr int ACCEPTS_PER_TURN = 64;
constexpr long long TICK_MS = 1000;
// Out of descriptors (or another failure of accept that is not one connection's): accepting
// rests this long, while the waiting sessions go on.
constexpr long long ACCEPT_REST_MS = 100;
constexpr ZuULong MAX_LINE = ZuFTPServerWorker::MAX_LINE_BYTES;

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

long long millisecondsUntil(std::chrono::steady_clock::time_point at,
                            std::chrono::steady_clock::time_point now)
{
    if (at <= now)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - now).count() + 1;
}

}  // namespace

// The user table as the user file was when it was read, read anew once the file changes.
struct FtpReception::UserTable {
    std::shared_ptr<const UserDB> table;
    bool exists = false;
    struct stat seen {};
};

FtpReception::FtpReception(const ZuFTPServerCFG& settings, CorvaneControl* control, Pool& pool)
    : settings(settings), control(control), pool(pool), userFile("cfg/ftpuser.txt"),
      users(std::make_unique<UserTable>()),
      checks(std::make_unique<FtpLoginChecks>([this] { wake(); }))
{
    wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0)
        throw ZuSocketException("Cannot accept socket.", -1);
}

FtpReception::~FtpReception()
{
    checks.reset();
    closeAll();
    if (epollFd >= 0)
        ::close(epollFd);
    ::close(wakeFd);
}

void FtpReception::wake()
{
    std::uint64_t one = 1;
    // A full counter already wakes the loop.
    (void)!::write(wakeFd, &one, sizeof one);
}

void FtpReception::log(const char* message, int level)
{
    if (control != nullptr)
        control->log(message, level, nullptr);
}

void FtpReception::run(ZuServerSocket& listener, SSLContext* tls,
                       const std::atomic<bool>& stopRequested)
{
    this->listener = &listener;
    this->tls = tls;
    if (epollFd < 0)
        epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epollFd < 0)
        throw ZuSocketException("Cannot accept socket.", -1);
    listener.setNonBlocking(true);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = WAKE_TAG;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, wakeFd, &event);
    watchListener(true);
    checks->start(CHECKING_THREADS);
    nextTick = Clock::now() + std::chrono::milliseconds(TICK_MS);
    try {
        while (!stopRequested)
            turn();
    } catch (...) {
        closeAll();
        throw;
    }
    closeAll();
}

void FtpReception::watchListener(bool on)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = LISTENER_TAG;
    ::epoll_ctl(epollFd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener->getHandle(), &event);
    acceptResting = !on;
}

void FtpReception::turn()
{
    epoll_event events[EVENTS_PER_TURN];
    int count = ::epoll_wait(epollFd, events, EVENTS_PER_TURN, nextWaitMs(Clock::now()));
    for (int i = 0; i < count; ++i) {
        std::uint64_t tag = events[i].data.u64;
        if (tag == LISTENER_TAG) {
            acceptSome();
        } else if (tag == WAKE_TAG) {
            std::uint64_t value = 0;
            (void)!::read(wakeFd, &value, sizeof value);
        } else {
            auto found = waiting.find(tag);
            if (found == waiting.end())
                continue;
            Waiting& w = *found->second;
            // A paused or checking session watches nothing, so a hang-up would be told again
            // and again.
            bool watchesNothing = w.state == Waiting::State::PAUSED ||
                                  w.state == Waiting::State::CHECKING;
            if ((events[i].events & EPOLLERR) || ((events[i].events & EPOLLHUP) && watchesNothing))
                close(w);
            else
                serve(w);
        }
    }
    for (const FtpLoginChecks::Result& result : checks->take())
        loginChecked(result);
    runTimers(Clock::now());
    ended.clear();
}

int FtpReception::nextWaitMs(Clock::time_point now) const
{
    long long wait = millisecondsUntil(nextTick, now);
    if (!loginDeadlines.empty())
        wait = std::min(wait, millisecondsUntil(loginDeadlines.front().first, now));
    if (!pauseEnds.empty())
        wait = std::min(wait, millisecondsUntil(pauseEnds.front().first, now));
    if (acceptResting)
        wait = std::min(wait, millisecondsUntil(acceptRestsUntil, now));
    return static_cast<int>(wait);
}

void FtpReception::runTimers(Clock::time_point now)
{
    while (!loginDeadlines.empty() && loginDeadlines.front().first <= now) {
        auto found = waiting.find(loginDeadlines.front().second);
        loginDeadlines.pop_front();
        if (found != waiting.end())
            finish(*found->second, FtpProtocol::LOGIN_TIMEOUT_REPLY);
    }
    while (!pauseEnds.empty() && pauseEnds.front().first <= now) {
        auto found = waiting.find(pauseEnds.front().second);
        pauseEnds.pop_front();
        if (found == waiting.end() || found->second->state != Waiting::State::PAUSED)
            continue;
        Waiting& w = *found->second;
        w.state = Waiting::State::COMMANDS;
        reply(w, FtpProtocol::LOGIN_FAILED_REPLY);
        serve(w);
    }
    if (acceptResting && acceptRestsUntil <= now)
        watchListener(true);
    if (nextTick <= now) {
        pool.tick();
        nextTick = now + std::chrono::milliseconds(TICK_MS);
    }
}

// ---- accepting ----------------------------------------------------------------------------------

void FtpReception::acceptSome()
{
    for (int i = 0; i < ACCEPTS_PER_TURN; ++i) {
        UniversalSocket client;
        try {
            if (!listener->accept(client))
                return;
        } catch (ZuSocketException& e) {
            // Out of descriptors, most likely: the sessions that wait go on, and accepting
            // rests a moment instead of spinning on the pending connection.
            if (control != nullptr)
                control->logException(e, nullptr);
            watchListener(false);
            acceptRestsUntil = Clock::now() + std::chrono::milliseconds(ACCEPT_REST_MS);
            return;
        }
        admit(client);
    }
}

namespace {

// Refuses a connection just accepted: its socket's buffer is empty, so the reply never waits.
void refuse(UniversalSocket& client, const char* reply)
{
    try {
        client.write(ZuFormattedString("%s\r\n", reply));
    } catch (ZuException&) {
    }
    client.closeConnection(false);
}

}  // namespace

void FtpReception::admit(UniversalSocket& client)
{
    // Without a worker for it, a client could not work after its login either: no queue.
    if (!pool.hasFreeWorker()) {
        refuse(client, FtpProtocol::TOO_MANY_REPLY);
        return;
    }
    ZuString peer, port;
    client.getPeerName(peer, port);
    log(ZuFormattedString("FTP-Client connected: %s", static_cast<const char*>(peer)), 2);
    std::string address = ZuFTPServerWorker::addressKey(client);
    if (!makeRoomFor(address)) {
        refuse(client, FtpProtocol::TOO_MANY_REPLY);
        return;
    }
    std::shared_ptr<const UserDB> table = currentUsers();
    if (table == nullptr) {
        refuse(client, FtpProtocol::UNAVAILABLE_REPLY);
        return;
    }
    auto session = std::make_unique<Waiting>();
    Waiting& w = *session;
    w.id = FIRST_SESSION + nextId++;
    w.socket = client;
    w.address = address;
    w.since = Clock::now();
    w.users = std::move(table);
    w.socket.setNonBlocking(true);
    // Replies go out as soon as they are written (no wait for a delayed acknowledgement).
    int on = 1;
    ::setsockopt(w.socket.getHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    send(w, FtpProtocol::greeting());
    loginDeadlines.emplace_back(w.since + std::chrono::seconds(settings.loginTimeout), w.id);
    ++perAddress[address];
    waiting.emplace(w.id, std::move(session));
    serve(w);
}

// Room for one more waiting session from address: true when there is, or when a session gave
// way for it.
bool FtpReception::makeRoomFor(const std::string& address)
{
    const int bound = settings.loginSessionBound();
    const int count = static_cast<int>(waiting.size());
    auto own = perAddress.find(address);
    if (count * 2 >= bound && own != perAddress.end() && own->second >= settings.parallelLoginsPerIP)
        return false;
    if (count < bound)
        return true;
    std::vector<FtpLoginBound::WaitingSession> sessions;
    std::vector<Waiting*> owners;
    sessions.reserve(waiting.size());
    owners.reserve(waiting.size());
    for (const auto& entry : waiting) {
        sessions.push_back({entry.second->address, entry.second->since});
        owners.push_back(entry.second.get());
    }
    const auto minAge = std::chrono::milliseconds(
        std::min<long long>(PERSON_PAUSE_MS, settings.loginTimeout * 1000LL / 2));
    int chosen = FtpLoginBound::chooseDisplaced(sessions, Clock::now(), minAge);
    if (chosen < 0)
        return false;
    finish(*owners[chosen], FtpProtocol::TOO_MANY_REPLY);
    return true;
}

std::shared_ptr<const UserDB> FtpReception::currentUsers()
{
    struct stat now {};
    bool exists = ::stat(userFile, &now) == 0;
    if (users->table != nullptr && users->exists == exists &&
        (!exists || sameFile(users->seen, now)))
        return users->table;
    auto table = std::make_shared<UserDB>();
    try {
        // The accounts of HTTP logins and WebDAV; an entry without a folder works in docPath.
        table->load(userFile, settings.docPath);
    } catch (ZuException& e) {
        // This session cannot log anyone in; the next one may read the file again.
        if (control != nullptr)
            control->logException(e, nullptr);
        users->table.reset();
        return nullptr;
    }
    users->table = table;
    users->exists = exists;
    users->seen = now;
    return table;
}

// ---- one session ------------------------------------------------------------------------------

void FtpReception::serve(Waiting& w)
{
    try {
        while (step(w)) {
        }
        if (waiting.count(w.id) != 0)
            watch(w);
    } catch (ZuException&) {
        // A connection that failed (or a TLS handshake that did) has nobody to answer.
        if (waiting.count(w.id) != 0)
            close(w);
    }
}

// One step of the session; false when it waits (or has ended or left the reception).
bool FtpReception::step(Waiting& w)
{
    if (!flush(w))
        return false;
    switch (w.state) {
    case Waiting::State::CHECKING:
    case Waiting::State::PAUSED: return false;
    case Waiting::State::TLS_START:
        if (tls == nullptr)
            throw ZuSocketException("Cannot accept SSL connection.", -1);
        w.socket.createSSL(tls);
        w.socket.initFrom(w.socket, 1);
        w.state = Waiting::State::HANDSHAKE;
        return true;
    case Waiting::State::HANDSHAKE: return stepHandshake(w);
    case Waiting::State::COMMANDS: break;
    }
    ZuString line;
    if (!takeLine(w, line))
        return false;
    execute(w, line);
    return waiting.count(w.id) != 0;
}

bool FtpReception::stepHandshake(Waiting& w)
{
    switch (w.socket.continueHandshake()) {
    case UniversalSocket::HANDSHAKE_DONE:
        w.state = Waiting::State::COMMANDS;
        w.handshakeWantsWrite = false;
        return true;
    case UniversalSocket::HANDSHAKE_WANT_READ: w.handshakeWantsWrite = false; return false;
    case UniversalSocket::HANDSHAKE_WANT_WRITE: w.handshakeWantsWrite = true; return false;
    case UniversalSocket::HANDSHAKE_FAILED: break;
    }
    close(w);
    return false;
}

// The next command line, as UniversalSocket::readln gives it (every CR dropped); false when
// none is complete yet, or when the session ended (the client closed, or the line is too long).
bool FtpReception::takeLine(Waiting& w, ZuString& line)
{
    for (;;) {
        const char* data = w.socket.getBufferedData();
        ZuULong count = w.socket.getBufferedCount();
        const void* end = count != 0 ? std::memchr(data, '\n', count) : nullptr;
        if (end != nullptr) {
            ZuULong length = static_cast<ZuULong>(static_cast<const char*>(end) - data);
            line.clear();
            for (ZuULong i = 0; i < length; ++i)
                if (data[i] != '\r')
                    line.append(static_cast<int>(static_cast<unsigned char>(data[i])));
            w.socket.consumeBuffered(length + 1);
            return true;
        }
        if (count > MAX_LINE) {
            finish(w, ZuFormattedString("501 Line too long (more than %u bytes).",
                                        static_cast<unsigned>(MAX_LINE)));
            return false;
        }
        bool drained = false;
        int received = w.socket.receiveSome(MAX_LINE + 2, drained);
        if (received == 0) {
            close(w);
            return false;
        }
        if (received < 0)
            return false;
    }
}

// ---- output and the end of a session ----------------------------------------------------------

void FtpReception::reply(Waiting& w, const char* text)
{
    send(w, text);
    send(w, "\r\n");
}

void FtpReception::send(Waiting& w, const char* bytes)
{
    w.out += bytes;
}

// Sends what the socket takes now; true when nothing is left.
bool FtpReception::flush(Waiting& w)
{
    while (w.outSent < w.out.length()) {
        bool wantRead = false;
        std::size_t taken = w.socket.sendSome(static_cast<const char*>(w.out) + w.outSent,
                                              w.out.length() - w.outSent, false, wantRead);
        w.writeWantsRead = wantRead;
        if (taken == 0)
            return false;
        w.outSent += taken;
    }
    w.out.clear();
    w.outSent = 0;
    return true;
}

// The last reply, then the close. A client that reads none of its replies loses it.
void FtpReception::finish(Waiting& w, const char* text)
{
    reply(w, text);
    try {
        flush(w);
    } catch (ZuException&) {
    }
    close(w);
}

void FtpReception::watch(Waiting& w)
{
    bool pending = w.outSent < w.out.length();
    bool in = false;
    bool out = false;
    if (pending) {
        out = true;
        in = w.writeWantsRead;
    } else if (w.state == Waiting::State::HANDSHAKE) {
        out = w.handshakeWantsWrite;
        in = !out;
    } else {
        in = w.state == Waiting::State::COMMANDS;
    }
    std::uint32_t events = (in ? EPOLLIN : 0u) | (out ? EPOLLOUT : 0u);
    if (w.registered && events == w.events)
        return;
    epoll_event event{};
    event.events = events;
    event.data.u64 = w.id;
    if (::epoll_ctl(epollFd, w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, w.socket.getHandle(),
                    &event) != 0) {
        close(w);
        return;
    }
    w.registered = true;
    w.events = events;
}

void FtpReception::release(Waiting& w)
{
    auto found = waiting.find(w.id);
    if (found == waiting.end())
        return;
    if (w.registered)
        ::epoll_ctl(epollFd, EPOLL_CTL_DEL, w.socket.getHandle(), nullptr);
    w.registered = false;
    auto own = perAddress.find(w.address);
    if (own != perAddress.end() && --own->second <= 0)
        perAddress.erase(own);
    // Destroyed at the end of the turn, when nothing on the stack refers to it any more.
    ended.push_back(std::move(found->second));
    waiting.erase(found);
}

void FtpReception::close(Waiting& w)
{
    release(w);
    try {
        w.socket.closeConnection(true);
    } catch (...) {
    }
}

void FtpReception::closeAll()
{
    while (!waiting.empty())
        close(*waiting.begin()->second);
    ended.clear();
    loginDeadlines.clear();
    pauseEnds.clear();
}
