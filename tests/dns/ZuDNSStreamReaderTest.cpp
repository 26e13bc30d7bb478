// The cutting of a DNS connection's bytes into messages: any split of the stream gives the same
// messages, and a length no DNS message can have breaks the stream.

#include "dns/ZuDNSStreamReader.h"

#include "DnsTestSupport.h"

#include <algorithm>

using namespace dnstest;

namespace {

std::vector<Bytes> takeAll(ZuDNSStreamReader& reader)
{
    std::vector<Bytes> out;
    const unsigned char* data;
    int length;
    while (reader.next(data, length))
        out.emplace_back(data, data + length);
    return out;
}

TEST(ZuDNSStreamReaderTest, EverySplitOfTheStreamGivesTheSameMessages)
{
    const std::vector<Bytes> messages = {query(1, {{"a.example", 1, 1}}), query(2, {{"b.example", 28, 1}}),
                                         Bytes(65535, 0x41)};
    Bytes stream;
    for (const Bytes& message : messages) {
        Bytes f = framed(message);
        stream.insert(stream.end(), f.begin(), f.end());
    }
    // Split in two at every place around the first two messages and the third's start.
    for (std::size_t cut = 0; cut <= 80; ++cut) {
        ZuDNSStreamReader reader;
        reader.append(stream.data(), cut);
        std::vector<Bytes> got = takeAll(reader);
        reader.append(stream.data() + cut, stream.size() - cut);
        std::vector<Bytes> rest = takeAll(reader);
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, messages) << cut;
        EXPECT_EQ(reader.buffered(), 0u);
        EXPECT_FALSE(reader.isBroken());
    }
    // Byte by byte.
    ZuDNSStreamReader reader;
    std::vector<Bytes> got;
    for (unsigned char byte : stream) {
        reader.append(&byte, 1);
        std::vector<Bytes> now = takeAll(reader);
        got.insert(got.end(), now.begin(), now.end());
    }
    EXPECT_EQ(got, messages);
}

TEST(ZuDNSStreamReaderTest, ALengthBelowAHeaderBreaksTheStream)
{
    const std::pair<Bytes, std::size_t> cases[] = {
        {{0, 0}, 0},
        {{0, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, 0},
        // A good message first, then a broken length: the good one is still taken.
        {{0, 12, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, 1},
    };
    for (const auto& [stream, good] : cases) {
        ZuDNSStreamReader reader;
        reader.append(stream.data(), stream.size());
        EXPECT_EQ(takeAll(reader).size(), good);
        EXPECT_TRUE(reader.isBroken());
        // Nothing more is taken from a broken stream.
        Bytes more = framed(query(9, {{"c.example", 1, 1}}));
        reader.append(more.data(), more.size());
        EXPECT_TRUE(takeAll(reader).empty());
    }
}

}  // namespace
