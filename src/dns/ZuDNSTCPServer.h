#pragma once
// ZuDNSTCPServer: DNS over TCP (RFC 1035 4.2.2, RFC 7766) on the DNS server's address and port,
// where clients ask again when a UDP answer came back truncated. One thread holds the listening
// socket and every connection in an epoll loop: it cuts each connection's bytes into queries
// (ZuDNSStreamReader), hands every query to the DNS server's workers, and writes their responses
// back, each behind its length. A connection may send several queries; their answers may come
// in any order (RFC 7766 6.2.1.1), never cut.
//
// Bounded: at most MAX_CONNECTIONS connections, at most MAX_CONNECTIONS_PER_ADDRESS of them from
// one client address (one more from that address is closed at once). When all are taken, a new
// connection gets a place all the same, so that clients that hold connections open cannot keep
// others out. Connections waiting for an answer (a query in flight: for a silent upstream server
// up to the forwarder's time-out) are bounded to MAX_WAITING_PER_ADDRESS of one address and
// MAX_WAITING in all: beyond these bounds the one that has waited longest makes room; within
// them the one that has been idle longest does, then the one that has waited longest. A query
// answered from the records or the cache is in flight for a moment only, so such connections are
// never the ones to go, and one that has just opened or been answered goes last (its client gets
// GRACE_MS to send its query). At most MAX_QUERIES_IN_FLIGHT queries of one connection wait for
// their answers and MAX_OUTPUT bytes of answers it has not read (beyond that its further queries
// wait in the system's buffer). Without a query in flight a connection is closed when it has
// been quiet for IDLE_TIMEOUT_MS since it opened, its last query was taken or its last answer
// bytes were written, or when a message it has begun is not whole IDLE_TIMEOUT_MS after its first
// byte: bytes that trickle in do not keep it open. One that sends a length no DNS message can
// have is closed at once.
//
// open, start and stop are called from the owner's thread; the responses arrive from any thread.

#include "dns/ZuDNSServerWorker.h"

#include "ZuIPAddress.h"
#include "ZuServerSocket.h"
#include "ZuThread.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

class ZuDNSTCPServer : public ZuRunable {
public:
    using Sender = ZuDNSServerWorker::Sender;
    // Hands one query (valid for the call only) to a worker, whose responses go to replyTo.
    // Returns when a worker has taken it; false when it was not taken (the server stops).
    using Dispatch = std::function<bool(const unsigned char* data, int length, Sender replyTo)>;

    static constexpr int MAX_CONNECTIONS = 64;
    static constexpr int MAX_CONNECTIONS_PER_ADDRESS = 8;
    static constexpr int MAX_WAITING_PER_ADDRESS = MAX_CONNECTIONS_PER_ADDRESS / 2;
    static constexpr int MAX_WAITING = MAX_CONNECTIONS / 2;
    static constexpr int MAX_QUERIES_IN_FLIGHT = 16;
    static constexpr std::size_t MAX_OUTPUT = 256 * 1024;
    static constexpr int IDLE_TIMEOUT_MS = 10000;
    // How long a connection that has just opened or been answered keeps its place against
    // newcomers while others can make room: time for its client to send the query.
    static constexpr int GRACE_MS = 250;

    ZuDNSTCPServer();
    ZuDNSTCPServer(const ZuDNSTCPServer&) = delete;
    ZuDNSTCPServer& operator=(const ZuDNSTCPServer&) = delete;
    // Stops the thread and closes every connection.
    ~ZuDNSTCPServer() override;

    // Binds a listening TCP socket to local (host: dotted address, "" for every address) and
    // port. Throws ZuSocketException "Cannot bind to %s:%u" (-2), as the UDP socket's bind.
    void open(const char* host, int port);
    // Starts the thread unless it runs; queries go to dispatch.
    void start(Dispatch dispatch);
    // Ends the thread (waiting up to ms milliseconds), closes the listener and every connection.
    void stop(ZuULong ms);
    bool isActive() const { return active; }
    // The bound port (the system's choice when open was given 0).
    int getPort() const { return listener.getPort(); }
    // How long a connection may stay quiet, and a message take from its first byte
    // (IDLE_TIMEOUT_MS unless set); set before start.
    void setIdleTimeout(int ms) { idleTimeoutMs = ms; }
    // How long a connection keeps its place after it opened or was answered (GRACE_MS unless
    // set); set before start.
    void setGrace(int ms) { graceMs = ms; }

    void run() override;

private:
    struct Wakeup;
    struct Connection;
    struct Ticket;
    using Clock = std::chrono::steady_clock;

    void acceptAll();
    bool admit(const std::string& peer);
    bool makeRoom();
    bool onReadable(Connection& connection);
    void service(int fd);
    void takeQueries(const std::shared_ptr<Connection>& connection);
    bool flush(Connection& connection);
    void rearm(Connection& connection);
    void closeConnection(int fd);
    void closeAll();
    int checkTimers();

    ZuServerSocket listener;
    Dispatch dispatch;
    int pollFd;
    std::shared_ptr<Wakeup> wakeup;
    std::atomic<bool> stopRequested;
    bool acceptPaused;
    int idleTimeoutMs;
    int graceMs;
    Clock::time_point acceptResume;
    std::map<int, std::shared_ptr<Connection>> connections;
};
