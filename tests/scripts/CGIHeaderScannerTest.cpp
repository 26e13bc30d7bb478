// The header block of CGI output: line endings, the status line, the end of the block and the
// start of the body, fed whole or byte by byte.

#include "scripts/CGIHeaderScanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

class Recorder : public CGIHeaderScanner::Handler {
public:
    void statusLine(const char* value) override
    {
        events.push_back("status[" + std::string(value) + "]");
    }
    void headerLine(const char* line) override { events.push_back(line); }
    std::vector<std::string> events;
};

struct Scan {
    std::vector<std::string> events;
    bool done = false;
    std::string body;
};

// Scans output in pieces of the given size; the body is what the scanner did not consume.
Scan scan(const std::string& output, std::size_t piece)
{
    CGIHeaderScanner scanner;
    Recorder recorder;
    Scan result;
    for (std::size_t at = 0; at < output.size(); at += piece) {
        std::size_t n = std::min(piece, output.size() - at);
        if (scanner.isDone()) {
            result.body.append(output, at, n);
            continue;
        }
        std::size_t used = scanner.scan(output.data() + at, n, recorder);
        EXPECT_TRUE(scanner.isDone() || used == n);
        result.body.append(output, at + used, n - used);
    }
    result.events = recorder.events;
    result.done = scanner.isDone();
    return result;
}

}  // namespace

TEST(CGIHeaderScannerTest, LinesStatusAndBody)
{
    struct Case {
        std::string output;
        std::vector<std::string> events;
        bool done;
        std::string body;
    } cases[] = {
        {"Content-Type: text/plain\r\nX-A: 1\r\n\r\nbody\r\n",
         {"Content-Type: text/plain", "X-A: 1"}, true, "body\r\n"},
        {"X-B: 2\n\nbody", {"X-B: 2"}, true, "body"},
        {"\r\nall body\n", {}, true, "all body\n"},
        {"\nall body", {}, true, "all body"},
        {"X-A: 1\n\rrest\nX-B: 2\n", {"X-A: 1"}, true, "X-B: 2\n"},
        {"X-A: 1\n" + std::string(1, '\0') + "x\nbody", {"X-A: 1"}, true, "body"},
        {std::string("X-A: one\rtwo\nX-B: a\0b\n\n", 23), {"X-A: one", "X-B: a"}, true, ""},
        {"status: 201 Made\nSTATUS: 500\nX-A: 1\n\n",
         {"status[ 201 Made]", "STATUS: 500", "X-A: 1"}, true, ""},
        {"Statusline: 302\n\n", {"status[ 302]"}, true, ""},
        {"Status 404\nStat: 1\n\n", {"status[]", "Stat: 1"}, true, ""},
        {"Location: /x\nno colon here\n\n", {"Location: /x", "no colon here"}, true, ""},
        {"X-C: 3\nX-D: 4\n", {"X-C: 3", "X-D: 4"}, false, ""},
        {"X-C: 3\nunfinished", {"X-C: 3"}, false, ""},
        {"", {}, false, ""},
        {"X-Long: " + std::string(5000, 'a') + "\nX-After: 1\n\nb", {"X-After: 1"}, true, "b"},
        {"X-Fits: " + std::string(4088, 'a') + "\n\n", {"X-Fits: " + std::string(4088, 'a')},
         true, ""},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {c.output.size() + 1, std::size_t{1}, std::size_t{7}}) {
            Scan s = scan(c.output, piece);
            EXPECT_EQ(s.events, c.events) << c.output.substr(0, 60) << " in pieces of " << piece;
            EXPECT_EQ(s.done, c.done) << c.output.substr(0, 60);
            EXPECT_EQ(s.body, c.body) << c.output.substr(0, 60);
        }
    }
}

TEST(CGIHeaderScannerTest, StatusCodesAreTheLeadingInteger)
{
    struct Case {
        const char* value;
        int code;
    } cases[] = {
        {" 404 Not Found", 404}, {"302", 302}, {"\t 201", 201}, {"abc", 0}, {"", 0},
        {" 99999999999", 0}, {"-5", -5}, {"200OK", 200},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CGIHeaderScanner::statusCode(c.value), c.code) << c.value;
}

// A header block of exactly the bound ends as usual; one byte more makes it too large, in any
// pieces: nothing after that point is passed on and all further output is taken.
TEST(CGIHeaderScannerTest, HeaderBlockBound)
{
    const std::size_t limit = CGIHeaderScanner::HEADER_BLOCK_LIMIT;
    std::string block;
    while (block.size() + 2000 < limit)
        block += "X-Filler: " + std::string(989, 'f') + "\n";
    block += "X-Last: " + std::string(limit - block.size() - 8 - 2, 'l') + "\n";
    const std::size_t lines = static_cast<std::size_t>(std::count(block.begin(), block.end(), '\n'));
    for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1000}, std::size_t{7}}) {
        SCOPED_TRACE(piece);
        // The bound itself: block plus the empty line.
        Scan fits = scan(block + "\nbody", piece);
        EXPECT_TRUE(fits.done);
        EXPECT_EQ(fits.events.size(), lines);
        EXPECT_EQ(fits.body, "body");

        // One byte more in the first line: its empty line no longer fits.
        const std::string over = "X: " + block.substr(2) + "\nbody and more";
        CGIHeaderScanner scanner;
        Recorder recorder;
        for (std::size_t at = 0; at < over.size(); at += piece) {
            std::size_t n = std::min(piece, over.size() - at);
            EXPECT_EQ(scanner.scan(over.data() + at, n, recorder), n);
        }
        EXPECT_TRUE(scanner.isTooLarge());
        EXPECT_FALSE(scanner.isDone());
        EXPECT_EQ(recorder.events.size(), lines);
    }
}
