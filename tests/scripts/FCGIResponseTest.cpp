/*
 * Checks the FastCGI answer parser and the record writer on byte strings built in memory, with no
 * socket or process. The parser tests run a stream through FCGIResponse, pulled by read from an
 * FCGIRecordReader or pushed by feed, and compare what a Recorded sink collected with the expected
 * header lines, statuses, body and error text. The table tests cut their streams into pieces of
 * different sizes, since the answer must not depend on where a piece ends. Where a connection is
 * to be reused, a further record follows the answer and must stay unread. The FCGIRecordTest tests
 * go the other way: they write records and split them again.
 */
#include "scripts/FCGIResponse.h"

#include "ZuException.h"

#include "FCGITestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace std::string_literals;
using fcgitest::endRequest;
using fcgitest::record;
using fcgitest::stdoutRecord;

namespace {

// Keeps each kind of callback in a container of its own, so the order within a kind can be
// checked, but not whether, say, a status came before a header line.
struct Recorded : FCGIResponseSink {
    // The line arrives as a C string, so the copy ends at the first NUL; body and errorText get a
    // length and keep NULs.
    void headerLine(const char* line) override { headers.emplace_back(line); }
    void status(int code) override { statuses.push_back(code); }
    void body(const char* data, std::size_t length) override
    {
        // Thrown before the append, so text stays empty when failBody is set; this plays a client
        // that no longer takes the answer.
        if (failBody)
            throw ZuSocketException("Cannot write into socket.", -3);
        text.append(data, length);
    }
    void errorText(const char* data, std::size_t length) override { errors.append(data, length); }

    std::vector<std::string> headers;
    std::vector<int> statuses;
    std::string text;
    std::string errors;
    bool failBody = false;
};

// Reads stream through a source that hands out at most step bytes per read; consumed receives
// the bytes taken from it.
FCGIResponse::End readStream(const std::string& stream, std::size_t step, FCGIResponse& parser,
                             std::size_t& consumed)
{
    consumed = 0;
    FCGIRecordReader reader([&](void* buffer, std::size_t length) {
        // The third bound keeps consumed from passing the stream's size. Once all bytes are handed
        // out, n is 0, which is how the reader learns that the stream ended.
        std::size_t n = std::min({length, step, stream.size() - consumed});
        std::copy_n(stream.data() + consumed, n, static_cast<char*>(buffer));
        consumed += n;
        return n;
    });
    return parser.read(reader);
}

// For tests that look at the sink and the end alone: the parser and the byte count are gone on
// return.
FCGIResponse::End readStream(const std::string& stream, std::size_t step, Recorded& sink)
{
    FCGIResponse parser(sink);
    std::size_t consumed = 0;
    return readStream(stream, step, parser, consumed);
}

// Pushes stream into a parser in pieces of step bytes; the end as read would tell it.
FCGIResponse::End feedStream(const std::string& stream, std::size_t step, Recorded& sink)
{
    FCGIResponse parser(sink);
    // Stops as soon as the answer is done, as read does, so END_REQUEST need not be pushed to its
    // end here. The tests on reuse have loops of their own that go on past this point.
    for (std::size_t at = 0; at < stream.size() && !parser.isAnswerDone();) {
        std::size_t n = std::min(step, stream.size() - at);
        std::size_t used = parser.feed(stream.data() + at, n);
        at += used;
        // The parser refused the rest of the piece; pushing the same bytes again would get no
        // further.
        if (used < n)
            break;
    }
    if (parser.isAnswerDone())
        return FCGIResponse::End::COMPLETE;
    // Without a complete answer, the position tells the two ends apart: bytes missing from a begun
    // record mean TRUNCATED, a stop on a record border means STREAM_END.
    return parser.isInsideRecord() ? FCGIResponse::End::TRUNCATED : FCGIResponse::End::STREAM_END;
}

// One stream and everything the sink must hold after it. A Status line that was taken appears in
// statuses and not in headers.
struct Case {
    const char* name;
    std::string stream;
    std::vector<std::string> headers;
    std::vector<int> statuses;
    std::string body;
    std::string errors;
    FCGIResponse::End end;
};

}  // namespace

TEST(FCGIResponseTest, RecordStreamsToAnswers)
{
    const std::string H = "Content-Type: text/plain\r\n";
    // In the cut case the 40 bytes are 8 of record header, 26 of H, 2 of the empty line and 4 of
    // body, so "abcd" is expected out of "abcdef". The case with NULs needs the s suffix: a plain
    // literal would become a string that ends at its first NUL. A second Status line is passed on
    // as an ordinary header, while 999 and 42 vanish without a trace.
    const std::vector<Case> cases = {
        {"padding is skipped", stdoutRecord(H + "\r\nab", 5) + stdoutRecord("cd", 3) + endRequest(),
         {"Content-Type: text/plain"}, {}, "abcd", "", FCGIResponse::End::COMPLETE},
        {"a header line split across records",
         stdoutRecord("X-Spl") + stdoutRecord("it: yes\r") + stdoutRecord("\n\r\nbody") + endRequest(),
         {"X-Split: yes"}, {}, "body", "", FCGIResponse::End::COMPLETE},
        {"LF-only lines", stdoutRecord("A: 1\nB: 2\n\nx") + endRequest(), {"A: 1", "B: 2"}, {}, "x",
         "", FCGIResponse::End::COMPLETE},
        {"END_REQUEST alone", endRequest(), {}, {}, "", "", FCGIResponse::End::COMPLETE},
        {"Status taken once", stdoutRecord("status: 404 Not Found\r\nStatus: 302\r\n\r\n") + endRequest(),
         {"Status: 302"}, {404}, "", "", FCGIResponse::End::COMPLETE},
        {"Status out of range or not the exact name",
         stdoutRecord("Status: 999\r\nStatus-Text: 404\r\nStatus: 42\r\n\r\n") + endRequest(),
         {"Status-Text: 404"}, {}, "", "", FCGIResponse::End::COMPLETE},
        {"STDERR is kept apart and an empty STDERR record does not end the answer",
         record(FCGIRecord::STDERR, "oops") + record(FCGIRecord::STDERR, "") +
             stdoutRecord(H + "\r\nok") + endRequest(),
         {"Content-Type: text/plain"}, {}, "ok", "oops", FCGIResponse::End::COMPLETE},
        {"an empty STDOUT record ends the answer",
         stdoutRecord(H + "\r\nx") + stdoutRecord("") + stdoutRecord("never") + endRequest(),
         {"Content-Type: text/plain"}, {}, "x", "", FCGIResponse::End::COMPLETE},
        {"records of another request id and unknown types are dropped",
         record(FCGIRecord::STDOUT, "Bad: 1\r\n\r\nno", 0) + record(11, "12345678") +
             stdoutRecord(H + "\r\nyes") + endRequest(),
         {"Content-Type: text/plain"}, {}, "yes", "", FCGIResponse::End::COMPLETE},
        {"a NUL ends a line's text; a line that starts with one ends the header block",
         stdoutRecord("A: 1\0hidden\r\n\0\r\nbody"s) + endRequest(), {"A: 1"}, {},
         "body", "", FCGIResponse::End::COMPLETE},
        {"no empty line: every line a header, no body",
         stdoutRecord("A: 1\r\nB: 2\r\nunfinished"), {"A: 1", "B: 2"}, {}, "", "",
         FCGIResponse::End::STREAM_END},
        {"a stream cut inside a record", stdoutRecord(H + "\r\nabcdef").substr(0, 40), {"Content-Type: text/plain"},
         {}, std::string("abcdef").substr(0, 40 - 8 - H.size() - 2), "", FCGIResponse::End::TRUNCATED},
    };
    for (const Case& c : cases) {
        // Pieces of 1 split everything that can be split, pieces of 3 do not line up with the
        // 8-byte record header, and 1 << 20 is longer than any stream here, so it arrives whole.
        for (std::size_t step : {std::size_t(1), std::size_t(3), std::size_t(1) << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            Recorded sink;
            FCGIResponse::End end = readStream(c.stream, step, sink);
            EXPECT_EQ(sink.headers, c.headers);
            EXPECT_EQ(sink.statuses, c.statuses);
            EXPECT_EQ(sink.text, c.body);
            EXPECT_EQ(sink.errors, c.errors);
            EXPECT_EQ(end, c.end);
            // Pushed in the same pieces, the stream gives the same answer.
            Recorded pushed;
            EXPECT_EQ(feedStream(c.stream, step, pushed), c.end);
            EXPECT_EQ(pushed.headers, c.headers);
            EXPECT_EQ(pushed.statuses, c.statuses);
            EXPECT_EQ(pushed.text, c.body);
            EXPECT_EQ(pushed.errors, c.errors);
        }
    }
}

TEST(FCGIResponseTest, ClientGoneDrainsTheStreamToItsEnd)
{
    // The 35000 bytes of body and the STDERR record come after the write that fails, so the parser
    // has to go on reading with nobody to take the body.
    std::string stream = stdoutRecord("A: 1\r\n\r\nfirst") + stdoutRecord(std::string(70000 / 2, 'x')) +
                         record(FCGIRecord::STDERR, "late") + endRequest();
    Recorded sink;
    sink.failBody = true;
    FCGIResponse parser(sink);
    std::size_t consumed = 0;
    // The sink's exception must not leave read: the parser catches it, remembers it for
    // isClientGone and still reports how the stream ended.
    FCGIResponse::End end = readStream(stream, 1000, parser, consumed);
    EXPECT_EQ(end, FCGIResponse::End::COMPLETE);
    EXPECT_TRUE(parser.isClientGone());
    // Everything up to the END_REQUEST header was read (its content is never needed).
    EXPECT_EQ(consumed, stream.size() - 8);
    // Error text still reaches the sink after the client is gone.
    EXPECT_EQ(sink.errors, "late");
}

TEST(FCGIResponseTest, OverlongHeaderLineIsCut)
{
    // 50008 bytes, split after 30000, so the line also has to be put together from two records
    // before it is cut.
    std::string longLine = "X-Long: " + std::string(50000, 'a');
    Recorded sink;
    readStream(stdoutRecord(longLine.substr(0, 30000)) + stdoutRecord(longLine.substr(30000) + "\r\n\r\nb") +
                   endRequest(),
               4096, sink);
    // The part beyond MAX_LINE is dropped. If it were taken for a new line, there would be a
    // second header here.
    ASSERT_EQ(sink.headers.size(), 1u);
    EXPECT_EQ(sink.headers[0], longLine.substr(0, FCGIResponse::MAX_LINE));
    EXPECT_EQ(sink.text, "b");
}

// A Status below 200 (no final answer) and a header block over the bound make the answer faulty:
// nothing after the fault reaches the sink, and the stream is still taken to the end of its
// END_REQUEST record, so the connection stays in step for the next answer.
TEST(FCGIResponseTest, FaultyAnswersReachTheSinkNoFurtherAndStayInStep)
{
    using Fault = FCGIResponse::Fault;
    const std::size_t limit = FCGIResponse::HEADER_BLOCK_LIMIT;
    // A header block of exactly the bound: lines of 1000 bytes, the last one filling up, then
    // the empty line.
    std::string atLimit;
    // Each line is 1000 bytes with its CRLF, as the digits of i are taken off the filler. The 2 in
    // the condition reserves room for the empty line. With a limit of 2500, for example, two lines
    // are added and the loop stops at 2000.
    for (int i = 0; atLimit.size() + 1000 + 2 <= limit; ++i)
        atLimit += "X-L" + std::to_string(i) + ": " +
                   std::string(1000 - 7 - std::to_string(i).size(), 'v') + "\r\n";
    // Fills up to limit - 2: the 10 is "X-Last: " plus CRLF. In the example of 2500 the line has
    // 488 filler bytes and 498 in all. The subtraction is unsigned, so the loop must leave at
    // least 12 bytes of the limit, or it wraps to a huge length.
    atLimit += "X-Last: " + std::string(limit - atLimit.size() - 2 - 10, 'w') + "\r\n";
    ASSERT_EQ(atLimit.size() + 2, limit);
    const auto lines = static_cast<std::size_t>(std::count(atLimit.begin(), atLimit.end(), '\n'));
    struct FaultCase {
        const char* name;
        std::string stdoutText;
        Fault fault;
        int interim;
        std::size_t headers;   // header lines the sink got
        std::vector<int> statuses;
        std::string body;
    };
    // With "X: " in front, the block reaches limit + 1 at the last line's LF, so that line is not
    // delivered and lines - 1 are. Lines passed on before a fault stay with the sink, as the Link
    // line before Status 103 shows; the X-A line after Status 100 never gets there.
    const std::vector<FaultCase> cases = {
        {"Status 100", "Status: 100 Continue\r\nX-A: 1\r\n\r\nbody", Fault::INTERIM_STATUS, 100,
         0, {}, ""},
        {"Status 103 after a header line", "Link: </a.css>\r\nStatus: 103\r\n\r\nbody",
         Fault::INTERIM_STATUS, 103, 1, {}, ""},
        {"Status 204 is final", "Status: 204\r\n\r\n", Fault::NONE, 0, 0, {204}, ""},
        {"a header block of exactly the bound", atLimit + "\r\nbody", Fault::NONE, 0,
         lines, {}, "body"},
        {"a header block three bytes over the bound", "X: " + atLimit + "\r\nbody",
         Fault::HEADER_TOO_LARGE, 0, lines - 1, {}, ""},
        {"a header block that never ends", std::string(limit + 10, 'h'), Fault::HEADER_TOO_LARGE, 0,
         0, {}, ""},
    };
    const std::string next = stdoutRecord("next answer");
    for (const FaultCase& c : cases) {
        std::string stream;
        // A record's content length is a 16-bit field, so longer text has to be spread over
        // several records.
        for (std::size_t at = 0; at < c.stdoutText.size(); at += 65535)
            stream += stdoutRecord(c.stdoutText.substr(at, 65535));
        stream += stdoutRecord("") + endRequest();
        for (std::size_t step : {std::size_t(7), std::size_t(1) << 20}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(step));
            Recorded sink;
            FCGIResponse parser(sink);
            std::size_t consumed = 0;
            // A fault does not change the end: it is told by getFault alone, and read still
            // answers COMPLETE.
            EXPECT_EQ(readStream(stream, step, parser, consumed), FCGIResponse::End::COMPLETE);
            EXPECT_EQ(parser.getFault(), c.fault);
            EXPECT_EQ(parser.getInterimStatus(), c.interim);
            EXPECT_EQ(sink.headers.size(), c.headers);
            EXPECT_EQ(sink.statuses, c.statuses);
            EXPECT_EQ(sink.text, c.body);

            Recorded pushedSink;
            FCGIResponse pushed(pushedSink);
            const std::string whole = stream + next;
            std::size_t used = 0;
            // Unlike feedStream, this goes on after the answer is done, until the parser takes
            // less than it was given. If END_REQUEST ends exactly with a piece, the following call
            // takes 0 bytes and ends the loop, so used is right in both cases.
            for (std::size_t at = 0; at < whole.size(); at += step) {
                std::size_t n = std::min(step, whole.size() - at);
                std::size_t took = pushed.feed(whole.data() + at, n);
                used += took;
                if (took < n)
                    break;
            }
            EXPECT_TRUE(pushed.isEndRead());
            EXPECT_FALSE(pushed.isOutOfStep());
            // Not one byte of the next answer may be used, or a kept connection would start its
            // next answer in the middle of a record.
            EXPECT_EQ(whole.substr(used), next);
            EXPECT_EQ(pushed.getFault(), c.fault);
            EXPECT_EQ(pushedSink.headers.size(), c.headers);
            EXPECT_EQ(pushedSink.text, c.body);
        }
    }
}

TEST(FCGIRecordTest, StreamsSplitIntoRecordsOfAtMostTheLargestContent)
{
    std::string out;
    FCGIRecord::appendBeginRequest(out);
    std::string body(70000, 'b');
    FCGIRecord::appendStream(out, FCGIRecord::STDIN, body.data(), body.size());
    FCGIRecord::appendStreamEnd(out, FCGIRecord::STDIN);
    auto records = fcgitest::splitRecords(out);
    // BEGIN_REQUEST, 65535 bytes, the remaining 4465 of the 70000, and the empty record that ends
    // the stream.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].header.type, FCGIRecord::BEGIN_REQUEST);
    // The length is given because the content starts with a NUL. The third byte holds the flags: 0
    // here, so a call without the second argument does not ask to keep the connection.
    EXPECT_EQ(records[0].content, std::string("\0\1\0\0\0\0\0\0", 8));
    EXPECT_EQ(records[1].header.contentLength, 65535);
    EXPECT_EQ(records[2].header.contentLength, 4465);
    EXPECT_EQ(records[3].header.contentLength, 0);
    for (const auto& r : records) {
        EXPECT_EQ(r.header.version, 1);
        EXPECT_EQ(r.header.requestId, 1);
        EXPECT_EQ(r.header.paddingLength, 0);
    }
}

TEST(FCGIRecordTest, BeginRequestAsksToKeepTheConnectionOnlyWhenTold)
{
    for (bool keep : {false, true}) {
        std::string out;
        FCGIRecord::appendBeginRequest(out, keep);
        auto records = fcgitest::splitRecords(out);
        ASSERT_EQ(records.size(), 1u);
        // The two contents differ in the lowest bit of the flags byte alone.
        EXPECT_EQ(records[0].content, std::string(keep ? "\0\1\1\0\0\0\0\0" : "\0\1\0\0\0\0\0\0", 8));
    }
}

// After a complete answer the rest of the exchange is read up to the end of END_REQUEST, so the
// next record on the connection is the next answer's first; a stream out of step is refused.
TEST(FCGIResponseTest, ReadToEndStopsAfterTheEndRequestRecord)
{
    const std::string next = stdoutRecord("next answer");
    // 3 bytes of padding follow the 8 of content. They belong to the record, so next starts only
    // after them.
    const std::string padded = record(FCGIRecord::END_REQUEST, std::string(8, '\0'), 1, 3);
    struct EndCase {
        const char* name;
        std::string stream;
        bool ok;
        std::string errors;
    };
    // The LF at the start of each answer is an empty line: it ends a header block without headers,
    // and "a" is the body. The last stream holds the 8-byte header of END_REQUEST and 4 of its 8
    // content bytes.
    const std::vector<EndCase> cases = {
        {"empty STDOUT, then END_REQUEST", stdoutRecord("\na") + stdoutRecord("") + endRequest() + next,
         true, ""},
        {"END_REQUEST alone, padded", stdoutRecord("\na") + padded + next, true, ""},
        {"STDERR between the two ends",
         stdoutRecord("\na") + stdoutRecord("") + record(FCGIRecord::STDERR, "late") + endRequest() +
             next,
         true, "late"},
        {"another request's record between",
         stdoutRecord("\na") + stdoutRecord("") + record(FCGIRecord::STDOUT, "x", 2) + endRequest() +
             next,
         true, ""},
        {"more output after the end", stdoutRecord("\na") + stdoutRecord("") + stdoutRecord("b") +
                                          endRequest(),
         false, ""},
        {"stream ends before END_REQUEST", stdoutRecord("\na") + stdoutRecord(""), false, ""},
        {"stream ends inside END_REQUEST",
         stdoutRecord("\na") + stdoutRecord("") + endRequest().substr(0, 12), false, ""},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {std::size_t{1}, std::size_t{4096}}) {
            SCOPED_TRACE(std::string(c.name) + ", step " + std::to_string(step));
            Recorded sink;
            FCGIResponse parser(sink);
            std::size_t consumed = 0;
            // Built here and not through readStream, because readToEnd must go on with the same
            // reader from the byte where read stopped. For a lone END_REQUEST that is right after
            // its header, with content and padding still to come.
            FCGIRecordReader reader([&](void* buffer, std::size_t length) {
                std::size_t n = std::min({length, step, c.stream.size() - consumed});
                std::copy_n(c.stream.data() + consumed, n, static_cast<char*>(buffer));
                consumed += n;
                return n;
            });
            // The answer itself is complete in every case, also where the connection cannot be
            // used again; only readToEnd tells those apart.
            ASSERT_EQ(parser.read(reader), FCGIResponse::End::COMPLETE);
            EXPECT_EQ(parser.readToEnd(reader), c.ok);
            EXPECT_EQ(sink.text, "a");
            EXPECT_EQ(sink.errors, c.errors);
            if (c.ok) {
                // Checked for good ends alone: after a bad one the position in the stream means
                // nothing.
                EXPECT_EQ(c.stream.substr(consumed), next);
            }
            // Pushed, the parser uses the stream up to the end of END_REQUEST and no byte of
            // the next answer.
            Recorded pushedSink;
            FCGIResponse pushed(pushedSink);
            std::size_t used = 0;
            for (std::size_t at = 0; at < c.stream.size();) {
                std::size_t n = std::min(step, c.stream.size() - at);
                std::size_t took = pushed.feed(c.stream.data() + at, n);
                used += took;
                at += n;
                if (took < n)
                    break;
            }
            EXPECT_TRUE(pushed.isAnswerDone());
            // ok is false for two reasons, a stream that stops before END_REQUEST is whole and
            // output after the end of the answer, so both questions are needed to match the one
            // result of readToEnd.
            EXPECT_EQ(pushed.isEndRead() && !pushed.isOutOfStep(), c.ok);
            EXPECT_EQ(pushedSink.text, "a");
            EXPECT_EQ(pushedSink.errors, c.errors);
            if (c.ok) {
                EXPECT_EQ(c.stream.substr(used), next);
            }
        }
    }
}
