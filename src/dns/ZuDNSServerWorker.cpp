#include "dns/ZuDNSServerWorker.h"

#include "dns/ZuDNSCache.h"
#include "dns/ZuDNSDatabase.h"
#include "dns/ZuDNSForwarder.h"
#include "dns/ZuDatagramSocket.h"
#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"
#include "ZuIPAddress.h"

#include <sys/random.h>

#include <arpa/inet.h>

#include <cstring>
#include <ctime>
#include <string>

namespace {

using Message = ZuDNSMessage;

std::uint64_t now()
{
    return static_cast<std::uint64_t>(std::time(nullptr));
}

// An unpredictable query ID (RFC 5452 4.3): together with the system's random source port it
// keeps an off-path attacker from guessing the upstream query.
std::uint16_t randomId()
{
    std::uint16_t id = 0;
    while (::getrandom(&id, sizeof id, 0) != sizeof id) {
    }
    return id;
}

}  // namespace

ZuDNSServerWorker::ZuDNSServerWorker()
    : stopRequested(false)
    , busy(false)
    , control(nullptr)
    , config(nullptr)
    , index(0)
    , requestLength(0)
    , replySocket(nullptr)
    , client{}
    , database(nullptr)
    , cache(nullptr)
    , forwarder(nullptr)
{
    request.reserve(Message::MAX_UDP_SIZE);
}

ZuDNSServerWorker::~ZuDNSServerWorker()
{
    try {
        // A query is answered without waiting for anyone; the thread then sees the stop.
        stop(true, 3000);
        if (active)
            thread.kill();
    } catch (...) {
    }
}

void ZuDNSServerWorker::init(CorvaneControl* control, ZuDNSDatabase* database, ZuDNSCache* cache,
                             int index, std::function<void()> onIdle)
{
    this->control = control;
    this->config = control != nullptr ? control->getConfig() : nullptr;
    this->database = database;
    this->cache = cache;
    this->index = index;
    this->onIdle = std::move(onIdle);
}

void ZuDNSServerWorker::start()
{
    if (active)
        return;
    stopRequested = false;
    // Set before the thread runs, so that the server never hands work to a worker still starting.
    busy = true;
    if (thread.start(this))
        thread.setPriority(ZuThread::PRIORITY_HIGHEST);
    else
        busy = false;
}

void ZuDNSServerWorker::assign(ZuDatagramSocket* socket, const unsigned char* data, int length,
                               const sockaddr_in6& from)
{
    if (busy)
        return;
    replySocket = socket;
    client = from;
    streamReply = nullptr;
    requestLength = length < 0 ? 0 : length > Message::MAX_UDP_SIZE ? Message::MAX_UDP_SIZE : length;
    request.assign(data, data + requestLength);
    busy = true;
    thread.signal();
}

void ZuDNSServerWorker::assignStream(const unsigned char* data, int length, Sender replyTo)
{
    if (busy)
        return;
    replySocket = nullptr;
    streamReply = std::move(replyTo);
    requestLength = length < 0 ? 0 : length > Message::MAX_TCP_SIZE ? Message::MAX_TCP_SIZE : length;
    request.assign(data, data + requestLength);
    busy = true;
    thread.signal();
}

void ZuDNSServerWorker::stop(bool join, ZuULong ms)
{
    if (!active)
        return;
    stopRequested = true;
    thread.signal();
    if (join)
        thread.join(ms);
}

void ZuDNSServerWorker::run()
{
    try {
        for (;;) {
            busy = false;
            if (onIdle)
                onIdle();
            if (!thread.wait(0) || stopRequested)
                break;
            try {
                if (streamReply) {
                    handleRequest(request.data(), requestLength, streamReply, true);
                } else {
                    // The address is taken by value: a forwarded question is answered after this
                    // worker has moved on to other clients.
                    ZuDatagramSocket* socket = replySocket;
                    sockaddr_in6 to = client;
                    handleRequest(request.data(), requestLength,
                                  [socket, to](const unsigned char* data, int length) {
                                      socket->sendTo(data, length, to);
                                  });
                }
            } catch (ZuException&) {
                // A dropped query or an unreachable client: nothing is sent, nothing logged,
                // so a flood of bad datagrams cannot flood the log either.
            }
            // The reply path of a TCP query lives only as long as the query: the connection
            // counts it done once no copy is left.
            streamReply = nullptr;
        }
    } catch (ZuException& e) {
        if (control != nullptr)
            control->log(ZuFormattedString("DNS-Server: %s", e.toString()), -1, nullptr);
    } catch (...) {
    }
    busy = false;
}

bool ZuDNSServerWorker::cacheEnabled() const
{
    return cache != nullptr && config != nullptr && config->enableDNSCache;
}

const ZuDNSDatabase::RecordList* ZuDNSServerWorker::lookup(const Message::Question& question) const
{
    const char* name = question.name.c_str();
    switch (question.type) {
    case Message::TYPE_A: return database->lookupA(name);
    case Message::TYPE_AAAA: return database->lookupAAAA(name);
    case Message::TYPE_CNAME: return database->lookupCNAME(name);
    case Message::TYPE_PTR: return database->lookupPTR(name);
    case Message::TYPE_MX: return database->lookupMX(name);
    case Message::TYPE_TXT: return database->lookupTXT(name);
    default: return nullptr;
    }
}

bool ZuDNSServerWorker::handleRequest(const unsigned char* data, int length, const Sender& send, bool stream,
                                      bool localOnly)
{
    Message::Question questions[Message::MAX_QUESTIONS];
    int count = Message::parseQuery(data, length, questions);
    const int limit = stream ? Message::MAX_TCP_SIZE : Message::MAX_UDP_SIZE;
    ZuDNSResponse response(data, count > 0 ? questions[count - 1].end : Message::HEADER_SIZE, limit);
    // The one question of this query that goes upstream; the upstream's answer (or the cached
    // one) is then the whole response.
    const Message::Question* forwarded = nullptr;
    sockaddr_in upstream{};
    for (int i = 0; i < count; ++i) {
        const Message::Question& question = questions[i];
        if (question.qclass != Message::CLASS_IN) {
            response.addRcode(Message::RCODE_NOTIMP);
            continue;
        }
        const ZuDNSDatabase::RecordList* records = lookup(question);
        if (response.hasRcodeBits(Message::RCODE_NOTIMP))
            continue;
        if (records != nullptr && !records->empty()) {
            for (const ZuDNSDatabase::_SDNSRecord& record : *records)
                response.writeAnswer(question, record);
        } else if (database->hasForwardServer()) {
            if (forwarded == nullptr && cacheEnabled() && answerFromCache(data, question, send, limit))
                return true;
            if (forwarded == nullptr && upstreamAddress(upstream))
                forwarded = &question;
            // What the client hears when no answer comes: no answer in time is no proof that
            // the name does not exist (RFC 2308 7.1).
            response.addRcode(Message::RCODE_SERVFAIL);
        } else {
            response.addRcode(Message::RCODE_NXDOMAIN);
        }
    }
    if (forwarded != nullptr && localOnly)
        return false;
    if (forwarded != nullptr && forward(data, *forwarded, upstream, response, send, stream))
        return true;
    send(response.data(), response.length());
    return true;
}

bool ZuDNSServerWorker::answerFromCache(const unsigned char* query, const Message::Question& question,
                                        const Sender& send, int limit)
{
    std::string copy;
    {
        std::lock_guard<std::recursive_mutex> guard(cache->getLock());
        ZuDNSCache::_SDNSCache* entry = cache->get(question.name.c_str(), question.type);
        if (entry == nullptr)
            return false;
        std::uint64_t time = now();
        if (!entry->isFresh(time)) {
            cache->remove(question.name.c_str(), question.type);
            return false;
        }
        entry->lastUsed = time;
        copy.assign(static_cast<const char*>(entry->response), entry->response.length());
    }
    int questionEnd = Message::HEADER_SIZE + (question.end - question.start);
    if (copy.size() < static_cast<std::size_t>(questionEnd))
        return false;
    // The stored answer carries the ID of the query that filled the cache.
    copy[0] = static_cast<char>(query[0]);
    copy[1] = static_cast<char>(query[1]);
    unsigned char* bytes = reinterpret_cast<unsigned char*>(copy.data());
    send(bytes, Message::truncateToQuestion(bytes, static_cast<int>(copy.size()), questionEnd, limit));
    return true;
}

// The upstream name server's address; false when it cannot be asked (a name that does not
// resolve, or the DNS server's own address, where the question would come back to us).
bool ZuDNSServerWorker::upstreamAddress(sockaddr_in& out) const
{
    try {
        ZuIPAddress target(database->getForwardServer(), UPSTREAM_PORT);
        if (database->isOwnAddress(static_cast<std::uint32_t>(target.getIpAddress())))
            return false;
        out = sockaddr_in{};
        out.sin_family = AF_INET;
        out.sin_addr.s_addr = static_cast<in_addr_t>(target.getIpAddress());
        out.sin_port = htons(static_cast<std::uint16_t>(UPSTREAM_PORT));
        return true;
    } catch (ZuException&) {
        return false;
    }
}

bool ZuDNSServerWorker::forward(const unsigned char* query, const Message::Question& question,
                                const sockaddr_in& upstream, const ZuDNSResponse& fallback,
                                const Sender& send, bool stream)
{
    if (forwarder == nullptr)
        return false;
    ZuDNSForwarder::Question out;
    out.upstream = upstream;
    // The query's header with a fresh ID and this question alone (RFC 5452 9.2).
    int questionLength = question.end - question.start;
    out.query.resize(static_cast<std::size_t>(Message::HEADER_SIZE + questionLength));
    Message::put16(out.query.data(), randomId());
    out.query[2] = query[2];
    out.query[3] = query[3];
    Message::put16(out.query.data() + 4, 1);
    std::memcpy(out.query.data() + Message::HEADER_SIZE, query + question.start,
                static_cast<std::size_t>(questionLength));
    std::memcpy(&out.clientId, query, 2);
    out.fallback.assign(fallback.data(), fallback.data() + fallback.length());
    out.cacheName = question.name;
    out.cacheType = question.type;
    out.cache = cacheEnabled();
    out.stream = stream;
    out.send = send;
    return forwarder->submit(std::move(out));
}

void ZuDNSServerWorker::store(const Message::Question& question, const unsigned char* answer, int length)
{
    if (cache != nullptr)
        cache->storeAnswer(question.name.c_str(), question.type, answer, length);
}
