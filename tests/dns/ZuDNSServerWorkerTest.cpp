#include "dns/ZuDNSServerWorker.h"

#include "dns/ZuDNSCache.h"
#include "dns/ZuDNSDatabase.h"

#include "DnsTestSupport.h"

#include "ZuException.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <ctime>

using namespace dnstest;

namespace {

// A worker over a database of test records whose forward server is this machine's own listen
// address, so a question that reaches the upstream step is refused without any traffic.
class ZuDNSServerWorkerTest : public ::testing::Test {
protected:
    void SetUp() override { load("false"); }

    void load(const char* forwardTo)
    {
        database.clear();
        database.setListenAddress(inet_addr("127.0.0.1"));
        std::string records =
                     "$ORIGIN lan.\n"
                     "web IN A 10.0.0.1\n"
                     "web IN AAAA 2001:db8::1\n"
                     "7.0.0.10.in-addr.arpa. IN PTR web\n"
                     "mail IN MX 5 exchange-name-of-20b.\n"
                     "txt IN TXT \"" + std::string(300, 'x') + "\"\n"
                     "alias IN CNAME web\n"
                     "good.test. IN A 10.9.9.9\n"
                     "chain 60 IN CNAME alias\n"
                     "loop IN CNAME loop2\n"
                     "loop2 IN CNAME loop\n"
                     "outside 120 IN CNAME host.example.\n"
                     "textonly IN CNAME txt\n";
        loadDatabase(database, folder, records.c_str(), "", forwardTo, 3600);
        worker.init(&control, &database, &cache, 0);
    }

    std::vector<Bytes> ask(const Bytes& query)
    {
        std::vector<Bytes> sent;
        worker.handleRequest(query.data(), static_cast<int>(query.size()),
                             [&sent](const unsigned char* data, int length) { sent.emplace_back(data, data + length); });
        return sent;
    }

    // 60 A records for many.lan, more than a UDP answer holds.
    void loadManyRecords()
    {
        std::string file = "$ORIGIN lan.\n";
        for (int i = 1; i <= 60; ++i)
            file += "many IN A 10.1.0." + std::to_string(i) + "\n";
        database.clear();
        loadDatabase(database, folder, file.c_str());
    }

    Bytes askOne(const Bytes& query)
    {
        std::vector<Bytes> sent = ask(query);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? Bytes() : sent[0];
    }

    TempFolder folder;
    ConfigControl control;
    ZuDNSDatabase database;
    ZuDNSCache cache;
    ZuDNSServerWorker worker;
};

TEST_F(ZuDNSServerWorkerTest, AnAddressAnswerHasTheExactLayout)
{
    // RD, AD and CD asked: QR added, RD and CD echoed, AD never claimed.
    Bytes q = query(0x1234, {{"WEB.lan", 1, 1}}, {}, 0, 0x0130);
    Bytes expected = {0x12, 0x34, 0x81, 0x10, 0, 1, 0, 1, 0, 0, 0, 0};
    expected.insert(expected.end(), q.begin() + 12, q.end());
    const Bytes answer = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 10, 0, 0, 1};
    expected.insert(expected.end(), answer.begin(), answer.end());
    EXPECT_EQ(askOne(q), expected);
}

TEST_F(ZuDNSServerWorkerTest, AnEdnsRecordIsLeftOutOfTheResponse)
{
    Bytes q = query(7, {{"web.lan", 28, 1}}, ednsRecord(), 1);
    Bytes r = askOne(q);
    EXPECT_EQ(get16(r, 10), 0u);
    EXPECT_EQ(get16(r, 6), 1u);
    EXPECT_EQ(r.size(), q.size() - ednsRecord().size() + 2 + 10 + 16);
}

TEST_F(ZuDNSServerWorkerTest, RecordDataOfEachType)
{
    struct Case {
        Q question;
        Bytes owner;  // empty: a pointer to the question
        unsigned rdlength;
        Bytes rdataStart;
    };
    Bytes exchange = wireName("exchange-name-of-20b");
    Bytes mx = {0, 5};
    mx.insert(mx.end(), exchange.begin(), exchange.end());
    Bytes txt = {255, 'x', 'x'};
    const std::vector<Case> cases = {
        {{"7.0.0.10.in-addr.arpa", 12, 1}, wireName("7.0.0.10.in-addr.arpa"), 9, wireName("web.lan")},
        {{"mail.lan", 15, 1}, {}, 24, mx},
        {{"txt.lan", 16, 1}, {}, 302, txt},
        {{"alias.lan", 5, 1}, {}, 9, wireName("web.lan")},
        {{"web.lan", 28, 1}, {}, 16, {0x20, 0x01, 0x0d, 0xb8}},
    };
    for (const Case& c : cases) {
        Bytes q = query(1, {c.question});
        Bytes r = askOne(q);
        ASSERT_EQ(get16(r, 6), 1u) << c.question.name;
        std::size_t at = q.size();
        Bytes owner = c.owner.empty() ? Bytes{0xC0, 0x0C} : c.owner;
        EXPECT_EQ(Bytes(r.begin() + static_cast<long>(at), r.begin() + static_cast<long>(at + owner.size())), owner);
        at += owner.size();
        EXPECT_EQ(get16(r, at), c.question.type);
        EXPECT_EQ(get16(r, at + 8), c.rdlength) << c.question.name;
        EXPECT_EQ(r.size(), at + 10 + c.rdlength);
        EXPECT_EQ(Bytes(r.begin() + static_cast<long>(at + 10), r.begin() + static_cast<long>(at + 10 + c.rdataStart.size())),
                  c.rdataStart);
    }
    // The TXT text leaves in pieces of 255 and 45 bytes.
    Bytes r = askOne(query(1, {{"txt.lan", 16, 1}}));
    EXPECT_EQ(r.at(r.size() - 46), 45);
}

TEST_F(ZuDNSServerWorkerTest, AnAddressQuestionForALocalAliasGetsItsCnameThenTheTargetsRecords)
{
    struct Case {
        Q question;
        unsigned rcode;
        std::vector<Answer> answers;  // AAAA data is not compared
    };
    const Answer aliasToWeb{"alias.lan.", 5, 3600, "web.lan."};
    const Answer webA{"web.lan.", 1, 3600, "10.0.0.1"};
    const std::vector<Case> cases = {
        {{"alias.lan", 1, 1}, 0, {aliasToWeb, webA}},
        {{"ALIAS.lan", 28, 1}, 0, {{"alias.lan.", 5, 3600, "web.lan."}, {"web.lan.", 28, 3600, ""}}},
        // A CNAME question is answered by the CNAME record alone.
        {{"alias.lan", 5, 1}, 0, {aliasToWeb}},
        {{"chain.lan", 1, 1}, 0, {{"chain.lan.", 5, 60, "alias.lan."}, aliasToWeb, webA}},
        // The target holds only text: no address, and nothing goes upstream.
        {{"textonly.lan", 1, 1}, 0, {{"textonly.lan.", 5, 3600, "txt.lan."}}},
        // A target outside the records without an upstream server: the CNAME record alone.
        {{"outside.lan", 1, 1}, 0, {{"outside.lan.", 5, 120, "host.example."}}},
        // Other types of an alias are not followed.
        {{"alias.lan", 15, 1}, 3, {}},
    };
    for (const Case& c : cases) {
        Bytes r = askOne(query(4, {c.question}));
        ASSERT_GE(r.size(), 12u) << c.question.name;
        EXPECT_EQ(r[3] & 0x0F, c.rcode) << c.question.name;
        // The first owner points to the question's name as the client wrote it.
        std::vector<Answer> answers = answersOf(r);
        if (!answers.empty()) {
            EXPECT_EQ(get16(r, query(4, {c.question}).size()), 0xC00Cu);
        }
        for (Answer& a : answers) {
            std::transform(a.owner.begin(), a.owner.end(), a.owner.begin(), ::tolower);
            if (a.type == 28)
                a.data.clear();
        }
        EXPECT_EQ(answers, c.answers) << c.question.name << " " << c.question.type;
    }
    // A loop of aliases ends after a bounded number of steps, as a failure.
    Bytes r = askOne(query(5, {{"loop.lan", 1, 1}}));
    EXPECT_EQ(r[3] & 0x0F, 2);
    EXPECT_EQ(get16(r, 6), static_cast<unsigned>(ZuDNSServerWorker::MAX_ALIAS_STEPS));
}

TEST_F(ZuDNSServerWorkerTest, TheTargetOfALocalAliasIsAnsweredFromTheCacheAfterTheCname)
{
    load("127.0.0.1");
    control.config.enableDNSCache = true;
    worker.init(&control, &database, &cache, 0);
    // The upstream's answer to host.example. A, as the forwarder keeps it: its owner and the
    // CNAME data compressed against its own question.
    Bytes upstream = query(0x7777, {{"host.example", 1, 1}}, {}, 0, 0x8180);
    upstream[7] = 2;
    const Bytes records = {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 0, 30, 0, 6, 3, 'w', 'w', 'w', 0xC0, 0x0C,
                           0xC0, 42, 0, 1, 0, 1, 0, 0, 0, 30, 0, 4, 192, 0, 2, 7};
    ASSERT_EQ(upstream.size(), 30u);  // the CNAME's data begins at 42
    upstream.insert(upstream.end(), records.begin(), records.end());
    cache.storeAnswer("host.example.", 1, upstream.data(), static_cast<int>(upstream.size()));
    ASSERT_EQ(cache.size(), 1u);
    Bytes r = askOne(query(0x0203, {{"outside.lan", 1, 1}}));
    EXPECT_EQ(get16(r, 0), 0x0203u);
    EXPECT_EQ(r[3] & 0x0F, 0);
    const std::vector<Answer> expected = {{"outside.lan.", 5, 120, "host.example."},
                                          {"host.example.", 5, 30, "www.host.example."},
                                          {"www.host.example.", 1, 30, "192.0.2.7"}};
    EXPECT_EQ(answersOf(r), expected);
    // The AAAA question has no cached answer; the upstream cannot be asked: the CNAME record
    // with SERVFAIL.
    r = askOne(query(9, {{"outside.lan", 28, 1}}));
    EXPECT_EQ(r[3] & 0x0F, 2);
    EXPECT_EQ(answersOf(r), (std::vector<Answer>{{"outside.lan.", 5, 120, "host.example."}}));
}

TEST_F(ZuDNSServerWorkerTest, ResponseCodesOfQuestionsWithoutAnswers)
{
    struct Case {
        const char* forwardTo;
        std::vector<Q> questions;
        unsigned rcode;
        unsigned answers;
    };
    const std::vector<Case> cases = {
        {"false", {{"nothing.lan", 1, 1}}, 3, 0},
        {"false", {{"web.lan", 33, 1}}, 3, 0},
        {"false", {{"web.lan", 1, 3}, {"web.lan", 1, 1}}, 4, 0},
        {"false", {{"web.lan", 1, 1}, {"web.lan", 1, 3}}, 4, 1},
        {"false", {{"web.lan", 1, 1}, {"nothing.lan", 1, 1}}, 3, 1},
        // A question for the upstream server that cannot be asked: SERVFAIL, not NXDOMAIN.
        {"127.0.0.1", {{"nothing.example", 1, 1}}, 2, 0},
        {"false", {}, 0, 0},
    };
    for (const Case& c : cases) {
        load(c.forwardTo);
        Bytes r = askOne(query(9, c.questions));
        ASSERT_GE(r.size(), 12u);
        EXPECT_EQ(r[3] & 0x0F, c.rcode) << c.questions.size() << c.forwardTo;
        EXPECT_EQ(get16(r, 6), c.answers);
        EXPECT_EQ(get16(r, 4), c.questions.size());
        EXPECT_EQ(r[2] & 0x84, 0x80);  // QR, never AA
    }
}

TEST_F(ZuDNSServerWorkerTest, HostileDatagramsAreDroppedWithoutAnAnswer)
{
    Bytes good = query(1, {{"web.lan", 1, 1}});
    Bytes longLabel = query(1, {{std::string(64, 'a') + ".lan", 1, 1}});
    Bytes pointer = good;
    pointer[12] = 0xC0;
    pointer[13] = 0x0C;
    std::string longName;
    for (int i = 0; i < 5; ++i)
        longName += std::string(60, 'a') + ".";
    const std::pair<const char*, Bytes> cases[] = {
        {"shorter than a header", Bytes(good.begin(), good.begin() + 11)},
        {"a response", query(1, {{"web.lan", 1, 1}}, {}, 0, 0x8100)},
        {"four questions", query(1, {{"a", 1, 1}, {"b", 1, 1}, {"c", 1, 1}, {"d", 1, 1}})},
        {"question cut", Bytes(good.begin(), good.end() - 1)},
        {"name without end", Bytes(good.begin(), good.begin() + 16)},
        {"label over 63", longLabel},
        {"compression pointer", pointer},
        {"name over 255", query(1, {{longName, 1, 1}})},
        {"records the datagram cannot hold", query(1, {{"web.lan", 1, 1}}, {}, 40)},
        {"question count without questions", Bytes{0, 1, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& [what, datagram] : cases) {
        std::vector<Bytes> sent;
        EXPECT_THROW(sent = ask(datagram), ZuException) << what;
        EXPECT_TRUE(sent.empty()) << what;
    }
}

TEST_F(ZuDNSServerWorkerTest, ManyRecordsFillOneDatagramMarkedTruncated)
{
    loadManyRecords();
    Bytes q = query(3, {{"many.lan", 1, 1}});
    Bytes r = askOne(q);
    ASSERT_LE(r.size(), 512u);
    unsigned count = get16(r, 6);
    EXPECT_EQ(r.size(), q.size() + count * 16);  // whole records only
    EXPECT_EQ((512 - q.size()) / 16, count);
    EXPECT_EQ(r[2] & 0x06, 0x02);  // TC, not AA
    EXPECT_EQ(r[r.size() - 1], count);  // the last record written is the count-th of the list
}

TEST_F(ZuDNSServerWorkerTest, ManyRecordsOverTcpComeWhole)
{
    loadManyRecords();
    Bytes q = query(3, {{"many.lan", 1, 1}});
    std::vector<Bytes> sent;
    worker.handleRequest(q.data(), static_cast<int>(q.size()),
                         [&sent](const unsigned char* data, int length) { sent.emplace_back(data, data + length); },
                         true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(get16(sent[0], 6), 60u);
    EXPECT_EQ(sent[0].size(), q.size() + 60 * 16);
    EXPECT_EQ(sent[0][2] & 0x02, 0);
}

TEST_F(ZuDNSServerWorkerTest, NamesAreTakenByTheirLabelsNotTheirText)
{
    load("127.0.0.1");
    control.config.enableDNSCache = true;
    worker.init(&control, &database, &cache, 0);
    // A cached answer under the two labels x and y, and the record of the labels good and test.
    Bytes cached = labelQuery(0, {"x", "y"}, 1);
    cached[2] = 0x81;
    ZuDNSCache::_SDNSCache entry;
    entry.response.assign(reinterpret_cast<const char*>(cached.data()), cached.size());
    entry.stored = entry.lastUsed = static_cast<std::uint64_t>(std::time(nullptr));
    entry.ttl = 600;
    cache.put("x.y.", entry, 1);
    cache.put("a.", entry, 1);
    using namespace std::string_literals;
    struct Case {
        std::vector<std::string> labels;
        unsigned rcode;    // 2: neither a record nor the cache answered (the upstream is refused)
        unsigned answers;
    } cases[] = {
        {{"good", "test"}, 0, 1},
        {{"good.test"}, 2, 0},
        {{"GOOD", "TEST"}, 0, 1},
        {{"x", "y"}, 0, 0},
        {{"x.y"}, 2, 0},
        {{"a\0b"s}, 2, 0},
        {{"a"}, 0, 0},
    };
    for (const Case& c : cases) {
        Bytes r = askOne(labelQuery(5, c.labels, 1));
        ASSERT_GE(r.size(), 12u);
        EXPECT_EQ(r[3] & 0x0F, c.rcode) << c.labels[0];
        EXPECT_EQ(get16(r, 6), c.answers) << c.labels[0];
    }
}

TEST_F(ZuDNSServerWorkerTest, ForwardedAddressQuestionsAreAnsweredFromTheCacheByType)
{
    load("127.0.0.1");
    control.config.enableDNSCache = true;
    worker.init(&control, &database, &cache, 0);
    Bytes cached = query(0xAAAA, {{"ext.example", 1, 1}}, {}, 0, 0x8180);
    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    ZuDNSCache::_SDNSCache fresh;
    fresh.response.assign(reinterpret_cast<const char*>(cached.data()), cached.size());
    fresh.stored = fresh.lastUsed = now - 10;
    fresh.ttl = 60;
    cache.put("ext.example.", fresh, 1);
    Bytes r = askOne(query(0x0102, {{"ext.example", 1, 1}}));
    Bytes expected = cached;
    expected[0] = 1;
    expected[1] = 2;
    EXPECT_EQ(r, expected);
    // The AAAA question is not answered from the A entry; the refused upstream gives SERVFAIL.
    EXPECT_EQ(askOne(query(5, {{"ext.example", 28, 1}}))[3] & 0x0F, 2);
    // A stale entry is removed and the upstream asked.
    fresh.stored = now - 61;
    cache.put("ext.example.", fresh, 1);
    EXPECT_EQ(askOne(query(6, {{"ext.example", 1, 1}}))[3] & 0x0F, 2);
    EXPECT_EQ(cache.size(), 0u);
    // With the cache switched off it is not consulted.
    cache.put("ext.example.", fresh, 1);
    control.config.enableDNSCache = false;
    fresh.stored = now;
    cache.put("ext.example.", fresh, 1);
    EXPECT_EQ(askOne(query(8, {{"ext.example", 1, 1}}))[3] & 0x0F, 2);
}

}  // namespace
