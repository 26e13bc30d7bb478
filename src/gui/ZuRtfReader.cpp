/*
 * Turns the bytes of a document into UTF-8 text and the format runs that cover it.
 * ZuRtfReader::read looks at the first five bytes: plain text goes through readPlain and gets one
 * run, while RTF goes to a Parser, which walks the bytes once. Braces save and restore a
 * GroupState, and control words change the current one. Characters pass from character through
 * codePoint to emit, which adds to text and runs together. Font and colour tables are collected on
 * the way, so words that refer to them find only entries read before.
 */
#include "ZuRtfReader.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <string>

namespace {

// Put in place of whatever has no valid character: an undefined byte of a code page, half of a
// surrogate pair, or a number above 0x10FFFF.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Windows-1252's characters 0x80 to 0x9F (the rest is Latin-1).
constexpr char32_t CP1252_HIGH[32] = {
    0x20AC, REPLACEMENT, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, REPLACEMENT, 0x017D, REPLACEMENT,
    REPLACEMENT, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, REPLACEMENT, 0x017E, 0x0178};

using CodePage = std::array<char32_t, 256>;

// Byte 0x80 gives 0x20AC (the euro sign) from the table above; byte 0xE9 lies outside it and stays
// 0xE9.
CodePage windows1252()
{
    CodePage page{};
    for (unsigned i = 0; i < 256; ++i)
        page[i] = i >= 0x80 && i < 0xA0 ? CP1252_HIGH[i - 0x80] : i;
    return page;
}

// The characters of a single-byte code page as the system's converter knows it; Windows-1252
// for a code page it does not know.
CodePage codePage(long number)
{
    // Filled first, so the early returns have a usable table and the lower half stays ASCII.
    CodePage page = windows1252();
    if (number == 1252 || number <= 0 || number > 99999)
        return page;
    std::string name = "CP" + std::to_string(number);
    // UTF-32LE gives exactly four bytes for a character and no byte order mark, so the value can
    // be put together below with the low byte first.
    GIConv converter = g_iconv_open("UTF-32LE", name.c_str());
    if (converter == reinterpret_cast<GIConv>(-1))
        return page;
    for (unsigned i = 0x80; i < 256; ++i) {
        char in = static_cast<char>(i);
        unsigned char out[4] = {};
        gchar* inPointer = &in;
        gsize inLeft = 1;
        gchar* outPointer = reinterpret_cast<gchar*>(out);
        gsize outLeft = sizeof out;
        // Puts the converter back into its initial state, so a byte that failed or was incomplete
        // cannot affect the next one.
        g_iconv(converter, nullptr, nullptr, nullptr, nullptr);
        // Both tests are needed: the byte must convert by itself and fill all four bytes. The lead
        // byte of a multi-byte code page is incomplete alone and becomes REPLACEMENT.
        if (g_iconv(converter, &inPointer, &inLeft, &outPointer, &outLeft) != static_cast<gsize>(-1)
            && outLeft == 0)
            page[i] = out[0] | (out[1] << 8) | (out[2] << 16) | (static_cast<char32_t>(out[3]) << 24);
        else
            page[i] = REPLACEMENT;
    }
    g_iconv_close(converter);
    return page;
}

// Does not check cp: codePoint and emit have replaced surrogates and numbers above 0x10FFFF before
// they call it. Example: 0x20AC becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Where the characters of a group go: into the text, nowhere, or into the font or colour table
// being built.
enum class Destination { TEXT, SKIP, FONT_TABLE, COLOR_TABLE };

// What '{' saves and the matching '}' brings back, so a format or destination set inside a group
// ends with it. The code page and both tables are kept outside, because they hold for the whole
// document.
struct GroupState {
    ZuCharFormat format;
    Destination destination = Destination::TEXT;
    // Characters of the fallback after \u (\uc).
    long unicodeSkip = 1;
};

// Destinations whose text is not shown.
constexpr const char* SKIPPED_DESTINATIONS[] = {
    "stylesheet", "info", "pict", "object", "header", "footer", "headerl", "headerr", "headerf",
    "footerl", "footerr", "footerf", "footnote", "annotation", "fldinst", "xmlnstbl", "listtable",
    "listoverridetable", "revtbl", "rsidtbl", "generator", "themedata", "colorschememapping",
    "latentstyles", "datastore", "filetbl", "mmathPr", "pgdsctbl", "nonshppict", "shp", "shpinst",
    "bkmkstart", "bkmkend", "private", "atnid", "atnauthor", "comment", "txe", "xe", "tc"};

// Control words that stand for one character.
struct SymbolWord {
    const char* name;
    char32_t character;
};
// handleWord tries these first and hands the character to character(), so in a skipped group they
// show nothing. A table row comes out as cells ended by tabs and a line end.
constexpr SymbolWord SYMBOL_WORDS[] = {
    {"par", '\n'}, {"line", '\n'}, {"sect", '\n'}, {"page", '\n'}, {"row", '\n'},
    {"tab", '\t'}, {"cell", '\t'}, {"emdash", 0x2014}, {"endash", 0x2013}, {"bullet", 0x2022},
    {"lquote", 0x2018}, {"rquote", 0x2019}, {"ldblquote", 0x201C}, {"rdblquote", 0x201D},
    {"emspace", 0x2003}, {"enspace", 0x2002}, {"qmspace", 0x2005}};

// Serves one document: construct it, call run once, then take text and runs. The input bytes are
// not copied and must stay in place until run returns.
class Parser {
public:
    Parser(const unsigned char* data, std::size_t size, const ZuCharFormat& base)
        : d(data), n(size), base(base), page(windows1252())
    {
        // In this body base is the parameter and this->base the member. Both copies lose their
        // mask, since a run does not use it and \plain later copies the member into the current
        // format.
        current.format = base;
        current.format.mask = 0;
        this->base.mask = 0;
    }

    void run()
    {
        // Setting at to n, as openGroup and closeGroup do, is how the reading is ended early. Raw
        // line ends in the source are only layout and are dropped.
        while (at < n) {
            unsigned char c = d[at++];
            if (c == '{')
                openGroup();
            else if (c == '}')
                closeGroup();
            else if (c == '\\')
                control();
            else if (c != '\r' && c != '\n')
                character(page[c]);
        }
        // A high surrogate as the last character has no partner any more and would otherwise
        // vanish.
        flushSurrogate();
    }

    std::string text;
    std::vector<ZuTextRun> runs;

private:
    void openGroup()
    {
        skipPending = 0;
        if (stack.size() >= static_cast<std::size_t>(ZuRtfReader::MAX_DEPTH)) {
            at = n;  // too deep: the document ends here
            return;
        }
        stack.push_back(current);
    }

    void closeGroup()
    {
        skipPending = 0;
        // The last font name may lack its ';'. It has to be stored before the outer state comes
        // back; after a ';' the name is empty and nothing is stored.
        if (current.destination == Destination::FONT_TABLE)
            commitFont();
        if (stack.empty())
            return;
        current = stack.back();
        stack.pop_back();
        // The outermost group closed: the document is over.
        if (stack.empty())
            at = n;
    }

    void control()
    {
        // A lone backslash at the end of the data is dropped.
        if (at >= n)
            return;
        unsigned char c = d[at];
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            word();
            return;
        }
        ++at;
        // Handled before the fallback check so that the digits are consumed even when the
        // character is dropped; character does the counting. Otherwise the digits would show as
        // text.
        if (c == '\'') {
            hexCharacter();
            return;
        }
        if (skipFallback())
            return;
        switch (c) {
        case '\\':
        case '{':
        case '}': character(c); break;
        case '~': character(0x00A0); break;
        case '_': character(0x2011); break;
        // Holds until the group closes and closeGroup brings back the outer destination.
        case '*': current.destination = Destination::SKIP; break;
        // A backslash before a raw line end means a paragraph end. With CR LF the LF is left to
        // run, which drops it, so only one line end results.
        case '\r':
        case '\n': character('\n'); break;
        default: break;  // \- (optional hyphen), \| and the rest show nothing
        }
    }

    // Takes at most two digits, so the value fits the 256 entries of page: \'e9 gives 14 * 16 + 9
    // = 233. A single digit counts as it is; without digits nothing is shown.
    void hexCharacter()
    {
        int value = 0;
        int digits = 0;
        while (digits < 2 && at < n && g_ascii_isxdigit(d[at])) {
            value = value * 16 + g_ascii_xdigit_value(static_cast<gchar>(d[at]));
            ++at;
            ++digits;
        }
        if (digits > 0)
            character(page[static_cast<unsigned>(value)]);
    }

    // Reads letters, an optional sign, digits and one blank: "\fs24 x" gives the name fs and the
    // parameter 24, and x is text.
    void word()
    {
        char name[33] = {};
        std::size_t length = 0;
        while (at < n && ((d[at] >= 'a' && d[at] <= 'z') || (d[at] >= 'A' && d[at] <= 'Z'))) {
            // Letters beyond 32 are still consumed, only not kept, so the rest of a long word does
            // not turn into text.
            if (length < sizeof name - 1)
                name[length++] = static_cast<char>(d[at]);
            ++at;
        }
        bool negative = at < n && d[at] == '-';
        if (negative)
            ++at;
        bool hasParameter = false;
        long long value = 0;
        while (at < n && d[at] >= '0' && d[at] <= '9') {
            // Capped at each digit, so a number of any length cannot overflow.
            value = std::min<long long>(value * 10 + (d[at] - '0'), 0x7FFFFFFF);
            hasParameter = true;
            ++at;
        }
        // One blank belongs to the word as its end; a second one is text.
        if (at < n && d[at] == ' ')
            ++at;
        long parameter = static_cast<long>(negative ? -value : value);
        if (std::strcmp(name, "u") == 0 && hasParameter) {
            unicode(parameter);
            return;
        }
        if (std::strcmp(name, "bin") == 0) {
            // Binary data of that many bytes follows.
            std::size_t skip = hasParameter && parameter > 0 ? static_cast<std::size_t>(parameter) : 0;
            // Limited to what is left, so at never passes n. The bytes are jumped over even inside
            // a fallback, as they could contain braces or backslashes.
            at += std::min(skip, n - at);
            return;
        }
        if (skipFallback())
            return;
        handleWord(name, hasParameter, parameter);
    }

    // True when the control word or symbol is part of the fallback of a \u (and so dropped).
    bool skipFallback()
    {
        if (skipPending <= 0)
            return false;
        --skipPending;
        return true;
    }

    // Tries symbols, then formats, then table entries, then the words below. A word that matches
    // none has no effect.
    void handleWord(const char* name, bool hasParameter, long parameter)
    {
        for (const SymbolWord& s : SYMBOL_WORDS) {
            if (std::strcmp(name, s.name) == 0) {
                character(s.character);
                return;
            }
        }
        if (formatWord(name, hasParameter, parameter) || tableWord(name, hasParameter, parameter))
            return;
        // The limit of 16 keeps a damaged number from swallowing a long stretch of text.
        if (std::strcmp(name, "uc") == 0)
            current.unicodeSkip = std::clamp<long>(hasParameter ? parameter : 1, 0, 16);
        else if (std::strcmp(name, "ansicpg") == 0 && !pageChosen && hasParameter)
            choosePage(parameter);
        else if (std::strcmp(name, "fonttbl") == 0)
            current.destination = Destination::FONT_TABLE;
        else if (std::strcmp(name, "colortbl") == 0)
            current.destination = Destination::COLOR_TABLE;
        else if (isSkippedDestination(name))
            current.destination = Destination::SKIP;
    }

    // Character formatting; true when the word was one.
    bool formatWord(const char* name, bool hasParameter, long parameter)
    {
        // \b and \b1 switch on, \b0 switches off.
        bool on = !hasParameter || parameter != 0;
        // Changes last until the group ends. \f is taken here only in text; in the font table it
        // must reach tableWord as an entry number. Sizes become twips: \fs20 is 200, or 10 points.
        ZuCharFormat& f = current.format;
        if (std::strcmp(name, "plain") == 0)
            f = base;
        else if (std::strcmp(name, "b") == 0)
            setEffect(CFE_BOLD, on);
        else if (std::strcmp(name, "i") == 0)
            setEffect(CFE_ITALIC, on);
        else if (std::strcmp(name, "strike") == 0)
            setEffect(CFE_STRIKEOUT, on);
        else if (std::strcmp(name, "ulnone") == 0)
            setEffect(CFE_UNDERLINE, false);
        else if (std::strncmp(name, "ul", 2) == 0 && std::strcmp(name, "ulc") != 0)
            setEffect(CFE_UNDERLINE, on);  // \ul and its kinds (\uld, \uldb, \ulw...)
        else if (std::strcmp(name, "fs") == 0)
            // Half points; a missing or silly size is the usual 12 points.
            f.height = static_cast<ZuULong>((hasParameter && parameter > 0 && parameter <= 3276 ? parameter : 24) * 10);
        else if (std::strcmp(name, "cf") == 0)
            setColor(hasParameter ? parameter : 0);
        else if (std::strcmp(name, "f") == 0 && current.destination == Destination::TEXT)
            setFont(parameter);
        else
            return false;
        return true;
    }

    // Font and colour table entries; true when the word was one.
    bool tableWord(const char* name, bool hasParameter, long parameter)
    {
        if (current.destination == Destination::FONT_TABLE && std::strcmp(name, "f") == 0) {
            // The name collected so far belongs to the old number, so it is stored before
            // fontNumber changes.
            commitFont();
            fontNumber = hasParameter ? parameter : 0;
            return true;
        }
        if (current.destination != Destination::COLOR_TABLE)
            return false;
        int component = static_cast<int>(std::clamp<long>(parameter, 0, 255));
        if (std::strcmp(name, "red") == 0)
            red = component;
        else if (std::strcmp(name, "green") == 0)
            green = component;
        else if (std::strcmp(name, "blue") == 0)
            blue = component;
        else
            return false;
        // Tells black, written as \red0\green0\blue0, from an entry without components, which is
        // automatic.
        colorGiven = true;
        return true;
    }

    static bool isSkippedDestination(const char* name)
    {
        for (const char* skipped : SKIPPED_DESTINATIONS) {
            if (std::strcmp(name, skipped) == 0)
                return true;
        }
        return false;
    }

    void choosePage(long number)
    {
        // handleWord lets only the first \ansicpg through. Bytes already read keep the characters
        // of the earlier page.
        pageChosen = true;
        page = codePage(number);
    }

    void setEffect(ZuULong effect, bool on)
    {
        if (on)
            current.format.effects |= effect;
        else
            current.format.effects &= ~effect;
    }

    // With the table ";\red255\green0\blue0;" entry 0 is automatic and entry 1 red, so \cf1 gives
    // red and \cf0 goes back to the default. An index outside the table also means the default.
    void setColor(long index)
    {
        ZuCharFormat& f = current.format;
        if (index <= 0 || static_cast<std::size_t>(index) >= colors.size() || colors[static_cast<std::size_t>(index)].automatic) {
            f.effects |= CFE_AUTOCOLOR;
            // Cleared as well, because sameLook compares the colour too and a leftover value would
            // split runs that look alike.
            f.color = 0;
            return;
        }
        f.effects &= ~CFE_AUTOCOLOR;
        f.color = colors[static_cast<std::size_t>(index)].color;
    }

    void setFont(long number)
    {
        // A number not in the table leaves the face as it is.
        auto it = fonts.find(number);
        if (it != fonts.end())
            current.format.setFace(it->second.c_str());
    }

    void commitFont()
    {
        // Font names are kept without the spaces around them.
        std::size_t first = fontName.find_first_not_of(' ');
        std::size_t last = fontName.find_last_not_of(' ');
        if (first != std::string::npos)
            fonts[fontNumber] = fontName.substr(first, last - first + 1);
        fontName.clear();
    }

    void commitColor()
    {
        // An entry without components (the usual first one) is the automatic colour.
        if (colors.size() < 256)
            colors.push_back(ColorEntry{RGB(static_cast<unsigned>(red), static_cast<unsigned>(green), static_cast<unsigned>(blue)), !colorGiven});
        // Components the next entry leaves out must count as 0, not as those of this entry.
        red = green = blue = 0;
        colorGiven = false;
    }

    void unicode(long value)
    {
        if (value < 0)
            value += 65536;
        codePoint(static_cast<char32_t>(value < 0 ? REPLACEMENT : value));
        skipPending = current.unicodeSkip;
    }

    // A character of the document (from a byte of the code page or a symbol).
    void character(char32_t c)
    {
        // Only shown text counts against the fallback; table groups use the character directly.
        if (current.destination == Destination::TEXT) {
            if (!skipFallback())
                codePoint(c);
            return;
        }
        if (current.destination == Destination::FONT_TABLE) {
            if (c == ';')
                commitFont();
            else if (fontName.size() < 64 && c >= 0x20)
                appendUtf8(fontName, c);
        } else if (current.destination == Destination::COLOR_TABLE && c == ';') {
            commitColor();
        }
    }

    void codePoint(char32_t c)
    {
        // Needed although character checks too, as unicode calls this directly.
        if (current.destination != Destination::TEXT)
            return;
        // Joins two halves into one character: 0xD83D then 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
        // 0x1F600. Fallback characters between them are dropped before they get here and do not
        // part the pair.
        if (highSurrogate != 0) {
            char32_t high = highSurrogate;
            highSurrogate = 0;
            if (c >= 0xDC00 && c <= 0xDFFF) {
                emit(0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
                return;
            }
            // The waiting half had no partner; c itself is then handled as usual.
            emit(REPLACEMENT);
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            highSurrogate = c;
            return;
        }
        if (c >= 0xDC00 && c <= 0xDFFF)
            c = REPLACEMENT;
        emit(c);
    }

    void flushSurrogate()
    {
        if (highSurrogate != 0) {
            highSurrogate = 0;
            emit(REPLACEMENT);
        }
    }

    // The only place where text and runs grow, which keeps the sum of the run lengths equal to the
    // bytes of text.
    void emit(char32_t c)
    {
        // Control characters other than tab and line end show nothing.
        if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F)
            return;
        if (c > 0x10FFFF)
            c = REPLACEMENT;
        std::size_t before = text.size();
        appendUtf8(text, c);
        ZuULong added = static_cast<ZuULong>(text.size() - before);
        // Neighbours that look the same share a run: "{\b a}{\b b}" gives one bold run of 2 bytes.
        if (!runs.empty() && runs.back().format.sameLook(current.format))
            runs.back().length += added;
        else
            runs.push_back(ZuTextRun{added, current.format});
    }

    struct ColorEntry {
        COLORREF color = 0;
        bool automatic = true;
    };

    const unsigned char* d;
    std::size_t n;
    // The next unread byte; never more than n.
    std::size_t at = 0;
    ZuCharFormat base;
    CodePage page;
    bool pageChosen = false;
    GroupState current;
    // The states of the groups around the current one; its size is the nesting depth.
    std::vector<GroupState> stack;
    long skipPending = 0;
    // The first half of a pair waiting for its second; 0 when there is none.
    char32_t highSurrogate = 0;
    std::map<long, std::string> fonts;
    // The entry under which commitFont stores fontName.
    long fontNumber = 0;
    std::string fontName;
    std::vector<ColorEntry> colors;
    int red = 0;
    int green = 0;
    int blue = 0;
    bool colorGiven = false;
};

}  // namespace

bool ZuRtfReader::isRtf(const char* data, std::size_t size)
{
    // The size is tested first, so memcmp does not read past short data.
    return size >= 5 && std::memcmp(data, "{\\rtf", 5) == 0;
}

void ZuRtfReader::read(const char* data, std::size_t size, const ZuCharFormat& base, ZuString& text,
                       std::vector<ZuTextRun>& runs)
{
    runs.clear();
    if (!isRtf(data, size)) {
        readPlain(data, size, text);
        // Empty text has no run, rather than one of length 0.
        if (text.length() != 0) {
            runs.push_back(ZuTextRun{text.length(), base});
            runs.back().format.mask = 0;
        }
        return;
    }
    Parser parser(reinterpret_cast<const unsigned char*>(data), size, base);
    parser.run();
    text.assign(parser.text.data(), static_cast<ZuULong>(parser.text.size()));
    runs = std::move(parser.runs);
}

void ZuRtfReader::readPlain(const char* data, std::size_t size, ZuString& text)
{
    std::string bytes;
    bytes.reserve(size);
    for (std::size_t i = 0; i < size; ++i) {
        char c = data[i];
        if (c == '\r') {
            bytes += '\n';
            if (i + 1 < size && data[i + 1] == '\n')
                ++i;
        } else if (c != 0) {
            bytes += c;
        }
    }
    // All or nothing: a single invalid byte makes the whole text Windows-1252, including sequences
    // that were valid UTF-8. NUL bytes are already gone here, as they would make the check fail.
    if (!g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) {
        static const CodePage page = windows1252();
        std::string decoded;
        // The cast matters where char is signed: byte 0xE9 would otherwise be a negative index.
        for (char c : bytes)
            appendUtf8(decoded, page[static_cast<unsigned char>(c)]);
        bytes.swap(decoded);
    }
    text.assign(bytes.data(), static_cast<ZuULong>(bytes.size()));
}
