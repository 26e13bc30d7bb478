// Fuzz target: the byte stream of a DNS connection over TCP, cut into messages
// (ZuDNSStreamReader) and answered by the DNS worker as TCP queries (handleRequest over a stream,
// database of every record type, forwarding off).
//
// Input: the first byte sets the size of the pieces the stream arrives in (1 to 256 bytes), the
// rest is the stream. The invariants: every message taken is exactly what its two-byte length
// announced, in stream order, and at least a header long; a broken stream stops at a length below
// a header; bytes not taken are an incomplete message; each message gets at most one response,
// never longer than 65535 bytes, with the query's ID.

#include "DnsFuzzSupport.h"

#include "dns/ZuDNSDatabase.h"
#include "dns/ZuDNSMessage.h"
#include "dns/ZuDNSServerWorker.h"
#include "dns/ZuDNSStreamReader.h"

#include "ZuException.h"

#include <cstring>
#include <vector>

namespace {

void answer(ZuDNSServerWorker& worker, const unsigned char* message, int length)
{
    std::vector<std::vector<unsigned char>> sent;
    try {
        worker.handleRequest(message, length,
                             [&sent](const unsigned char* out, int n) { sent.emplace_back(out, out + n); }, true);
    } catch (ZuException&) {
        fuzz::require(sent.empty(), "a dropped query was answered");
        return;
    }
    fuzz::require(sent.size() == 1, "not exactly one response");
    const std::vector<unsigned char>& r = sent[0];
    fuzz::require(r.size() >= 12 && r.size() <= 65535, "response size");
    fuzz::require(r[0] == message[0] && r[1] == message[1] && (r[2] & 0x80) != 0, "ID or QR");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    ZuDNSServerWorker& worker = fuzz::dnsWorker();
    if (size == 0)
        return 0;
    const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
    const unsigned char* stream = data + 1;
    const std::size_t length = size - 1;

    ZuDNSStreamReader reader;
    std::size_t consumed = 0;
    for (std::size_t fed = 0; fed < length;) {
        std::size_t n = length - fed < piece ? length - fed : piece;
        reader.append(stream + fed, n);
        fed += n;
        const unsigned char* message;
        int messageLength;
        while (reader.next(message, messageLength)) {
            fuzz::require(consumed + 2 + static_cast<std::size_t>(messageLength) <= fed, "message beyond the bytes fed");
            int announced = stream[consumed] << 8 | stream[consumed + 1];
            fuzz::require(messageLength == announced && messageLength >= ZuDNSStreamReader::MIN_MESSAGE,
                          "message length");
            fuzz::require(std::memcmp(message, stream + consumed + 2, static_cast<std::size_t>(messageLength)) == 0,
                          "message bytes");
            consumed += 2 + static_cast<std::size_t>(messageLength);
            answer(worker, message, messageLength);
        }
        fuzz::require(reader.buffered() == fed - consumed, "bytes lost or made up");
    }
    std::size_t rest = length - consumed;
    if (reader.isBroken()) {
        fuzz::require(rest >= 2 && (stream[consumed] << 8 | stream[consumed + 1]) < ZuDNSStreamReader::MIN_MESSAGE,
                      "broken without a short length");
    } else if (rest >= 2) {
        fuzz::require(rest < 2 + static_cast<std::size_t>(stream[consumed] << 8 | stream[consumed + 1]),
                      "a whole message was left");
    }
    return 0;
}
