#include "dns/ZuDNSServerWorker.h"

#include "dns/ZuDNSCache.h"
#include "dns/ZuDNSDatabase.h"
#include "dns/ZuDatagramSocket.h"
#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"
#include "ZuIPAddress.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;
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
    , request{}
    , requestLength(0)
    , replySocket(nullptr)
    , client{}
    , database(nullptr)
    , cache(nullptr)
{
}

ZuDNSServerWorker::~ZuDNSServerWorker()
{
    try {
        // An upstream question takes at most a second; the thread then sees the stop.
        stop(true, 3 * UPSTREAM_TIMEOUT_MS);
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
    requestLength = length < 0 ? 0 : length > Message::MAX_UDP_SIZE ? Message::MAX_UDP_SIZE : length;
    std::memcpy(request, data, static_cast<std::size_t>(requestLength));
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
                handleRequest(request, requestLength,
                              [this](const unsigned char* data, int length) { sendToClient(data, length); });
            } catch (ZuException&) {
                // A dropped query or an unreachable client: nothing is sent, nothing logged,
                // so a flood of bad datagrams cannot flood the log either.
            }
        }
    } catch (ZuException& e) {
        if (control != nullptr)
            control->log(ZuFormattedString("DNS-Server: %s", e.toString()), -1, nullptr);
    } catch (...) {
    }
    busy = false;
}

void ZuDNSServerWorker::sendToClient(const unsigned char* data, int length)
{
    replySocket->sendTo(data, length, client);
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

void ZuDNSServerWorker::handleRequest(const unsigned char* data, int length, const Sender& send)
{
    Message::Question questions[Message::MAX_QUESTIONS];
    int count = Message::parseQuery(data, length, questions);
    ZuDNSResponse response(data, count > 0 ? questions[count - 1].end : Message::HEADER_SIZE);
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
            try {
                // The upstream's answer (or the cached one) is the whole response.
                forward(data, question, send);
                return;
            } catch (ZuException&) {
                // No answer in time is no proof that the name does not exist (RFC 2308 7.1).
                response.addRcode(Message::RCODE_SERVFAIL);
            }
        } else {
            response.addRcode(Message::RCODE_NXDOMAIN);
        }
    }
    send(response.data(), response.length());
}

int ZuDNSServerWorker::forward(const unsigned char* query, const Message::Question& question,
                               const Sender& send)
{
    int length = 0;
    if (cacheEnabled() && answerFromCache(query, question, send, length))
        return length;
    unsigned char answer[4096];
    length = askUpstream(query, question, answer, sizeof answer);
    if (length > Message::MAX_UDP_SIZE) {
        // Never more than 512 bytes to the client: the header and question, marked truncated.
        int questionsEnd = Message::HEADER_SIZE + (question.end - question.start);
        answer[2] = static_cast<unsigned char>(answer[2] | Message::FLAG_TC);
        std::memset(answer + 6, 0, 6);
        send(answer, questionsEnd);
        return questionsEnd;
    }
    send(answer, length);
    if (cacheEnabled())
        store(question, answer, length);
    return length;
}

bool ZuDNSServerWorker::answerFromCache(const unsigned char* query, const Message::Question& question,
                                        const Sender& send, int& length)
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
    if (copy.size() < 2)
        return false;
    // The stored answer carries the ID of the query that filled the cache.
    copy[0] = static_cast<char>(query[0]);
    copy[1] = static_cast<char>(query[1]);
    send(reinterpret_cast<const unsigned char*>(copy.data()), static_cast<int>(copy.size()));
    length = static_cast<int>(copy.size());
    return true;
}

int ZuDNSServerWorker::askUpstream(const unsigned char* query, const Message::Question& question,
                                   unsigned char* answer, int size)
{
    ZuIPAddress target(database->getForwardServer(), UPSTREAM_PORT);
    if (database->isOwnAddress(static_cast<std::uint32_t>(target.getIpAddress())))
        throw ZuException("Forwarding to the DNS server's own address refused", -1);
    // The query's header with a fresh ID and this question alone (RFC 5452 9.2).
    unsigned char upstreamQuery[Message::MAX_UDP_SIZE];
    int questionLength = question.end - question.start;
    std::uint16_t id = randomId();
    Message::put16(upstreamQuery, id);
    upstreamQuery[2] = query[2];
    upstreamQuery[3] = query[3];
    Message::put16(upstreamQuery + 4, 1);
    std::memset(upstreamQuery + 6, 0, 6);
    std::memcpy(upstreamQuery + Message::HEADER_SIZE, query + question.start,
                static_cast<std::size_t>(questionLength));
    // A connected socket: the system drops datagrams from any other address or port.
    ZuDatagramSocket upstream(target);
    upstream.create();
    upstream.connect();
    upstream.write(upstreamQuery, static_cast<ZuULong>(Message::HEADER_SIZE + questionLength));
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(UPSTREAM_TIMEOUT_MS);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        int length = left > 0 ? upstream.receive(answer, size, static_cast<int>(left)) : -1;
        if (length < 0)
            throw ZuException("The upstream name server did not answer in time", -1);
        // A datagram with another ID or question is a stale or forged answer: wait on.
        if (Message::answersQuestion(answer, length < size ? length : size, id,
                                     query + question.start, questionLength)) {
            answer[0] = query[0];
            answer[1] = query[1];
            return length;
        }
    }
}

void ZuDNSServerWorker::store(const Message::Question& question, const unsigned char* answer, int length)
{
    // Only address answers are kept, under the question's own type: an AAAA answer never
    // answers an A question.
    if (question.type != Message::TYPE_A && question.type != Message::TYPE_AAAA)
        return;
    int lastType = 0;
    int ttl = 0;
    if (!Message::walkAnswer(answer, length, lastType, ttl) || lastType != question.type)
        return;
    try {
        ZuDNSCache::_SDNSCache entry;
        entry.response.assign(reinterpret_cast<const char*>(answer), static_cast<ZuULong>(length));
        entry.stored = now();
        entry.lastUsed = entry.stored;
        entry.ttl = ttl;
        cache->put(question.name.c_str(), entry, question.type);
    } catch (ZuException&) {
        // A full heap only costs the cache entry.
    }
}
