// The RTF reader: text, runs of formats, tables, Unicode and code page characters, skipped
// destinations, plain text and broken input.

#include "gui/ZuRtfReader.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The runs as "text[flags]" pieces: b bold, i italic, u underline, s strike-out, then the size in
// points when set, #rrggbb for a colour and @face for a face.
std::string describe(const ZuString& text, const std::vector<ZuTextRun>& runs)
{
    std::string out;
    // Runs carry a length but no start, so this sums the lengths before the current run. They must
    // not add up to more than the text, or the append would read past its end.
    ZuULong at = 0;
    for (const ZuTextRun& run : runs) {
        out += '<';
        out.append(static_cast<const char*>(text) + at, run.length);
        const ZuCharFormat& f = run.format;
        std::string flags;
        flags += (f.effects & CFE_BOLD) != 0 ? "b" : "";
        flags += (f.effects & CFE_ITALIC) != 0 ? "i" : "";
        flags += (f.effects & CFE_UNDERLINE) != 0 ? "u" : "";
        flags += (f.effects & CFE_STRIKEOUT) != 0 ? "s" : "";
        // Heights count twentieths of a point: \fs40 means 40 half-points, so the height is 400
        // and prints as 20. Zero means no size was set.
        if (f.height != 0)
            flags += std::to_string(f.height / 20);
        if ((f.effects & CFE_AUTOCOLOR) == 0) {
            char color[8];
            // Red is the low byte and blue the third: \blue255 is held as 0xFF0000 and prints as
            // #0000ff. The masks keep each part to two digits, so the text and its NUL fit the
            // eight bytes.
            std::snprintf(color, sizeof color, "#%02x%02x%02x", f.color & 0xFF, (f.color >> 8) & 0xFF, (f.color >> 16) & 0xFF);
            flags += color;
        }
        if (f.face[0] != 0) {
            flags += '@';
            flags += f.face;
        }
        if (!flags.empty()) {
            out += '|';
            out += flags;
        }
        out += '>';
        at += run.length;
    }
    return out;
}

std::string readRtf(const std::string& data, ZuString* textOut = nullptr)
{
    ZuString text;
    std::vector<ZuTextRun> runs;
    // The size goes with the pointer, so a NUL inside the data reaches the reader. The default
    // base format has no size, face or colour of its own, so the descriptions show what the RTF
    // itself sets.
    ZuRtfReader::read(data.data(), data.size(), ZuCharFormat(), text, runs);
    ZuULong covered = 0;
    for (const ZuTextRun& run : runs) {
        EXPECT_GT(run.length, 0u);
        covered += run.length;
    }
    EXPECT_EQ(covered, text.length()) << "the runs cover the text exactly";
    if (textOut != nullptr)
        *textOut = text;
    return describe(text, runs);
}

TEST(ZuRtfReaderTest, TextAndFormats)
{
    struct Case {
        const char* name;
        const char* rtf;
        const char* runs;
    };
    // In the font table case \f9 names no entry and keeps the font before it, so y and z form one
    // run. In the binary case \bin3 takes the three bytes after its space, "{", "}" and the
    // backslash, so the b that follows is text and not the start of a control word.
    const Case cases[] = {
        {"bold run", "{\\rtf1\\ansi{\\fonttbl\\f0\\fswiss Helvetica;}\\f0\\pard This is {\\b bold} text.\\par}",
         "<This is |@Helvetica><bold|b@Helvetica>< text.\n|@Helvetica>"},
        {"effects on and off", "{\\rtf1 \\i a\\i0\\ul b\\ulnone\\strike c\\strike0\\b d\\plain e\\uldb f}",
         "<a|i><b|u><c|s><d|b><e><f|u>"},
        {"colour table and size", "{\\rtf1{\\colortbl;\\red255\\green0\\blue0;\\red0\\green0\\blue255;}\\cf1\\fs40 Red\\cf2 Blue\\cf0 Auto}",
         "<Red|20#ff0000><Blue|20#0000ff><Auto|20>"},
        {"colour index past the table", "{\\rtf1{\\colortbl;\\red1\\green2\\blue3;}\\cf7 x}", "<x>"},
        {"groups restore the format", "{\\rtf1 a{\\b b{\\i c}d}e}", "<a><b|b><c|bi><d|b><e>"},
        {"font table with groups", "{\\rtf1{\\fonttbl{\\f0 Arial;}{\\f1\\froman{\\*\\panose 0}Times New Roman;}}\\f1 x\\f0 y\\f9 z}",
         "<x|@Times New Roman><yz|@Arial>"},
        {"skipped destinations", "{\\rtf1{\\*\\generator Writer;}{\\info{\\title T}}{\\stylesheet{\\s0 Normal;}}"
                                 "{\\header H}{\\field{\\*\\fldinst HYPERLINK x}{\\fldrslt Shown}}}",
         "<Shown>"},
        {"paragraphs lines and tabs", "{\\rtf1 a\\par b\\line c\\tab d\\\nd}", "<a\nb\nc\td\nd>"},
        {"escaped symbols", "{\\rtf1 \\{x\\}\\\\ \\~y\\emdash\\endash\\bullet\\lquote\\rquote\\ldblquote\\rdblquote}",
         "<{x}\\ \xC2\xA0y\xE2\x80\x94\xE2\x80\x93\xE2\x80\xA2\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D>"},
        {"source line ends are not text", "{\\rtf1 one\r\ntwo\ntwo}", "<onetwotwo>"},
        {"binary data is skipped", "{\\rtf1 a\\bin3 {}\\b}", "<ab>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readRtf(c.rtf), c.runs) << c.name;
}

TEST(ZuRtfReaderTest, UnicodeAndCodePages)
{
    struct Case {
        const char* name;
        const char* rtf;
        const char* text;
    };
    const Case cases[] = {
        {"\\u with its fallback", "{\\rtf1 caf\\u233?s}", "caf\xC3\xA9s"},
        {"negative values and surrogate pairs", "{\\rtf1 \\u-10179?\\u-8704?!}", "\xF0\x9F\x98\x80!"},
        {"\\uc2 skips two fallback characters", "{\\rtf1\\uc2\\u8364 EU b}", "\xE2\x82\xAC b"},
        {"\\uc0 skips none", "{\\rtf1\\uc0\\u8364 EU}", "\xE2\x82\xAC" "EU"},
        {"a hexadecimal fallback counts as one", "{\\rtf1\\u8364\\'80x}", "\xE2\x82\xAC" "x"},
        {"an unpaired surrogate", "{\\rtf1 \\u-10179?z}", "\xEF\xBF\xBDz"},
        {"Windows-1252 by default", "{\\rtf1\\ansi \\'e9\\'80\\'93}", "\xC3\xA9\xE2\x82\xAC\xE2\x80\x9C"},
        {"another code page", "{\\rtf1\\ansi\\ansicpg1251 \\'c0\\'e1}", "\xD0\x90\xD0\xB1"},
        {"control characters are dropped", "{\\rtf1 a\\u7?b\\'01c}", "abc"},
    };
    for (const Case& c : cases) {
        ZuString text;
        readRtf(c.rtf, &text);
        EXPECT_STREQ(text, c.text) << c.name;
    }
}

TEST(ZuRtfReaderTest, PlainTextAndBrokenInput)
{
    struct Case {
        const char* name;
        // A std::string and not a pointer, because one case holds a NUL that would otherwise end
        // it early.
        std::string data;
        const char* text;
    };
    const Case cases[] = {
        {"not RTF: line ends become LF", "one\r\ntwo\rthree\n", "one\ntwo\nthree\n"},
        {"not RTF and not UTF-8: Windows-1252", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
        {"NUL bytes are dropped", std::string("a\0b", 3), "ab"},
        {"an unclosed group keeps its text", "{\\rtf1 {\\b open", "open"},
        {"text after the document is ignored", "{\\rtf1 in}out", "in"},
        {"a closing brace too many", "{\\rtf1 a}}}", "a"},
        {"a control word at the very end", "{\\rtf1 a\\", "a"},
        {"a cut hexadecimal character", "{\\rtf1 a\\'4", "a"},
        {"a huge parameter", "{\\rtf1\\fs99999999999999999999 x\\cf-5 y}", "xy"},
    };
    for (const Case& c : cases) {
        ZuString text;
        readRtf(c.data, &text);
        EXPECT_STREQ(text, c.text) << c.name;
    }
    // Nesting beyond the limit ends the document there.
    std::string deep = "{\\rtf1 a";
    // The a stands at depth one and each x one group deeper, so every allowed depth gives one
    // character and the length equals MAX_DEPTH. The number of groups here must stay above that
    // limit.
    for (int i = 0; i < 1000; ++i)
        deep += "{x";
    ZuString text;
    readRtf(deep, &text);
    EXPECT_EQ(text.length(), static_cast<ZuULong>(ZuRtfReader::MAX_DEPTH));
}

TEST(ZuRtfReaderTest, TextWithoutOwnFormatTakesTheBase)
{
    ZuCharFormat base;
    // The assignment replaces all effect bits, so the automatic colour must be named again;
    // without it describe would print a colour.
    base.effects = CFE_ITALIC | CFE_AUTOCOLOR;
    base.height = 200;
    base.setFace("Sans");
    ZuString text;
    std::vector<ZuTextRun> runs;
    // \b adds to the italics of the base, and \plain goes back to the base, not to an empty
    // format.
    std::string rtf = "{\\rtf1 a\\b b\\plain c}";
    ZuRtfReader::read(rtf.data(), rtf.size(), base, text, runs);
    EXPECT_EQ(describe(text, runs), "<a|i10@Sans><b|bi10@Sans><c|i10@Sans>");
    std::string plain = "plain";
    // The same text and runs are passed again: read must replace their contents, or the first
    // result would show up in the second description.
    ZuRtfReader::read(plain.data(), plain.size(), base, text, runs);
    EXPECT_EQ(describe(text, runs), "<plain|i10@Sans>");
}

}  // namespace
