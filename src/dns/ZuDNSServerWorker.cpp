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
    // one) is then the whole response, or follows the CNAME records of a local alias.
    bool forwarding = false;
    UpstreamQuestion ask;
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
            continue;
        }
        std::string target;
        if (question.type == Message::TYPE_A || question.type == Message::TYPE_AAAA) {
            const ZuDNSDatabase::RecordList* aliases = database->lookupCNAME(question.name.c_str());
            if (aliases != nullptr && !aliases->empty()) {
                AliasEnd end = followAlias(question, response, target);
                if (end == AliasEnd::Broken)
                    response.addRcode(Message::RCODE_SERVFAIL);
                // Without an upstream server the alias is answered as an authoritative server
                // answers it: its CNAME records alone.
                if (end != AliasEnd::Upstream || !database->hasForwardServer())
                    continue;
            }
        }
        if (database->hasForwardServer()) {
            if (!forwarding && cacheEnabled()) {
                bool answered = target.empty() ? answerFromCache(data, question, send, limit)
                                               : answerAliasFromCache(response, target, question.type, send, limit);
                if (answered)
                    return true;
            }
            if (!forwarding && upstreamAddress(upstream))
                forwarding = upstreamQuestion(data, question, target, ask);
            // What the client hears when no answer comes: no answer in time is no proof that
            // the name does not exist (RFC 2308 7.1).
            response.addRcode(Message::RCODE_SERVFAIL);
        } else {
            response.addRcode(Message::RCODE_NXDOMAIN);
        }
    }
    if (forwarding && localOnly)
        return false;
    if (forwarding && forward(data, ask, upstream, response, send, stream))
        return true;
    send(response.data(), response.length());
    return true;
}

// The question to ask upstream: the client's own as it came, or the target of its local alias
// (target not empty). False when the target cannot be written as a question.
bool ZuDNSServerWorker::upstreamQuestion(const unsigned char* query, const Message::Question& question,
                                         const std::string& target, UpstreamQuestion& ask)
{
    ask.type = question.type;
    ask.aliasTarget = !target.empty();
    if (!ask.aliasTarget) {
        ask.name = question.name;
        ask.wire.assign(query + question.start, query + question.end);
        return true;
    }
    ask.name = target;
    ask.wire.resize(Message::MAX_NAME + 4);
    int end = ZuDNSResponse::encodeName(ask.wire.data(), 0, Message::MAX_NAME, target.c_str());
    if (end < 0)
        return false;
    Message::put16(ask.wire.data() + end, question.type);
    Message::put16(ask.wire.data() + end + 2, question.qclass);
    ask.wire.resize(static_cast<std::size_t>(end + 4));
    return true;
}

// An A or AAAA question for a local alias is answered as a DNS server answers it (RFC 1034 4.3.2,
// step 3a): the alias's CNAME record, then the records of the question's type of the target's
// name, following the target's own alias in turn, for at most MAX_ALIAS_STEPS steps. Upstream:
// the chain ends at a name this server holds nothing of, whose key is then in target.
ZuDNSServerWorker::AliasEnd ZuDNSServerWorker::followAlias(const Message::Question& question,
                                                           ZuDNSResponse& response, std::string& target) const
{
    std::string name = question.name;
    std::string owner;  // the name the next record belongs to; empty: the question's own
    for (int step = 0; step < MAX_ALIAS_STEPS; ++step) {
        const ZuDNSDatabase::RecordList* aliases = database->lookupCNAME(name.c_str());
        if (aliases == nullptr || aliases->empty())
            return AliasEnd::Answered;
        // A name has one CNAME record (RFC 1034 3.6.2); of several in the file the first counts.
        const ZuDNSDatabase::_SDNSRecord& alias = aliases->front();
        if (!response.writeRecord(question, owner.empty() ? nullptr : owner.c_str(), Message::TYPE_CNAME, alias))
            return response.isTruncated() ? AliasEnd::Answered : AliasEnd::Broken;
        owner = static_cast<const char*>(alias.data);
        name = owner + ".";
        const ZuDNSDatabase::RecordList* records = question.type == Message::TYPE_A ? database->lookupA(name.c_str())
                                                                                    : database->lookupAAAA(name.c_str());
        if (records != nullptr && !records->empty()) {
            for (const ZuDNSDatabase::_SDNSRecord& record : *records)
                response.writeRecord(question, owner.c_str(), question.type, record);
            return AliasEnd::Answered;
        }
        const ZuDNSDatabase::RecordList* next = database->lookupCNAME(name.c_str());
        if (next != nullptr && !next->empty())
            continue;
        // A name of the record file without records of this type has no such answer.
        if (database->hasName(name.c_str()))
            return AliasEnd::Answered;
        target = name;
        return AliasEnd::Upstream;
    }
    return AliasEnd::Broken;
}

// A copy of the fresh cache entry of name and type; a stale one is removed.
bool ZuDNSServerWorker::cachedAnswer(const std::string& name, int type, std::string& copy)
{
    std::lock_guard<std::recursive_mutex> guard(cache->getLock());
    ZuDNSCache::_SDNSCache* entry = cache->get(name.c_str(), type);
    if (entry == nullptr)
        return false;
    std::uint64_t time = now();
    if (!entry->isFresh(time)) {
        cache->remove(name.c_str(), type);
        return false;
    }
    entry->lastUsed = time;
    copy.assign(static_cast<const char*>(entry->response), entry->response.length());
    return true;
}

bool ZuDNSServerWorker::answerFromCache(const unsigned char* query, const Message::Question& question,
                                        const Sender& send, int limit)
{
    std::string copy;
    if (!cachedAnswer(question.name, question.type, copy))
        return false;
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

// The cached upstream answer for the target of a local alias, after the alias's CNAME records.
bool ZuDNSServerWorker::answerAliasFromCache(const ZuDNSResponse& response, const std::string& target, int type,
                                             const Sender& send, int limit)
{
    std::string copy;
    if (!cachedAnswer(target, type, copy))
        return false;
    std::vector<unsigned char> out(response.data(), response.data() + response.length());
    if (!Message::appendUpstreamAnswers(out, response.questionsEnd(),
                                        reinterpret_cast<const unsigned char*>(copy.data()),
                                        static_cast<int>(copy.size()), limit))
        return false;
    send(out.data(), static_cast<int>(out.size()));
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

bool ZuDNSServerWorker::forward(const unsigned char* query, const UpstreamQuestion& question,
                                const sockaddr_in& upstream, const ZuDNSResponse& fallback,
                                const Sender& send, bool stream)
{
    if (forwarder == nullptr)
        return false;
    ZuDNSForwarder::Question out;
    out.upstream = upstream;
    // The query's header with a fresh ID and this question alone (RFC 5452 9.2).
    out.query.resize(Message::HEADER_SIZE + question.wire.size());
    Message::put16(out.query.data(), randomId());
    out.query[2] = query[2];
    out.query[3] = query[3];
    Message::put16(out.query.data() + 4, 1);
    std::memcpy(out.query.data() + Message::HEADER_SIZE, question.wire.data(), question.wire.size());
    std::memcpy(&out.clientId, query, 2);
    out.fallback.assign(fallback.data(), fallback.data() + fallback.length());
    if (question.aliasTarget) {
        out.prefix = out.fallback;
        out.prefixQuestionEnd = fallback.questionsEnd();
    }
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
