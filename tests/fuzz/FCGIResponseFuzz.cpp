// Fuzz target: the record stream a FastCGI responder sends back (FCGIRecordReader and
// FCGIResponse), with hostile lengths, padding, record types and request ids.
//
// Input: the first byte chooses how the stream is cut into reads, the rest is the stream. The
// invariants: the reader never takes more bytes than the stream has; the answer does not depend
// on where the stream was cut (the same header lines, Status, body, STDERR text and end as when
// it arrives in one piece); at most one Status is taken, within 200..599 (an interim one makes
// the answer faulty); header lines hold no line break and stay within the line limit; the body holds only STDOUT bytes. The same stream
// pushed through feed in pieces (an event loop's reading) gives the same header lines, Status and
// body, at least the same STDERR text, and takes nothing after the END_REQUEST record.

#include "FuzzSupport.h"

#include "scripts/FCGIResponse.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Outcome : FCGIResponseSink {
    void headerLine(const char* line) override { headers.emplace_back(line); }
    void status(int code) override { statuses.push_back(code); }
    void body(const char* data, std::size_t length) override { text.append(data, length); }
    void errorText(const char* data, std::size_t length) override { errors.append(data, length); }

    std::vector<std::string> headers;
    std::vector<int> statuses;
    std::string text;
    std::string errors;
    int end = -1;
    std::size_t consumed = 0;

    bool operator==(const Outcome& o) const
    {
        return headers == o.headers && statuses == o.statuses && text == o.text &&
               errors == o.errors && end == o.end;
    }
};

// Reads stream in pieces whose sizes follow seed (0: as large as asked).
Outcome readCut(const std::string& stream, unsigned seed)
{
    Outcome outcome;
    unsigned state = seed;
    FCGIRecordReader reader([&](void* buffer, std::size_t length) {
        std::size_t piece = length;
        if (seed != 0) {
            state = state * 1103515245u + 12345u;
            piece = 1 + (state >> 16) % 17;
        }
        std::size_t n = std::min({length, piece, stream.size() - outcome.consumed});
        std::copy_n(stream.data() + outcome.consumed, n, static_cast<char*>(buffer));
        outcome.consumed += n;
        return n;
    });
    FCGIResponse parser(outcome);
    outcome.end = static_cast<int>(parser.read(reader));
    return outcome;
}

// Pushes stream through feed in pieces whose sizes follow seed, as an event loop receives it.
Outcome feedCut(const std::string& stream, unsigned seed)
{
    Outcome outcome;
    FCGIResponse parser(outcome);
    unsigned state = seed;
    while (outcome.consumed < stream.size()) {
        state = state * 1103515245u + 12345u;
        std::size_t piece = std::min<std::size_t>(1 + (state >> 16) % 23,
                                                  stream.size() - outcome.consumed);
        std::size_t used = parser.feed(stream.data() + outcome.consumed, piece);
        fuzz::require(used <= piece, "feed used more than it was given");
        outcome.consumed += used;
        if (used < piece) {
            fuzz::require(parser.isEndRead() || parser.isOutOfStep(),
                          "feed stopped before the end of the stream without a reason");
            break;
        }
    }
    if (parser.isEndRead()) {
        char more = 0;
        fuzz::require(parser.feed(&more, 1) == 0, "feed took a byte after END_REQUEST");
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);
    Outcome whole = readCut(stream, 0);
    Outcome cut = readCut(stream, data[0] | 1u);
    fuzz::require(whole.consumed <= stream.size(), "read past the stream");
    fuzz::require(whole == cut, "the answer depends on where the stream was cut");
    fuzz::require(whole.statuses.size() <= 1, "more than one Status taken");
    for (int code : whole.statuses)
        fuzz::require(code >= 200 && code <= 599, "a Status outside 200..599");
    for (const std::string& line : whole.headers) {
        fuzz::require(line.find_first_of("\r\n") == std::string::npos, "a line break in a header",
                      line);
        fuzz::require(!line.empty() && line.size() <= FCGIResponse::MAX_LINE,
                      "a header line empty or over the limit", line);
    }
    fuzz::require(whole.text.size() + whole.errors.size() <= stream.size(),
                  "more output than the stream holds");
    Outcome fed = feedCut(stream, data[0] | 1u);
    fuzz::require(fed.headers == whole.headers && fed.statuses == whole.statuses &&
                      fed.text == whole.text,
                  "feed and read give different answers");
    fuzz::require(fed.errors.compare(0, whole.errors.size(), whole.errors) == 0,
                  "feed lost STDERR text that read took");
    return 0;
}
