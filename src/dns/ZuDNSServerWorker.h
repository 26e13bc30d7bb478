#pragma once
// ZuDNSServerWorker: one of the DNS server's worker threads. The server's receiving thread hands
// it one query datagram at a time; the worker parses it, answers each question from the record
// database, asks the upstream name server when the database has nothing (keeping the answers
// to address questions in the answer cache), and sends the response to the client.

#include "dns/ZuDNSMessage.h"

#include "ZuThread.h"
#include "ZuTypes.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>

class CorvaneControl;
class ZuDatagramSocket;
class ZuDNSCache;
class ZuDNSDatabase;
struct ServerCFG;

class ZuDNSServerWorker : public ZuRunable {
public:
    // Receives each datagram meant for the client.
    using Sender = std::function<void(const unsigned char* data, int length)>;

    static constexpr int UPSTREAM_PORT = 53;
    static constexpr int UPSTREAM_TIMEOUT_MS = 1000;

    ZuDNSServerWorker();
    ZuDNSServerWorker(const ZuDNSServerWorker&) = delete;
    ZuDNSServerWorker& operator=(const ZuDNSServerWorker&) = delete;
    // Stops the thread (waiting for a question being answered) before the object goes.
    ~ZuDNSServerWorker() override;

    // Keeps the control (and its configuration record; only enableDNSCache is read), the
    // database, the cache (all outlive the worker), the worker's number, and what the worker's
    // thread calls whenever it has become idle (may be empty).
    void init(CorvaneControl* control, ZuDNSDatabase* database, ZuDNSCache* cache, int index,
              std::function<void()> onIdle = {});
    // Starts the thread at the highest priority unless it runs.
    void start();
    // Called by the server thread only. Ignored while busy; otherwise copies the datagram (at
    // most 512 bytes), keeps the socket and the client's address, and wakes the thread.
    void assign(ZuDatagramSocket* replySocket, const unsigned char* data, int length,
                const sockaddr_in6& client);
    // True while a question is being handled. Thread-safe.
    bool isBusy() const { return busy.load(); }
    // Asks the thread to end; with join waits up to ms milliseconds for it.
    void stop(bool join, ZuULong ms);
    void run() override;

    // Answers the query datagram: every datagram for the client goes to send. Throws ZuException
    // when the query is dropped without an answer (see ZuDNSMessage::parseQuery).
    void handleRequest(const unsigned char* data, int length, const Sender& send);
    // Answers one question of the query from the cache or the upstream name server and returns
    // the bytes relayed. Throws ZuException when the upstream cannot be asked or gave no
    // matching answer within UPSTREAM_TIMEOUT_MS.
    int forward(const unsigned char* query, const ZuDNSMessage::Question& question, const Sender& send);
    // Keeps an upstream answer to an A or AAAA question in the cache under the question's name
    // and type, when it is walkable and its last record has the question's type.
    void store(const ZuDNSMessage::Question& question, const unsigned char* answer, int length);

private:
    const ZuDNSDatabase::RecordList* lookup(const ZuDNSMessage::Question& question) const;
    bool answerFromCache(const unsigned char* query, const ZuDNSMessage::Question& question,
                         const Sender& send, int& length);
    int askUpstream(const unsigned char* query, const ZuDNSMessage::Question& question,
                    unsigned char* answer, int size);
    void sendToClient(const unsigned char* data, int length);
    bool cacheEnabled() const;

    std::atomic<bool> stopRequested;
    std::atomic<bool> busy;
    CorvaneControl* control;
    const ServerCFG* config;
    int index;
    unsigned char request[ZuDNSMessage::MAX_UDP_SIZE];
    int requestLength;
    ZuDatagramSocket* replySocket;
    sockaddr_in6 client;
    ZuDNSDatabase* database;
    ZuDNSCache* cache;
    std::function<void()> onIdle;
};
