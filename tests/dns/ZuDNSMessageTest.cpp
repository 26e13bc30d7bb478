/*
 * Feeds hand-built DNS packets to the message functions and checks parsing, name encoding and the
 * merging of answers. The packets start from the shared query() helper, and single header or
 * record bytes are then patched at known offsets, so a test depends on the exact layout: a 12-byte
 * header, the question, then the records. Most tests run a table of cases, with the case's text or
 * key printed on failure. Refused input counts as much as accepted input: bad pointers, cut data
 * and oversized labels must come back as false or -1.
 */
#include "dns/ZuDNSMessage.h"

#include "DnsTestSupport.h"

#include <cstring>

using namespace dnstest;

namespace {

// An upstream answer: the question of "ext.example" type A, then records given as raw bytes.
Bytes answer(std::uint16_t id, unsigned answers, unsigned authority, const Bytes& records)
{
    Bytes out = query(id, {{"ext.example", 1, 1}}, records, 0, 0x8180);
    // The two counts are written over the header after the records are in place, so a case can
    // promise more records than it carries. The high bytes are set to zero, which limits a count
    // to 255.
    out[6] = 0;
    out[7] = static_cast<unsigned char>(answers);
    out[8] = 0;
    out[9] = static_cast<unsigned char>(authority);
    return out;
}

// A record: owner bytes, type, class IN, TTL, and rdlength bytes of data.
Bytes record(const Bytes& owner, unsigned type, std::uint32_t ttl, unsigned rdlength)
{
    Bytes out = owner;
    put16(out, type);
    put16(out, 1);
    // The TTL goes out as two 16-bit halves, high half first: 0x80000000 becomes 0x8000 and then
    // 0.
    put16(out, ttl >> 16);
    put16(out, ttl & 0xFFFF);
    put16(out, rdlength);
    out.insert(out.end(), rdlength, 7);
    return out;
}

Bytes join(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(ZuDNSMessageTest, TheTtlWalkOfUpstreamAnswers)
{
    const Bytes pointer = {0xC0, 0x0C};
    // The record declares 4 bytes of data, and dropping the last byte leaves 3, so its length
    // points one byte past the message.
    Bytes cut = answer(1, 1, 0, record(pointer, 1, 300, 4));
    cut.pop_back();
    struct Case {
        const char* what;
        Bytes message;
        bool valid;
        int lastType;
        int ttl;
    };
    // The offsets follow from the question: 12 header bytes, 13 for the name ext.example and 4 for
    // type and class put the first record at 29. An owner of 0xC0, 29 therefore points to itself,
    // and 0xC0, 0x40 points to 64, past the end of that 45-byte message. With several records the
    // last one supplies type and TTL; with none the result is type 0 and 3600 seconds. A TTL with
    // its top bit set counts as 0.
    const std::vector<Case> cases = {
        {"one address", answer(1, 1, 0, record(pointer, 1, 300, 4)), true, 1, 300},
        {"alias then address", answer(1, 2, 0, join({record(pointer, 5, 50, 2), record(wireName("x.example"), 1, 70, 4)})),
         true, 1, 70},
        {"authority last", answer(1, 1, 1, join({record(pointer, 1, 300, 4), record(pointer, 2, 900, 3)})), true, 2, 900},
        {"no records", answer(1, 0, 0, {}), true, 0, 3600},
        {"top bit of the TTL", answer(1, 1, 0, record(pointer, 1, 0x80000000u, 4)), true, 1, 0},
        {"forward pointer", answer(1, 1, 0, record({0xC0, 0x40}, 1, 300, 4)), false, 1, 0},
        {"pointer to itself", answer(1, 1, 0, record({0xC0, 29}, 1, 300, 4)), false, 0, 0},
        {"data beyond the end", cut, false, 1, 0},
        {"more records than bytes", answer(1, 2, 0, record(pointer, 1, 300, 4)), false, 1, 0},
        {"label over 63", answer(1, 1, 0, record(Bytes{64}, 1, 300, 70)), false, 0, 0},
        {"shorter than a header", Bytes(5, 0), false, 0, 0},
    };
    for (const Case& c : cases) {
        // No case expects -1, so a valid walk that leaves an output unset fails the comparison.
        int lastType = -1;
        int ttl = -1;
        EXPECT_EQ(ZuDNSMessage::walkAnswer(c.message.data(), static_cast<int>(c.message.size()), lastType, ttl),
                  c.valid) << c.what;
        // After a refusal the outputs carry no promise, so the type and TTL in the refused rows
        // are not compared.
        if (c.valid) {
            EXPECT_EQ(lastType, c.lastType) << c.what;
            EXPECT_EQ(ttl, c.ttl) << c.what;
        }
    }
    Bytes two = answer(1, 0, 0, {});
    // The header now claims two questions while the bytes hold one, so the walk must fail while
    // skipping questions, before it looks for records.
    two[5] = 2;
    int lastType;
    int ttl;
    EXPECT_FALSE(ZuDNSMessage::walkAnswer(two.data(), static_cast<int>(two.size()), lastType, ttl));
}

TEST(ZuDNSMessageTest, OnlyTheAnswerToOurQuestionAndIdIsTaken)
{
    // The mixed case is deliberate: the answers spell the name in lower case, and the first of
    // them must still match.
    Bytes q = query(0x5555, {{"Ext.Example", 1, 1}});
    // The question is compared as raw wire bytes, name, type and class, which begin right after
    // the 12-byte header.
    const Bytes question(q.begin() + 12, q.end());
    Bytes other = answer(0x5555, 0, 0, {});
    // Byte 12 is the length of the first label, so byte 13 is its first letter: "ext" becomes
    // "fxt" and the length stays valid.
    other[13] = 'f';
    Bytes notResponse = answer(0x5555, 0, 0, {});
    // Replacing 0x81 by 0x01 clears the QR bit, which turns the message back into a query.
    notResponse[2] = 0x01;
    Bytes aaaa = answer(0x5555, 0, 0, {});
    aaaa[12 + 13] = 28;
    const std::vector<std::pair<Bytes, bool>> cases = {
        {answer(0x5555, 0, 0, {}), true},
        {answer(0x5556, 0, 0, {}), false},
        {other, false},
        {notResponse, false},
        {aaaa, false},
        {Bytes(q.begin(), q.begin() + 20), false},
    };
    for (const auto& [message, expected] : cases)
        EXPECT_EQ(ZuDNSMessage::answersQuestion(message.data(), static_cast<int>(message.size()), 0x5555,
                                                question.data(), static_cast<int>(question.size())),
                  expected);
}

// The key is a cache and record name, so different label lists must not share one. A dot or
// backslash inside a label gets a backslash in front, and a byte such as space or 0x7F becomes a
// backslash and three decimal digits, 032 or 127. Letters are lowered, and a name without labels
// gives an empty key.
TEST(ZuDNSMessageTest, AQuestionsKeyStandsForExactlyItsLabels)
{
    using namespace std::string_literals;
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"Good", "Test"}, "good.test."},
        {{"good.test"}, "good\\.test."},
        {{"good\\", "test"}, "good\\\\.test."},
        {{"a\0b"s}, "a\\000b."},
        {{"a b", "\x7f"}, "a\\032b.\\127."},
        {{}, ""},
    };
    for (const auto& [labels, key] : cases) {
        Bytes q = labelQuery(1, labels, 1);
        ZuDNSMessage::Question questions[ZuDNSMessage::MAX_QUESTIONS];
        ASSERT_EQ(ZuDNSMessage::parseQuery(q.data(), static_cast<int>(q.size()), questions), 1) << key;
        EXPECT_EQ(questions[0].name, key);
        // An embedded zero byte would make strlen() stop early; equal lengths show that the key
        // survives being passed as a C string.
        EXPECT_EQ(questions[0].name.size(), std::strlen(questions[0].name.c_str())) << key;
    }
}

TEST(ZuDNSMessageTest, NamesAreEncodedByTheWireRules)
{
    struct Case {
        std::string name;
        int limit;
        Bytes expected;  // empty: refused
    };
    // The limit is the end of the space that may be written. web.lan takes 1+3+1+3+1 = 9 bytes, so
    // 9 is enough and 8 is refused. A trailing dot changes nothing, an empty name is the single
    // root byte, and an empty label in the middle is refused.
    const std::vector<Case> cases = {
        {"web.lan.", 100, wireName("web.lan")},
        {"web.lan", 100, wireName("web.lan")},
        {"", 100, Bytes{0}},
        {"a..b", 100, {}},
        {std::string(63, 'a'), 100, wireName(std::string(63, 'a'))},
        {std::string(64, 'a'), 100, {}},
        {"web.lan", 8, {}},
        {"web.lan", 9, wireName("web.lan")},
    };
    for (const Case& c : cases) {
        unsigned char out[512];
        int end = ZuDNSResponse::encodeName(out, 0, c.limit, c.name.c_str());
        // An empty expectation can stand for refusal because even the root name encodes to one
        // byte.
        if (c.expected.empty())
            EXPECT_EQ(end, -1) << c.name;
        else
            EXPECT_EQ(Bytes(out, out + (end < 0 ? 0 : end)), c.expected) << c.name;
    }
    // Four labels of 62 letters take 4 * 63 = 252 bytes, and the root byte makes 253. Adding "abc"
    // costs 4 more, and 257 exceeds the 255 bytes a DNS name may have, although the buffer has
    // room.
    std::string longest;
    for (int i = 0; i < 4; ++i)
        longest += std::string(62, 'a') + ".";
    unsigned char out[512];
    EXPECT_EQ(ZuDNSResponse::encodeName(out, 0, 512, longest.c_str()), 253);
    EXPECT_EQ(ZuDNSResponse::encodeName(out, 0, 512, (longest + "abc").c_str()), -1);
}

}  // namespace

TEST(ZuDNSMessageTest, UpstreamAnswersFollowALocalAliasWithTheirNamesWrittenOut)
{
    // The prefix: a client's question and one CNAME record pointing to it.
    Bytes prefix = query(0x0101, {{"www.lan", 1, 1}}, {}, 0, 0x8100);
    const int questionEnd = static_cast<int>(prefix.size());
    Bytes cname = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 60};
    Bytes target = wireName("host.example");
    put16(cname, static_cast<unsigned>(target.size()));
    cname.insert(cname.end(), target.begin(), target.end());
    prefix.insert(prefix.end(), cname.begin(), cname.end());
    prefix[7] = 1;
    prefix[3] = 2;  // SERVFAIL until the upstream answers
    // The upstream answer: NXDOMAIN-free, one A record whose owner points to its question.
    Bytes upstream = query(0x9999, {{"host.example", 1, 1}}, {}, 0, 0x8180);
    upstream[7] = 1;
    const Bytes a = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 1};
    upstream.insert(upstream.end(), a.begin(), a.end());

    Bytes out = prefix;
    ASSERT_TRUE(ZuDNSMessage::appendUpstreamAnswers(out, questionEnd, upstream.data(),
                                                    static_cast<int>(upstream.size()), 512));
    // The answer count covers the local CNAME and the appended record, and the response code is
    // now the upstream's 0 in place of the 2 set above.
    EXPECT_EQ(get16(out, 6), 2u);
    EXPECT_EQ(out[3] & 0x0F, 0);
    EXPECT_EQ(answersOf(out), (std::vector<Answer>{{"www.lan.", 5, 60, "host.example."},
                                                   {"host.example.", 1, 30, "192.0.2.1"}}));
    // Longer than the limit: cut to the question, marked truncated.
    out = prefix;
    // The limit is 45 bytes, while the question ends at 25 and the CNAME alone brings the prefix
    // to 51. A cut is still a success: the local CNAME goes too, and the count returns to 0.
    ASSERT_TRUE(ZuDNSMessage::appendUpstreamAnswers(out, questionEnd, upstream.data(),
                                                    static_cast<int>(upstream.size()), questionEnd + 20));
    EXPECT_EQ(out.size(), static_cast<std::size_t>(questionEnd));
    EXPECT_EQ(out[2] & 0x02, 0x02);
    EXPECT_EQ(get16(out, 6), 0u);
    // Answers that break the wire rules leave the response as it was.
    struct Broken {
        const char* what;
        std::size_t at;
        Bytes bytes;
    };
    // The A record is the last 16 bytes of the upstream message, so size - 16 is its owner pointer
    // and size - 6 its data length. The length of 40 replaces 4 where 4 bytes remain.
    const std::vector<Broken> broken = {
        {"a pointer forward", upstream.size() - 16, {0xC0, 0xFF}},
        {"a pointer to itself", upstream.size() - 16, {0xC0, static_cast<unsigned char>(upstream.size() - 16)}},
        {"data past the end", upstream.size() - 6, {0, 40}},
    };
    for (const Broken& b : broken) {
        Bytes bad = upstream;
        std::copy(b.bytes.begin(), b.bytes.end(), bad.begin() + static_cast<long>(b.at));
        out = prefix;
        EXPECT_FALSE(ZuDNSMessage::appendUpstreamAnswers(out, questionEnd, bad.data(), static_cast<int>(bad.size()), 512))
            << b.what;
        // Comparing the whole message catches a half-written record as well as a changed count or
        // response code.
        EXPECT_EQ(out, prefix) << b.what;
    }
}
