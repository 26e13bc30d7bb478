#pragma once
// ZuDNSForwarder: the questions the DNS server forwards to its upstream name server, and the
// thread that waits for their answers, so that no worker waits for the upstream server. A worker
// hands a question over and goes on with the next query; the forwarder's thread matches each
// upstream answer to its question, sends it to the client, keeps address answers in the cache,
// and answers SERVFAIL for a question that gets no answer within the time-out.
//
// Each question goes out on a socket of its own connected to the upstream server (the system
// drops datagrams from any other address or port) with a fresh random ID, and an answer must
// repeat the ID and the question (RFC 5452); anything else is ignored. The table of waiting
// questions is bounded: when it is full, the oldest one is answered SERVFAIL and dropped.
//
// A question that a client asked over TCP goes upstream over TCP too, so its answer arrives
// whole; over UDP a client gets at most 512 bytes (a longer answer is cut to its question with
// TC set, and the client asks again over TCP).
//
// Thread-safe: submit and pendingCount from any thread; start and stop from the owner's thread.

#include "dns/ZuDNSMessage.h"

#include "ZuThread.h"
#include "ZuTypes.h"

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class ZuDNSCache;

class ZuDNSForwarder : public ZuRunable {
public:
    using Sender = std::function<void(const unsigned char* data, int length)>;

    static constexpr int DEFAULT_TIMEOUT_MS = 1000;
    static constexpr std::size_t DEFAULT_MAX_PENDING = 512;

    // One forwarded question.
    struct Question {
        sockaddr_in upstream{};              // the upstream name server
        std::vector<unsigned char> query;    // header with a fresh ID, then the one question
        std::uint16_t clientId = 0;          // the ID of the client's query (network order bytes)
        std::vector<unsigned char> fallback; // the response when no answer comes (SERVFAIL)
        std::string cacheName;               // the question's key (ZuDNSMessage::Question::name)
        int cacheType = 0;                   // its type; answers are kept only when caching is on
        bool cache = false;
        bool stream = false;                 // asked over TCP: upstream over TCP, never cut
        Sender send;                         // delivers a response to the client
        // Set for the target of a local alias: the response that holds the client's questions
        // and the alias's CNAME records (its questions end at prefixQuestionEnd); the upstream's
        // answer records are appended to it (ZuDNSMessage::appendUpstreamAnswers). Empty: the
        // upstream's answer goes to the client as it came.
        std::vector<unsigned char> prefix;
        int prefixQuestionEnd = 0;
    };

    // The answers go into cache (not owned; may be null). maxPending bounds the waiting
    // questions; timeoutMs is how long each waits for its answer.
    explicit ZuDNSForwarder(ZuDNSCache* cache = nullptr, std::size_t maxPending = DEFAULT_MAX_PENDING,
                            int timeoutMs = DEFAULT_TIMEOUT_MS);
    ZuDNSForwarder(const ZuDNSForwarder&) = delete;
    ZuDNSForwarder& operator=(const ZuDNSForwarder&) = delete;
    // Stops the thread; questions still waiting get no answer.
    ~ZuDNSForwarder() override;

    // Starts the thread unless it runs. Throws ZuException when the system refuses the waiting
    // set.
    void start();
    // Ends the thread (waiting up to ms milliseconds) and drops every waiting question unanswered.
    void stop(ZuULong ms);
    bool isActive() const { return active; }

    // Sends the question upstream and keeps it until its answer or its time-out; the client hears
    // through question.send, from the forwarder's thread (or from this call, for the oldest
    // question dropped to make room). False, with nothing sent, when the question cannot be sent
    // (no socket, no route, forwarder not running): the caller answers the client itself.
    bool submit(Question question);
    // Questions waiting for their answers.
    std::size_t pendingCount();

    void run() override;

private:
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Question question;
        int fd = -1;
        std::uint64_t serial = 0;
        Clock::time_point deadline;
        // TCP: bytes of the framed query sent so far, the answer read so far.
        std::size_t sent = 0;
        bool connected = false;
        std::vector<unsigned char> received;
    };
    using PendingList = std::list<Pending>;

    int openSocket(const Question& question);
    void onEvent(std::uint64_t serial);
    bool readDatagrams(Pending& entry, bool& failed);
    bool advanceStream(Pending& entry, bool& failed);
    void deliver(Pending& entry);
    void expire();
    int nextTimeout();
    // Takes the entry out of the table (the caller holds the lock); its socket is closed.
    Pending release(PendingList::iterator it);
    void wake();

    ZuDNSCache* cache;
    std::size_t maxPending;
    int timeoutMs;
    int pollFd;
    int wakeFd;
    bool stopRequested;
    std::mutex lock;
    PendingList pending;
    std::unordered_map<std::uint64_t, PendingList::iterator> bySerial;
    std::uint64_t nextSerial;
    std::vector<unsigned char> buffer;  // the thread's receive buffer
};
