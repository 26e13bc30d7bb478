// Base64 codec: RFC 4648 test vectors both ways, lenient decoding, and hostile input decoded into
// buffers of exactly the announced size (ASan reports any byte written or read beyond them).

#include "access/Base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string decode(const std::string& text, int* returned = nullptr)
{
    int size = base64DecodeLen(text.c_str());
    std::vector<uchar> output(static_cast<std::size_t>(size), 0xAA);
    int n = base64Decode(output.data(), text.c_str());
    if (returned != nullptr)
        *returned = n;
    EXPECT_GE(n, 0);
    EXPECT_LT(n, size);
    EXPECT_EQ(output[static_cast<std::size_t>(n)], 0) << "no NUL behind the decoded bytes";
    return std::string(reinterpret_cast<const char*>(output.data()), static_cast<std::size_t>(n));
}

std::string encode(const std::string& bytes)
{
    int count = static_cast<int>(bytes.size());
    std::vector<char> output(static_cast<std::size_t>(base64EncodeLen(count)), '#');
    int n = base64Encode(output.data(), reinterpret_cast<const uchar*>(bytes.data()), count);
    EXPECT_EQ(static_cast<std::size_t>(n), output.size());
    EXPECT_EQ(output.back(), 0);
    return std::string(output.data());
}

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648 section 10, plus bytes that use "+" and "/".
const Vector VECTORS[] = {
    {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    {"\xFB\xEF\xBE", "++++"}, {"\xFF\xFF\xFF", "////"}, {"\xFF\xFE\xFD\xFC", "//79/A=="},
};

TEST(Base64Test, EncodesAndDecodesTheStandardVectors)
{
    for (const Vector& v : VECTORS) {
        EXPECT_EQ(encode(v.plain), v.encoded) << v.plain;
        EXPECT_EQ(decode(v.encoded), v.plain) << v.encoded;
        // Padding is optional for the decoder.
        std::string unpadded(v.encoded);
        unpadded.erase(unpadded.find_last_not_of('=') + 1);
        EXPECT_EQ(decode(unpadded), v.plain) << unpadded;
    }
}

TEST(Base64Test, DecodesBinaryBytesIncludingNul)
{
    // "AAEC/w==" is 00 01 02 FF.
    int n = 0;
    std::string bytes = decode("AAEC/w==", &n);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(bytes, std::string("\x00\x01\x02\xFF", 4));
}

TEST(Base64Test, SizesFollowTheFormulas)
{
    EXPECT_EQ(base64DecodeLen(""), 1);
    EXPECT_EQ(base64DecodeLen(nullptr), 1);
    EXPECT_EQ(base64DecodeLen("Zg=="), 4);      // 2 alphabet bytes: one group
    EXPECT_EQ(base64DecodeLen("Zm9vYmFy"), 7);  // 8: two groups
    EXPECT_EQ(base64DecodeLen("Zm9vY"), 7);     // 5: two groups
    EXPECT_EQ(base64DecodeLen("Zm9v YmFy"), 4); // counting stops at the space
    EXPECT_EQ(base64EncodeLen(0), 1);
    EXPECT_EQ(base64EncodeLen(1), 5);
    EXPECT_EQ(base64EncodeLen(3), 5);
    EXPECT_EQ(base64EncodeLen(4), 9);
}

TEST(Base64Test, EmptyTextGivesOnlyTheNul)
{
    uchar output[1] = {0xAA};
    EXPECT_EQ(base64Decode(output, ""), 0);
    EXPECT_EQ(output[0], 0);
}

TEST(Base64Test, DecodingStopsAtTheFirstByteOutsideTheAlphabet)
{
    const Vector cases[] = {
        {"foo", "Zm9v Zm9v"},       // a space
        {"foo", "Zm9v=Zm9v"},       // padding in the middle
        {"foo", "Zm9v-_Zm9v"},      // the URL-safe alphabet is not this one
        {"foo", "Zm9v\x80Zm9v"},    // a high byte
        {"foo", "Zm9vY"},           // a lone last value gives nothing
        {"f", "Zg\r\nZm9v"},
        {"", "=Zm9v"},
        {"", "\xFF"},
    };
    for (const Vector& c : cases)
        EXPECT_EQ(decode(c.encoded), c.plain) << c.encoded;
}

TEST(Base64Test, NineBytesWithOrWithoutTrailingPadding)
{
    // 9 bytes take 12 characters, no padding; a trailing "=" is ignored.
    EXPECT_EQ(decode("dXNlcjpwYXNz"), "user:pass");
    EXPECT_EQ(decode("dXNlcjpwYXNz="), "user:pass");
}

TEST(Base64Test, HostileInputStaysInsideExactBuffers)
{
    std::vector<std::string> inputs = {
        std::string(8191, 'A'), std::string(8190, '/') + "=", std::string(4097, 'z'),
        std::string(1, '\x7F'), "A", "AB", "ABC", "ABCD", "ABCDE", std::string(3, '=')};
    for (const std::string& text : inputs) {
        int size = base64DecodeLen(text.c_str());
        // A heap buffer of exactly the announced size: ASan reports any overrun.
        std::vector<uchar> output(static_cast<std::size_t>(size));
        int n = base64Decode(output.data(), text.c_str());
        EXPECT_LT(n, size) << text.size();
        EXPECT_EQ(output[static_cast<std::size_t>(n)], 0);
    }
}

TEST(Base64Test, BoundedDecodeNeverWritesPastTheGivenSize)
{
    uchar output[8];
    std::memset(output, 0xAA, sizeof output);
    EXPECT_EQ(base64Decode(output, 3, "Zm9vYmFy"), 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output)), "fo");
    EXPECT_EQ(output[3], 0xAA);
    EXPECT_EQ(base64Decode(output, 0, "Zm9v"), 0);
    EXPECT_EQ(output[0], 'f');
    EXPECT_EQ(base64Decode(output, sizeof output, "Zm9vYmFy"), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(output)), "foobar");
}

TEST(Base64Test, DecodesIntoAStringKeepingNulBytes)
{
    ZuString out("old");
    EXPECT_EQ(base64Decode("YQBi", out), 3u);
    ASSERT_EQ(out.length(), 3u);
    EXPECT_EQ(std::memcmp(out.getBuf(), "a\0b", 3), 0);
    EXPECT_EQ(base64Decode("!", out), 0u);
    EXPECT_EQ(out.length(), 0u);
}

}  // namespace
