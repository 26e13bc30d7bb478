#pragma once
// ZuDNSServer: the DNS server's front object and its receiving thread. It binds a UDP socket and a
// TCP listener (ZuDNSTCPServer) on port 53, runs a pool of ZuDNSServerWorker threads, hands every
// received datagram and every query of a TCP connection to an idle worker, forwards what the
// records cannot answer through its ZuDNSForwarder (no worker waits for the upstream server),
// and keeps the record database current: it reloads it when cfg/dnsrecord.txt changes, once a
// day, and at every check during the first two minutes after an automatic start.
//
// The front end owns it (not the server manager): one object serves every restart of the HTTP
// server. Settings are read from the front end's configuration record (getConfig) where they
// are used: dnsServerIP and dnsServerThreads at start, dnsForwardTo, dnsPublicResolver and
// defaultTTL at each reload, enableDNSCache with each forwarded question.

#include "dns/ZuDNSCache.h"
#include "dns/ZuDNSDatabase.h"
#include "dns/ZuDNSForwarder.h"
#include "dns/ZuDNSServerWorker.h"
#include "dns/ZuDNSTCPServer.h"
#include "dns/ZuDatagramSocket.h"
#include "runtime/ServerComponents.h"

#include "ZuThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class CorvaneControl;
struct ServerCFG;

class ZuDNSServer : public ZuRunable, public DnsService {
public:
    static constexpr int PORT = 53;

    ZuDNSServer();
    ZuDNSServer(const ZuDNSServer&) = delete;
    ZuDNSServer& operator=(const ZuDNSServer&) = delete;
    // Stops the thread and its workers.
    ~ZuDNSServer() override;

    // Keeps the front end (it outlives the server) and its configuration record.
    void setControl(CorvaneControl* control) override;
    // Nothing while the thread runs. Otherwise logs the start, loads the database, binds the UDP
    // socket and the TCP listener and starts the thread. Throws the record-file error,
    // ZuUnknownHostException for a listen address that cannot be resolved and ZuSocketException
    // "Cannot bind to %s:%u".
    void start() override;
    // Ends the thread: the socket is shut down, which wakes its blocked receive; the thread ends
    // the TCP server, the workers and the forwarder. With join waits up to ms milliseconds (and
    // a few seconds more before the workers are deleted under a thread that still runs).
    void stop(bool join, ZuULong ms) override;
    bool isActive() const { return active; }
    void run() override;

private:
    void resetState();
    void openSocket();
    void startWorkers();
    void stopWorkers();
    void deleteWorkers();
    void serve();
    void handOff(const unsigned char* data, int length, const sockaddr_in6& client);
    // Hands a query of a TCP connection to a worker; false when the server stops.
    bool handOffStream(const unsigned char* data, int length, ZuDNSServerWorker::Sender replyTo);
    // Gives work to the next idle worker (the caller holds handOffLock); false when stopping.
    template <class Assign>
    bool giveToWorker(Assign assign);
    void checkReload();
    bool waitForIdleWorkers();
    void reload();
    void loadDatabase(ZuDNSDatabase& target);
    void log(const char* message, int level);
    // Called by a worker's thread once it is idle.
    void workerBecameIdle();
    // Waits up to ms milliseconds until ready() holds or a stop was asked for.
    template <class Ready>
    void waitForWorkers(int ms, Ready ready);

    std::atomic<bool> stopRequested;
    int workerCount;
    std::unique_ptr<ZuDNSServerWorker[]> workers;
    // Answers the TCP queries that need no upstream server on the TCP server's thread (never
    // started as a thread of its own).
    ZuDNSServerWorker localAnswers;
    CorvaneControl* control;
    const ServerCFG* config;
    std::unique_ptr<ZuDatagramSocket> socket;
    ZuDNSDatabase database;
    ZuDNSCache cache;
    ZuDNSForwarder forwarder;
    ZuDNSTCPServer tcp;
    // Hand-offs of the UDP and the TCP thread, and reloads, one at a time: a reload sees every
    // worker idle and no hand-off can make one busy meanwhile.
    std::mutex handOffLock;
    std::mutex idleLock;  // taken by a worker before it tells that it became idle
    std::condition_variable idleChanged;
    ZuString listenHost;  // dnsServerIP at the last start
    std::uint32_t listenAddress;
    int nextWorker;
    bool busyLogArmed;
    bool errorLogArmed;
    std::uint64_t lastCheck;
    std::uint64_t startTime;
    std::uint64_t lastDailyReload;
};

// A new DNS server for the components of the program.
std::unique_ptr<DnsService> createDnsService();
