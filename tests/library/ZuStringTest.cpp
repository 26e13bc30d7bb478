// Strings, formatted strings, number strings and the tokenizer.

#include "ZuException.h"
#include "ZuString.h"
#include "ZuStringTokenizer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Builds the result from the counted length, not the terminator, so comparisons through it also
// see the bytes after an embedded NUL, which EXPECT_STREQ would miss.
std::string bytes(const ZuString& s)
{
    return std::string(reinterpret_cast<const char*>(s.getBuf()), s.length());
}

// Passes the size along, so inputs with embedded or trailing NULs arrive whole; through c_str()
// the four bytes "x \0\0" would shrink to "x ".
ZuString fromBytes(const std::string& b)
{
    return ZuString(b.data(), static_cast<ZuULong>(b.size()));
}

// Every operation must leave the terminating NUL and the last buffer byte NUL.
void expectInvariants(const ZuString& s)
{
    // getBufLength() counts the terminator, hence the minus one. ASSERT leaves this helper at
    // once, because with a larger length the next read would fall outside the buffer.
    ASSERT_LE(s.length(), s.getBufLength() - 1);
    EXPECT_EQ(s.getBuf()[s.length()], 0);
    EXPECT_EQ(s.getBuf()[s.getBufLength() - 1], 0);
}

// Drains the tokenizer from its current cursor: elements already taken with nextValue() are
// missing from the result, and nothing is left for a second call.
std::vector<std::string> pieces(ZuStringTokenizer& t)
{
    std::vector<std::string> out;
    while (t.hasMoreElements())
        out.emplace_back(t.nextValue());
    return out;
}

}  // namespace

TEST(ZuStringTest, EmptyStringsShareOneBufferAndNeverAllocate)
{
    ZuString a;
    ZuString b;
    // The u suffix selects the capacity constructor; a plain 0 could also convert to a null text
    // pointer.
    ZuString c(0u);
    EXPECT_EQ(a.length(), 0u);
    EXPECT_EQ(a.getBufLength(), 1u);
    EXPECT_EQ(a.getBuf(), b.getBuf());
    EXPECT_EQ(a.getBuf(), c.getBuf());
    {
        // Both strings die at the end of this block, so a destructor that freed the shared buffer
        // would pull it away from a, which is read again below.
        ZuString d;
        ZuString e(d);
        EXPECT_EQ(e.getBuf(), a.getBuf());
    }
    EXPECT_STREQ(a, "");

    ZuString sized(10u);
    // Asking for a capacity gives the string its own buffer even though it holds no text: 10
    // characters plus the NUL make 11 bytes.
    EXPECT_NE(sized.getBuf(), a.getBuf());
    EXPECT_EQ(sized.length(), 0u);
    EXPECT_EQ(sized.getBufLength(), 11u);
    expectInvariants(sized);
    // clear() gives up the own buffer and returns to the shared one, so the buffer length drops
    // from 11 to 1.
    sized.clear();
    EXPECT_EQ(sized.getBuf(), a.getBuf());
    EXPECT_EQ(sized.getBufLength(), 1u);
}

TEST(ZuStringTest, ConstructionAndCopiesFitExactly)
{
    ZuString text("hello");
    EXPECT_EQ(text.length(), 5u);
    EXPECT_EQ(text.getBufLength(), 6u);

    ZuString withNul("a\0b", 3);
    EXPECT_EQ(withNul.length(), 3u);
    EXPECT_EQ(bytes(withNul), std::string("a\0b", 3));
    // The array has no terminator, so the constructor has to rely on the count. The expected
    // literal is the same three bytes, since the octal escape \0 ends before the 'A'.
    const uchar raw[] = {0xFF, 0x00, 0x41};
    ZuString fromRaw(raw, 3);
    EXPECT_EQ(bytes(fromRaw), std::string("\xFF\0A", 3));

    ZuString big(100u);
    big = "abc";
    EXPECT_EQ(big.getBufLength(), 101u);  // never shrinks by assignment
    // A copy is sized by the source's length, not its buffer: 3 characters plus the NUL give 4
    // bytes, although big owns 101.
    ZuString copy(big);
    EXPECT_EQ(copy.getBufLength(), 4u);
    ZuString copyOfBytes(withNul);
    EXPECT_TRUE(copyOfBytes.equals(withNul));

    // The cast picks the text overload; a null pointer gives an empty string.
    ZuString nullText(static_cast<const char*>(nullptr));
    EXPECT_EQ(nullText.length(), 0u);
}

TEST(ZuStringTest, AppendAssignAndExactGrowth)
{
    ZuString s("abc");
    s.append('d');
    EXPECT_STREQ(s, "abcd");
    EXPECT_EQ(s.getBufLength(), 5u);
    // Only the low byte of the argument is stored: 0x141 becomes 0x41, which is 'A'.
    s.append(0x141);
    EXPECT_STREQ(s, "abcdA");
    // An appended 0 counts as a character, so the length goes from 5 to 6 and the buffer to 7
    // bytes.
    s.append(0);
    EXPECT_EQ(s.length(), 6u);
    EXPECT_EQ(s.getBufLength(), 7u);
    s += "xy";
    EXPECT_EQ(bytes(s), std::string("abcdA\0xy", 8));
    s.append(ZuString("\0z", 2));
    EXPECT_EQ(bytes(s), std::string("abcdA\0xy\0z", 10));
    expectInvariants(s);

    // The two numbers are a begin and an exclusive end: 6 to 11 cuts out "world". A begin behind
    // the end, as in 3 to 1 below, gives an empty string.
    s.assign("hello world", 6, 11);
    EXPECT_STREQ(s, "world");
    s.assign("hello", 3, 1);
    EXPECT_EQ(s.length(), 0u);
    s.assign(reinterpret_cast<const uchar*>("q\0r"), 3);
    EXPECT_EQ(bytes(s), std::string("q\0r", 3));
    s = ZuString("zz");
    EXPECT_STREQ(s, "zz");
    expectInvariants(s);
}

TEST(ZuStringTest, SourcesInsideTheOwnBufferStayIntact)
{
    ZuString s("abc");
    // The source is the buffer that must grow from 4 to 7 bytes, so its old bytes have to stay
    // readable until they are copied.
    s.append(s);
    EXPECT_STREQ(s, "abcabc");
    s += s;
    EXPECT_STREQ(s, "abcabcabcabc");
    // The source starts three bytes into the destination, so the characters move to the front of
    // the buffer they are read from.
    s.assign(s.getBuf() + 3, 3);
    EXPECT_STREQ(s, "abc");
    s = s;
    EXPECT_STREQ(s, "abc");
    s.append(reinterpret_cast<const char*>(s.getBuf()) + 1);
    EXPECT_STREQ(s, "abcbc");
    // Source and output are the same object: positions 1 to 4 of "abcbc" leave "bcb".
    s.substring(1, 4, s);
    EXPECT_STREQ(s, "bcb");
    ZuString tail;
    // The left output is the string being split, so overwriting it must not spoil the right part:
    // "bcb" at "c" gives "b" twice.
    EXPECT_TRUE(s.split("c", s, tail, false));
    EXPECT_STREQ(s, "b");
    EXPECT_STREQ(tail, "b");
    expectInvariants(s);
}

TEST(ZuStringTest, TruncateResizeClearFillReplace)
{
    ZuString ab("ab");
    // 100 is beyond the capacity of 2 and leaves the length alone. Shortening to 1 afterwards
    // moves the end but keeps the 3-byte buffer.
    ab.truncate(100);
    EXPECT_EQ(ab.length(), 2u);
    ab.truncate(1);
    EXPECT_STREQ(ab, "a");
    EXPECT_EQ(ab.getBufLength(), 3u);

    ZuString hello("hello");
    // Unlike truncate(), resize() changes the buffer itself: 10 gives 11 bytes with the text kept,
    // and 3 below gives 4 bytes with the text cut to "hel".
    hello.resize(10);
    EXPECT_STREQ(hello, "hello");
    EXPECT_EQ(hello.getBufLength(), 11u);
    expectInvariants(hello);
    hello.resize(3);
    EXPECT_STREQ(hello, "hel");
    EXPECT_EQ(hello.length(), 3u);
    EXPECT_EQ(hello.getBufLength(), 4u);

    // A caller writes into the buffer directly and then sets the length.
    ZuString direct;
    // Needed before the direct write, because an empty string points at the shared one-byte
    // buffer. The length stays 0 until truncate() sets it.
    direct.resize(8);
    EXPECT_EQ(direct.length(), 0u);
    std::memcpy(direct.getBuf(), "12345", 5);
    direct.truncate(5);
    EXPECT_STREQ(direct, "12345");
    direct.truncate(8);  // lengthening exposes only zeroed bytes
    EXPECT_EQ(bytes(direct), std::string("12345\0\0\0", 8));
    expectInvariants(direct);

    ZuString nul("a\0a", 3);
    // The replacement runs over the counted length, so the 'a' behind the embedded NUL changes as
    // well.
    nul.replace('a', 'b');
    EXPECT_EQ(bytes(nul), std::string("b\0b", 3));
    nul.fill('x');
    EXPECT_EQ(bytes(nul), "xxx");
    ZuString empty;
    // With length and capacity 0 none of the three calls may write anything: the byte they would
    // hit is the terminator shared by the empty strings.
    empty.fill('x').replace('\0', 'y').truncate(5);
    EXPECT_EQ(empty.length(), 0u);
    EXPECT_EQ(*empty.getBuf(), 0);
}

TEST(ZuStringTest, Trim)
{
    // Input and output are std::string so that they can hold NULs. The extra character is trimmed
    // in addition to the usual ones, and 0 adds none.
    struct Case {
        std::string in;
        char extra;
        std::string out;
    };
    const Case cases[] = {
        {" \tx \r\n", 0, "x \r\n"},  // backward scan stops at the LF
        {" \tx \r\n", '\n', "x"},
        {" \t\r ", 0, ""},
        {"", 0, ""},
        {"**a b**", '*', "a b"},
        {"a", 0, "a"},
        {std::string("x \0\0", 4), 0, "x"},  // NULs at the end go too
        {std::string("\0x", 2), 0, ""},      // the forward scan stops at the first NUL
        {"\r\nx", 0, "\nx"},
    };
    for (const Case& c : cases) {
        ZuString s = fromBytes(c.in);
        ZuULong capacity = s.getBufLength();
        // In the first case the leading space and tab go, but the LF at the end is not in the
        // trimmed set and protects the " \r" before it; with '\n' as the extra character all three
        // go.
        s.trim(c.extra);
        EXPECT_EQ(bytes(s), c.out) << "input [" << c.in << "]";
        // Trimming works within the existing buffer, so the capacity is the same however much is
        // cut.
        EXPECT_EQ(s.getBufLength(), capacity);
        expectInvariants(s);
    }
}

TEST(ZuStringTest, CaseMappingStopsAtTheFirstNul)
{
    ZuString s("Hello, World\0ABC", 16);
    // The 16 bytes are 12 of text, the NUL and "ABC"; the letters behind the NUL keep their case.
    s.toLowerCase();
    EXPECT_EQ(bytes(s), std::string("hello, world\0ABC", 16));
    s.toUpperCase();
    EXPECT_EQ(bytes(s), std::string("HELLO, WORLD\0ABC", 16));
    ZuString high("\xC4\xE4");
    high.toUpperCase();
    EXPECT_STREQ(high, "\xC4\xE4");  // default locale: ASCII only
}

TEST(ZuStringTest, CharAtIsSignedAndBounded)
{
    ZuString s("a\x80\xFF", 3);
    EXPECT_EQ(s.charAt(0), 'a');
    EXPECT_EQ(s[1], -128);
    // The stored byte 0xFF reads as -1, the same value an index past the end returns. A caller
    // that must tell the two apart has to compare the index with length().
    EXPECT_EQ(s.charAt(2), -1);
    // Index 3 is where the terminator stands, yet the answer is -1 and not 0: the bound is the
    // length, not the buffer.
    EXPECT_EQ(s.charAt(3), -1);
    EXPECT_EQ(s.charAt(0xFFFFFFFFu), -1);
    EXPECT_EQ(ZuString().charAt(0), -1);
}

TEST(ZuStringTest, Searching)
{
    ZuString path("/a/b.txt");
    EXPECT_EQ(ZuString("/a").lastIndexOf('/'), 0);
    EXPECT_EQ(ZuString("abc").lastIndexOf('/'), -1);
    EXPECT_EQ(path.lastIndexOf('/'), 2);
    // lastIndexOf() searches the counted length and finds the slash behind the NUL, whereas
    // indexOf() below stops at the first NUL and misses the "b".
    EXPECT_EQ(ZuString("a\0/", 3).lastIndexOf('/'), 2);  // counted
    EXPECT_EQ(path.indexOf(""), 0);
    EXPECT_EQ(path.indexOf("b.t"), 3);
    EXPECT_EQ(path.indexOf("/"), 0);
    EXPECT_EQ(path.indexOf("txtx"), -1);
    EXPECT_EQ(ZuString("a\0b", 3).indexOf("b"), -1);  // text only
    EXPECT_TRUE(path.startsWith(""));
    EXPECT_TRUE(path.startsWith("/a/"));
    EXPECT_FALSE(path.startsWith("/a/b.txt/"));
    EXPECT_TRUE(path.startsWith('/'));
    EXPECT_FALSE(path.startsWith('a'));
    // The first byte of an empty string is its terminating NUL, which equals the 0 asked for.
    EXPECT_TRUE(ZuString().startsWith(0));
    // Characters compare as signed values: 0xE9 is 233, and 233 - 256 is -23.
    EXPECT_TRUE(ZuString("\xE9").startsWith(-23));
}

TEST(ZuStringTest, CompareAndEquals)
{
    ZuString anb("a\0b", 3);
    ZuString anx("a\0x", 3);
    // Between two ZuStrings equality covers the counted bytes, while compare() ends at the first
    // NUL. A compare() result of 0 therefore does not mean equals() is true.
    EXPECT_FALSE(anb.equals(anx));
    EXPECT_FALSE(anb == anx);
    EXPECT_EQ(anb.compare(anx), 0);
    // Plain text has no count, so the comparison ends at the first NUL and "a\0b" equals "a".
    EXPECT_TRUE(anb.equals("a"));
    EXPECT_TRUE(anb == "a");
    EXPECT_TRUE("a" == anb);

    EXPECT_EQ(ZuString("abc").compare("abd"), -1);
    EXPECT_EQ(ZuString("abd").compare("abc"), 1);
    EXPECT_EQ(ZuString("ab").compare("abc"), -1);
    // As an unsigned byte 0xE9 is 233 and sorts after 'a' (97); as a signed one it would be -23
    // and sort before it.
    EXPECT_EQ(ZuString("\xE9").compare("a"), 1);  // unsigned bytes
    EXPECT_EQ(ZuString("x").compare(ZuString("x")), 0);
    EXPECT_TRUE(ZuString("x") == ZuString("x"));
    EXPECT_FALSE(ZuString("x") == "y");
}

TEST(ZuStringTest, Substring)
{
    const ZuString s("abcdef");
    struct Case {
        ZuULong begin;
        ZuULong end;
        const char* out;
    };
    const Case cases[] = {
        {0, 6, "abcdef"}, {1, 3, "bc"}, {2, 2, ""}, {6, 6, ""}, {0, 7, ""}, {4, 3, ""}, {9, 10, ""},
    };
    for (const Case& c : cases) {
        // Old text in the output shows that a range without a result really empties it. An end
        // beyond the length is not clamped: 0 to 7 of six characters gives "".
        ZuString out("previous content");
        ZuULong capacity = out.getBufLength();
        s.substring(c.begin, c.end, out);
        EXPECT_STREQ(out, c.out) << c.begin << ".." << c.end;
        if (*c.out == 0) {
            EXPECT_EQ(out.getBufLength(), capacity);  // an empty result keeps its buffer
        }
    }
    ZuString rest;
    s.substring(4, rest);
    EXPECT_STREQ(rest, "ef");
    s.substring(6, rest);
    EXPECT_STREQ(rest, "");
    // The range is counted, so a piece may begin with a NUL: 1 to 4 gives three bytes.
    ZuString("a\0bc", 4).substring(1, rest);
    EXPECT_EQ(bytes(rest), std::string("\0bc", 3));
}

TEST(ZuStringTest, Split)
{
    ZuString left("old left");
    ZuString right("old right");
    // Without the delimiter the result is false and both outputs keep their old text, so a caller
    // has to look at the result before using them.
    EXPECT_FALSE(ZuString("novalue").split("=", left, right, true));
    EXPECT_STREQ(left, "old left");
    EXPECT_STREQ(right, "old right");

    EXPECT_TRUE(ZuString(" key = value ").split("=", left, right, true));
    EXPECT_STREQ(left, "key");
    EXPECT_STREQ(right, "value");
    // The cut is at the first delimiter; later ones stay in the right part, here "a=b".
    EXPECT_TRUE(ZuString(" key = a=b ").split("=", left, right, false));
    EXPECT_STREQ(left, " key ");
    EXPECT_STREQ(right, " a=b ");
    EXPECT_TRUE(ZuString("a::b::c").split("::", left, right, false));
    EXPECT_STREQ(left, "a");
    EXPECT_STREQ(right, "b::c");
    EXPECT_TRUE(ZuString("k:\t\r").split(":", left, right, true));
    EXPECT_STREQ(right, "");
}

TEST(ZuStringTest, ConcatenationFitsExactly)
{
    ZuString a("ab");
    ZuString b("c\0d", 3);
    ZuString ab = a + b;
    // Counted lengths add up: 2 + 3 characters, NUL included, and one terminator make a 6-byte
    // buffer.
    EXPECT_EQ(bytes(ab), std::string("abc\0d", 5));
    EXPECT_EQ(ab.getBufLength(), 6u);
    ZuString withText = a + "xyz";
    EXPECT_STREQ(withText, "abxyz");
    EXPECT_EQ(withText.getBufLength(), 6u);
    ZuString textFirst = "xyz" + a;
    EXPECT_STREQ(textFirst, "xyzab");
    ZuString empty = ZuString() + "";
    EXPECT_EQ(empty.getBufLength(), 1u);
}

TEST(ZuStringTest, LengthsBeyond32BitsThrowAndChangeNothing)
{
    ZuString s("abc");
    const uchar* before = s.getBuf();
    // Comparing the buffer address as well shows that a refused request has not even moved the
    // text to a new buffer.
    auto expectUnchanged = [&] {
        EXPECT_STREQ(s, "abc");
        EXPECT_EQ(s.length(), 3u);
        EXPECT_EQ(s.getBufLength(), 4u);
        EXPECT_EQ(s.getBuf(), before);
    };
    // The source is never read: the size check comes first.
    const uchar* far = reinterpret_cast<const uchar*>("x");
    try {
        // 3 present characters, 4294967293 new ones and the terminator make 4294967297. In 32 bits
        // that sum would wrap to 1, so it has to be formed in a wider type.
        s.append(far, 0xFFFFFFFDu);
        FAIL() << "no exception";
    } catch (ZuMemoryException& e) {
        EXPECT_EQ(e.getId(), -2);
        EXPECT_STREQ(e.getMessage(), "Out of memory. Cannot alloc 4294967297 bytes.");
    }
    expectUnchanged();
    EXPECT_THROW(s.append(far, 0xFFFFFFFFu), ZuMemoryException);
    expectUnchanged();
    EXPECT_THROW(s.assign(far, 0xFFFFFFFFu), ZuMemoryException);
    expectUnchanged();
    EXPECT_THROW(s.resize(0xFFFFFFFFu), ZuMemoryException);
    expectUnchanged();
    EXPECT_THROW(ZuString huge(0xFFFFFFFFu), ZuMemoryException);
    EXPECT_THROW(ZuFormattedString huge(0xFFFFFFFFu), ZuMemoryException);
}

TEST(ZuFormattedStringTest, FormattingLimits)
{
    std::string longText(2000, 'q');
    // Without a given size the limit is 1024 characters plus the NUL; the other 976 are dropped
    // without an error.
    ZuFormattedString made("%s", longText.c_str());
    EXPECT_EQ(made.length(), 1024u);
    EXPECT_EQ(made.getBufLength(), 1025u);
    EXPECT_EQ(bytes(made), longText.substr(0, 1024));
    expectInvariants(made);

    ZuFormattedString assigned;
    assigned = "ab";
    // format() keeps an existing buffer and cuts to it: "ab" left 3 bytes, so 12345 becomes "12".
    assigned.format("%d", 12345);
    EXPECT_STREQ(assigned, "12");
    EXPECT_EQ(assigned.length(), 2u);
    assigned.format("%c", 'z');
    EXPECT_STREQ(assigned, "z");
    expectInvariants(assigned);

    ZuFormattedString fresh;
    // A string that has no buffer of its own yet gets the default 1025 bytes at its first
    // format().
    fresh.format("%s-%05d-%X-%%-%.2f", "x", 42, 255u, 1.5);
    EXPECT_STREQ(fresh, "x-00042-FF-%-1.50");
    EXPECT_EQ(fresh.getBufLength(), 1025u);

    ZuFormattedString oneByte;
    oneByte.resize(1);
    oneByte = "a";  // capacity 2 stays
    // The 2-byte buffer from resize(1) survived the assignment, which leaves room for one
    // character of "bcd".
    oneByte.format("%s", "bcd");
    EXPECT_STREQ(oneByte, "b");
    ZuFormattedString sized(5u);
    sized.format("%s", "123456789");
    EXPECT_STREQ(sized, "12345");
    sized.format("%s", "");
    EXPECT_EQ(sized.length(), 0u);
    expectInvariants(sized);

    std::string longer(3000, 'w');
    ZuFormattedString large(2000u);
    // 1024 is a default and no ceiling: a string created with 2000 takes 2000 characters.
    large.format("%s", longer.c_str());
    EXPECT_EQ(large.length(), 2000u);
    expectInvariants(large);
}

TEST(ZuFormattedStringTest, ArgumentsMayPointIntoTheOwnBuffer)
{
    ZuFormattedString s("%s", "abc");
    // Both arguments read from the buffer being written, so the result has to be complete before
    // the old text is overwritten.
    s.format("%s/%s", static_cast<const char*>(s), static_cast<const char*>(s));
    EXPECT_STREQ(s, "abc/abc");
    ZuFormattedString copy(s);
    EXPECT_STREQ(copy, "abc/abc");
    // A copy shrinks to the text, 7 characters plus the NUL, and does not inherit the 1025 bytes.
    EXPECT_EQ(copy.getBufLength(), 8u);
    copy = s;
    EXPECT_STREQ(copy, "abc/abc");
}

TEST(ZuNumberStringTest, RemembersTheKindOfNumber)
{
    ZuNumberString negative(-42, "%d");
    EXPECT_STREQ(negative, "-42");
    EXPECT_EQ(negative.getNumberType(), ZuNumberString::TYPE_INT);
    EXPECT_EQ(static_cast<int>(negative.getNumberType()), 1);
    EXPECT_EQ(negative.getBufLength(), 129u);

    ZuNumberString unsignedValue(ZuULong{4294967295u}, "%08X");
    EXPECT_STREQ(unsignedValue, "FFFFFFFF");
    EXPECT_EQ(static_cast<int>(unsignedValue.getNumberType()), 3);

    // The width asks for 200 digits, but a number string holds 128, so the rest is cut.
    ZuNumberString wide(7, "%0200d");
    EXPECT_EQ(wide.length(), 128u);

    ZuNumberString copy(unsignedValue);
    EXPECT_STREQ(copy, "FFFFFFFF");
    EXPECT_EQ(copy.getNumberType(), ZuNumberString::TYPE_ULONG);
    // Assignment must carry the type along with the text: copy was TYPE_ULONG before and reports
    // TYPE_INT afterwards.
    copy = negative;
    EXPECT_STREQ(copy, "-42");
    EXPECT_EQ(copy.getNumberType(), ZuNumberString::TYPE_INT);
}

TEST(ZuStringTokenizerTest, Cutting)
{
    // A delimiter at the end adds an empty last element, but text without any delimiter gives no
    // elements at all, not one. In "aab" cut at "ab" the search must start again at the second
    // 'a'; "a:::b" is cut at the leftmost "::", leaving ":b".
    struct Case {
        const char* text;
        const char* delimiter;
        bool trim;
        std::vector<std::string> out;
    };
    const Case cases[] = {
        {"a,,b,", ",", false, {"a", "", "b", ""}},
        {",a", ",", false, {"", "a"}},
        {"abc", ",", false, {}},
        {"", ",", false, {}},
        {" a , b ", ",", true, {"a", "b"}},
        {" a , b ", ",", false, {" a ", " b "}},
        {"x::y", "::", false, {"x", "y"}},
        {"aab", "ab", false, {"a", ""}},
        {"xa", "ab", false, {}},
        {"a:::b", "::", false, {"a", ":b"}},
        {"abc", "", false, {}},
        {"\t1\r\n;2", ";", true, {"1\r\n", "2"}},  // an LF stays
    };
    for (const Case& c : cases) {
        ZuStringTokenizer t(c.text, c.delimiter, c.trim);
        // The size has to match the full list before pieces() moves the cursor through it.
        EXPECT_EQ(t.size(), c.out.size()) << "[" << c.text << "] at [" << c.delimiter << "]";
        EXPECT_EQ(pieces(t), c.out) << "[" << c.text << "] at [" << c.delimiter << "]";
    }
}

TEST(ZuStringTokenizerTest, ParseReplacesAndCopiesAreWhole)
{
    ZuStringTokenizer t;
    EXPECT_EQ(t.size(), 0u);
    EXPECT_FALSE(t.hasMoreElements());
    EXPECT_EQ(t.parse("1 2 3", " ", false), 3u);
    // parse() returns the new number of elements and discards the old ones: 2, not 3 + 2.
    EXPECT_EQ(t.parse("4|5", "|", false), 2u);
    EXPECT_EQ(pieces(t), (std::vector<std::string>{"4", "5"}));

    ZuStringTokenizer source("a;b;c", ";", false);
    ASSERT_TRUE(source.hasMoreElements());
    source.nextValue();  // cursor on "b"
    ZuStringTokenizer copy(source);
    // Copies start at their first element wherever the source's cursor stands; the source keeps
    // its own position, as its remaining "b" and "c" show below.
    EXPECT_EQ(pieces(copy), (std::vector<std::string>{"a", "b", "c"}));
    ZuStringTokenizer assigned;
    assigned = source;
    EXPECT_EQ(pieces(assigned), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(pieces(source), (std::vector<std::string>{"b", "c"}));
    // Parsing an empty text also discards the "4" and "5" held until now.
    EXPECT_EQ(t.parse("", ",", false), 0u);
    EXPECT_EQ(t.size(), 0u);
}
