// Fuzz target: query datagrams through the DNS worker's parser and response writer
// (ZuDNSServerWorker::handleRequest) over a database with records of every type, forwarding off.
//
// Input: one datagram (longer inputs are cut to 512 bytes, as the server receives them). The
// invariants: a dropped query sends nothing; an answered one sends exactly one response of at
// most 512 bytes whose ID and question section are the query's and whose answer records follow
// the wire rules.

#include "DnsFuzzSupport.h"

#include "dns/ZuDNSDatabase.h"
#include "dns/ZuDNSMessage.h"
#include "dns/ZuDNSServerWorker.h"

#include "ZuException.h"

#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ZuDNSServerWorker& worker = fuzz::dnsWorker();
    int length = static_cast<int>(size > 512 ? 512 : size);
    std::vector<std::vector<unsigned char>> sent;
    bool dropped = false;
    try {
        worker.handleRequest(data, length, [&sent](const unsigned char* out, int n) { sent.emplace_back(out, out + n); });
    } catch (ZuException&) {
        dropped = true;
    }
    if (dropped) {
        fuzz::require(sent.empty(), "a dropped query was answered");
        return 0;
    }
    fuzz::require(sent.size() == 1, "not exactly one response");
    const std::vector<unsigned char>& r = sent[0];
    fuzz::require(r.size() >= 12 && r.size() <= 512, "response size");
    fuzz::require(r[0] == data[0] && r[1] == data[1] && (r[2] & 0x80) != 0, "ID or QR");
    ZuDNSMessage::Question questions[ZuDNSMessage::MAX_QUESTIONS];
    int count = ZuDNSMessage::parseQuery(data, length, questions);
    int end = count > 0 ? questions[count - 1].end : 12;
    fuzz::require(std::memcmp(r.data() + 4, data + 4, 2) == 0 && std::memcmp(r.data() + 12, data + 12, end - 12) == 0,
                  "question section changed");
    fuzz::require(r[8] == 0 && r[9] == 0 && r[10] == 0 && r[11] == 0, "authority or additional records");
    // With at most one question the response is walked by the rules of an upstream answer.
    int lastType;
    int ttl;
    fuzz::require(count > 1 || ZuDNSMessage::walkAnswer(r.data(), static_cast<int>(r.size()), lastType, ttl),
                  "answer records break the wire rules");
    return 0;
}
