// Fuzz target: upstream answers into the DNS answer cache (ZuDNSMessage::answersQuestion and
// ZuDNSServerWorker::store with its TTL walk).
//
// Input: one upstream datagram. It is checked against the question "www.example.test" type A
// with its own ID, then stored. The invariants: an answer that does not repeat the question is
// never taken; a stored entry holds the datagram byte for byte with a TTL of at most one day,
// and only when the walk accepts the datagram and its last record is an A record.

#include "FuzzSupport.h"

#include "dns/ZuDNSCache.h"
#include "dns/ZuDNSMessage.h"
#include "dns/ZuDNSServerWorker.h"
#include "runtime/ServerCFG.h"

#include <cstring>
#include <mutex>

namespace {

const unsigned char QUERY[] = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 3, 'w', 'w', 'w', 7, 'e', 'x', 'a',
                               'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static ZuDNSCache cache;
    static ZuDNSServerWorker worker;
    static ZuDNSMessage::Question question;
    static bool ready = [] {
        worker.init(nullptr, nullptr, &cache, 0);
        ZuDNSMessage::Question questions[ZuDNSMessage::MAX_QUESTIONS];
        ZuDNSMessage::parseQuery(QUERY, sizeof QUERY, questions);
        question = questions[0];
        return true;
    }();
    (void)ready;
    int length = static_cast<int>(size > 512 ? 512 : size);
    const int questionLength = question.end - question.start;
    bool answers = ZuDNSMessage::answersQuestion(data, length, 0x1234, QUERY + 12, questionLength);
    if (answers)
        fuzz::require(std::memcmp(data, QUERY, 2) == 0 && data[5] == 1, "a foreign answer was taken");
    cache.remove(question.name.c_str(), question.type);
    worker.store(question, data, length);
    int lastType;
    int ttl;
    bool walkable = ZuDNSMessage::walkAnswer(data, length, lastType, ttl);
    std::lock_guard<std::recursive_mutex> guard(cache.getLock());
    ZuDNSCache::_SDNSCache* entry = cache.get(question.name.c_str(), question.type);
    fuzz::require((entry != nullptr) == (walkable && lastType == 1), "stored against the walk");
    if (entry != nullptr) {
        fuzz::require(entry->response.length() == static_cast<ZuULong>(length) &&
                          std::memcmp(entry->response.getBuf(), data, static_cast<std::size_t>(length)) == 0,
                      "stored bytes differ");
        fuzz::require(entry->ttl >= 0 && entry->ttl <= ZuDNSCache::MAX_TTL, "TTL not capped");
    }
    return 0;
}
