#pragma once
// ZuDNSServerWorker: one of the DNS server's worker threads. The server's receiving threads hand
// it one query at a time (a UDP datagram, or a message of a TCP connection); the worker parses
// it, answers each question from the record database or the answer cache, and sends the response
// to the client. A question the database cannot answer goes to the forwarder (ZuDNSForwarder),
// which asks the upstream name server and answers the client later: the worker never waits for
// the upstream server.

#include "dns/ZuDNSMessage.h"

#include "ZuThread.h"
#include "ZuTypes.h"

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class CorvaneControl;
class ZuDatagramSocket;
class ZuDNSCache;
class ZuDNSDatabase;
class ZuDNSForwarder;
class ZuDNSResponse;
struct ServerCFG;

class ZuDNSServerWorker : public ZuRunable {
public:
    // Receives each datagram meant for the client.
    using Sender = std::function<void(const unsigned char* data, int length)>;

    static constexpr int UPSTREAM_PORT = 53;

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
    // The forwarder of the questions that go upstream (not owned; outlives the worker). Without
    // one, such questions are answered SERVFAIL.
    void setForwarder(ZuDNSForwarder* forwarder) { this->forwarder = forwarder; }
    // Starts the thread at the highest priority unless it runs.
    void start();
    // Called by the server thread only. Ignored while busy; otherwise copies the datagram (at
    // most 512 bytes), keeps the socket and the client's address, and wakes the thread.
    void assign(ZuDatagramSocket* replySocket, const unsigned char* data, int length,
                const sockaddr_in6& client);
    // The same for a query that came over TCP (at most 65535 bytes): its responses go to
    // replyTo, each a whole message (the connection frames it), and are never cut.
    void assignStream(const unsigned char* data, int length, Sender replyTo);
    // True while a question is being handled. Thread-safe.
    bool isBusy() const { return busy.load(); }
    // Asks the thread to end; with join waits up to ms milliseconds for it.
    void stop(bool join, ZuULong ms);
    void run() override;

    // Answers the query: every response for the client goes to send, now or, for a question that
    // goes upstream, later from the forwarder's thread (so send must not refer to anything that
    // changes with the next query). stream: the query came over TCP, so a response may take up
    // to 65535 bytes; over UDP it takes at most 512. localOnly: a query that needs the upstream
    // server is left alone (nothing sent, result false); the rest, answered from the records and
    // the cache, costs no waiting. True when the query was answered. Throws ZuException when the
    // query is dropped without an answer (see ZuDNSMessage::parseQuery). Reads the database and
    // the cache only, so it may also run on another thread than the worker's, while the database
    // is not reloaded.
    bool handleRequest(const unsigned char* data, int length, const Sender& send, bool stream = false,
                       bool localOnly = false);
    // Keeps an upstream answer to an A or AAAA question in the cache (ZuDNSCache::storeAnswer).
    void store(const ZuDNSMessage::Question& question, const unsigned char* answer, int length);

    // CNAME steps followed for one question; a longer chain (or a loop) is answered SERVFAIL.
    static constexpr int MAX_ALIAS_STEPS = 8;

private:
    // The question that goes to the upstream server: the client's own, or the target of a local
    // alias.
    struct UpstreamQuestion {
        std::vector<unsigned char> wire;  // name, TYPE, CLASS as sent
        std::string name;                 // its key (ZuDNSMessage::Question::name)
        std::uint16_t type = 0;
        bool aliasTarget = false;         // its answer follows the alias's CNAME records
    };
    enum class AliasEnd { Answered, Upstream, Broken };

    const ZuDNSDatabase::RecordList* lookup(const ZuDNSMessage::Question& question) const;
    AliasEnd followAlias(const ZuDNSMessage::Question& question, ZuDNSResponse& response,
                         std::string& target) const;
    static bool upstreamQuestion(const unsigned char* query, const ZuDNSMessage::Question& question,
                                 const std::string& target, UpstreamQuestion& ask);
    bool cachedAnswer(const std::string& name, int type, std::string& copy);
    bool answerFromCache(const unsigned char* query, const ZuDNSMessage::Question& question,
                         const Sender& send, int limit);
    bool answerAliasFromCache(const ZuDNSResponse& response, const std::string& target, int type,
                              const Sender& send, int limit);
    bool upstreamAddress(sockaddr_in& out) const;
    bool forward(const unsigned char* query, const UpstreamQuestion& question,
                 const sockaddr_in& upstream, const ZuDNSResponse& fallback, const Sender& send,
                 bool stream);
    bool cacheEnabled() const;

    std::atomic<bool> stopRequested;
    std::atomic<bool> busy;
    CorvaneControl* control;
    const ServerCFG* config;
    int index;
    std::vector<unsigned char> request;
    int requestLength;
    ZuDatagramSocket* replySocket;
    sockaddr_in6 client;
    Sender streamReply;  // set for a query of a TCP connection
    ZuDNSDatabase* database;
    ZuDNSCache* cache;
    ZuDNSForwarder* forwarder;
    std::function<void()> onIdle;
};
