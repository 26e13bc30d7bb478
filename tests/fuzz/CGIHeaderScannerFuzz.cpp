// Fuzz target: the scanner of the header block of CGI output (CGIHeaderScanner).
//
// Input: a first byte that chooses where the output is cut into two pieces, then the output of
// a program. The invariants: no line handed on holds CR, LF or NUL, or is longer than the line
// limit; at most one status line is found; the header block ends exactly when an empty line was
// read; and the lines, the status values and the start of the body are the same whether the
// output arrives whole or in two pieces.

#include "FuzzSupport.h"

#include "scripts/CGIHeaderScanner.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

class Recorder : public CGIHeaderScanner::Handler {
public:
    void statusLine(const char* value) override
    {
        check(value);
        events.push_back("S" + std::string(value));
        ++statusLines;
    }
    void headerLine(const char* line) override
    {
        check(line);
        fuzz::require(*line != 0, "an empty header line", line);
        events.push_back("H" + std::string(line));
    }

    std::vector<std::string> events;
    int statusLines = 0;

private:
    static void check(const char* text)
    {
        fuzz::require(std::strpbrk(text, "\r\n") == nullptr, "a line holds CR or LF", text);
        fuzz::require(std::strlen(text) <= CGIHeaderScanner::LINE_LIMIT, "an overlong line",
                      text);
    }
};

// Where the body starts: done when the header block ended.
struct Outcome {
    bool done = false;
    std::size_t body = 0;
    bool operator==(const Outcome& o) const { return done == o.done && body == o.body; }
};

Outcome scanInPieces(const std::string& output, std::size_t cut, Recorder& recorder)
{
    CGIHeaderScanner scanner;
    std::size_t used = scanner.scan(output.data(), cut, recorder);
    if (scanner.isDone())
        return {true, used};
    fuzz::require(used == cut, "an open header block left bytes unread", output);
    used = scanner.scan(output.data() + cut, output.size() - cut, recorder);
    fuzz::require(scanner.isDone() || used == output.size() - cut,
                  "an open header block left bytes unread", output);
    return {scanner.isDone(), cut + used};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string output(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t cut = output.empty() ? 0 : data[0] % (output.size() + 1);

    Recorder whole;
    Outcome outcome = scanInPieces(output, output.size(), whole);
    Recorder pieces;
    Outcome inPieces = scanInPieces(output, cut, pieces);
    fuzz::require(whole.statusLines <= 1, "two status lines", output);
    fuzz::require(whole.events == pieces.events, "pieces change the header lines", output);
    fuzz::require(outcome == inPieces, "pieces move the body", output);
    fuzz::require(!outcome.done || (outcome.body > 0 && output[outcome.body - 1] == '\n'),
                  "the body does not follow a LF", output);
    return 0;
}
