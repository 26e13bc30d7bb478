// Fuzz target: the chunked request-body decoder (ChunkedDecoder).
//
// Input: the bytes a client sends after a header block with "Transfer-Encoding: chunked". The
// invariants: the decoder never takes more than it is given nor anything after the body's end;
// what it decodes does not depend on how the bytes are split into pieces (the first input byte
// picks a split); its count of decoded bytes is what it handed out; and a decoded body coded
// again in chunks decodes to the same bytes.

#include "FuzzSupport.h"

#include "http/ChunkedDecoder.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct Outcome {
    std::string data;
    std::size_t used = 0;
    bool done = false;
    bool failed = false;
};

Outcome decode(const std::string& input, std::size_t split)
{
    ChunkedDecoder decoder;
    Outcome outcome;
    auto sink = [&outcome](const char* data, std::size_t length) { outcome.data.append(data, length); };
    std::size_t first = split < input.size() ? split : input.size();
    outcome.used = decoder.decode(input.data(), first, sink);
    if (outcome.used == first && !decoder.isDone() && !decoder.isFailed())
        outcome.used += decoder.decode(input.data() + first, input.size() - first, sink);
    fuzz::require(outcome.used <= input.size(), "took more than it was given", input);
    fuzz::require(decoder.getDecodedSize() == outcome.data.size(), "decoded size is off", input);
    outcome.done = decoder.isDone();
    outcome.failed = decoder.isFailed();
    fuzz::require(!(outcome.done && outcome.failed), "done and failed at once", input);
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string input(reinterpret_cast<const char*>(data), size);
    Outcome whole = decode(input, input.size());
    std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
    Outcome pieces = decode(input, split);
    fuzz::require(whole.data == pieces.data && whole.done == pieces.done &&
                      whole.failed == pieces.failed && whole.used == pieces.used,
                  "the split changed the outcome", input);
    if (!whole.done)
        return 0;
    // A complete body: what follows it is not taken, and coding its data again round-trips.
    std::string coded;
    for (std::size_t at = 0; at < whole.data.size(); at += 1000) {
        std::size_t n = whole.data.size() - at < 1000 ? whole.data.size() - at : 1000;
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        coded += head;
        coded.append(whole.data, at, n);
        coded += "\r\n";
    }
    coded += "0\r\n\r\n";
    Outcome again = decode(coded + "GET / HTTP/1.1\r\n", coded.size() / 2);
    fuzz::require(again.done && again.data == whole.data && again.used == coded.size(),
                  "a re-coded body does not decode to the same bytes", input);
    return 0;
}
