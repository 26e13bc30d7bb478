/*
 * Keeps the formatting of a text as runs, each a byte length with one format, stored apart from
 * the text, and finds the links in it. After an edit, follow compares old and new text and fits
 * the runs to the difference. Format changes cut runs at the ends of the range with splitAt,
 * change those between, and let mergeNeighbours join equal ones again. In plain-text mode a format
 * change goes to the whole text. Offsets count bytes.
 */
#include "ZuRichText.h"

#include "ZuWindowSystem.h"

#include <algorithm>
#include <cstring>

// ---- ZuCharFormat ----

void ZuCharFormat::setFace(const char* name)
{
    const char* text = name != nullptr ? name : "";
    ZuULong length = zuUtf8Prefix(text, static_cast<ZuULong>(std::strlen(text)), sizeof face - 1);
    std::memcpy(face, text, length);
    face[length] = 0;
}

void ZuCharFormat::merge(const ZuCharFormat& change)
{
    // Every effect bit has its mask bit of the same value.
    ZuULong effectBits = change.mask & (CFM_EFFECTS | CFM_COLOR | CFM_BACKCOLOR);
    // Only bits named by the mask change: bold text given a mask of bold and italic with just
    // italic set becomes italic. CFM_COLOR takes part because the automatic-colour effect shares
    // its value, so an explicit colour turns automatic colour off.
    effects = (effects & ~effectBits) | (change.effects & effectBits);
    if ((change.mask & CFM_SIZE) != 0)
        height = change.height;
    if ((change.mask & CFM_COLOR) != 0)
        color = change.color;
    if ((change.mask & CFM_FACE) != 0)
        setFace(change.face);
}

bool ZuCharFormat::sameLook(const ZuCharFormat& other) const
{
    // With automatic colour the stored colour has no effect, so it must not keep two runs apart.
    bool sameColor = (effects & CFE_AUTOCOLOR) != 0 || color == other.color;
    return effects == other.effects && height == other.height && sameColor
        && std::strcmp(face, other.face) == 0;
}

// ---- ZuRichText ----

ZuULong ZuRichText::totalLength() const
{
    ZuULong total = 0;
    for (const ZuTextRun& run : runs)
        total += run.length;
    return total;
}

void ZuRichText::reset(ZuULong length)
{
    runs.clear();
    if (length != 0)
        runs.push_back(ZuTextRun{length, base});
}

void ZuRichText::assign(ZuULong length, const std::vector<ZuTextRun>& newRuns)
{
    if (mode == TM_PLAINTEXT) {
        reset(length);
        return;
    }
    runs.clear();
    ZuULong covered = 0;
    for (const ZuTextRun& run : newRuns) {
        // Runs reaching past the text are cut: for 10 bytes, runs of 6 and 8 become 6 and 4, and
        // later ones are skipped.
        ZuULong take = std::min(run.length, length - covered);
        if (take == 0)
            continue;
        runs.push_back(ZuTextRun{take, run.format});
        runs.back().format.mask = 0;
        covered += take;
    }
    // Bytes no run covers keep the base format.
    if (covered < length)
        runs.push_back(ZuTextRun{length - covered, base});
    mergeNeighbours();
}

// Returns the index of the run starting at offset, cutting a run in two when offset falls inside
// it. With runs of 5 and 5, offset 7 leaves 5, 2 and 3 and returns 2. At or past the end it
// returns runs.size(), so the result also works as an end index.
std::size_t ZuRichText::splitAt(ZuULong offset)
{
    ZuULong start = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (offset == start)
            return i;
        if (offset < start + runs[i].length) {
            ZuTextRun tail{start + runs[i].length - offset, runs[i].format};
            runs[i].length = offset - start;
            runs.insert(runs.begin() + static_cast<long>(i) + 1, tail);
            return i + 1;
        }
        start += runs[i].length;
    }
    return runs.size();
}

void ZuRichText::mergeNeighbours()
{
    std::vector<ZuTextRun> merged;
    for (const ZuTextRun& run : runs) {
        if (run.length == 0)
            continue;
        if (!merged.empty() && merged.back().format.sameLook(run.format))
            merged.back().length += run.length;
        else
            merged.push_back(run);
    }
    runs.swap(merged);
}

void ZuRichText::removeBytes(ZuULong from, ZuULong count)
{
    if (count == 0)
        return;
    // The lower offset goes first: the second cut only adds runs at or behind first, whereas in
    // reverse order the cut at from could make last outdated.
    std::size_t first = splitAt(from);
    std::size_t last = splitAt(from + count);
    runs.erase(runs.begin() + static_cast<long>(first), runs.begin() + static_cast<long>(last));
}

void ZuRichText::insertBytes(ZuULong at, ZuULong count, const ZuCharFormat& format)
{
    if (count == 0)
        return;
    std::size_t index = splitAt(at);
    runs.insert(runs.begin() + static_cast<long>(index), ZuTextRun{count, format});
}

void ZuRichText::follow(const ZuString& before, const ZuString& after)
{
    ZuULong oldLength = before.length();
    ZuULong newLength = after.length();
    // Runs out of step with the old text cannot be mapped onto the edit, so all formatting falls
    // back to base.
    if (totalLength() != oldLength)
        reset(oldLength);
    const char* a = before;
    const char* b = after;
    ZuULong shortest = std::min(oldLength, newLength);
    ZuULong prefix = 0;
    while (prefix < shortest && a[prefix] == b[prefix])
        ++prefix;
    ZuULong suffix = 0;
    // The suffix must not reach into the prefix: "aa" to "aaa" gives prefix 2, suffix 0 and one
    // byte inserted at 2. Without the limit, bytes would count twice and the unsigned lengths
    // below would wrap.
    while (suffix < shortest - prefix && a[oldLength - 1 - suffix] == b[newLength - 1 - suffix])
        ++suffix;
    // The format of the byte before, or of the byte after at the start, or the base.
    ZuCharFormat format = runs.empty() ? base : formatAt(prefix == 0 ? 0 : prefix - 1);
    // A pending insertion format applies only when the change starts at its offset, and the next
    // edit uses it up either way.
    if (hasInsertion && insertionAt == prefix)
        format = insertion;
    hasInsertion = false;
    removeBytes(prefix, oldLength - prefix - suffix);
    insertBytes(prefix, newLength - prefix - suffix, format);
    mergeNeighbours();
    if (detectLinks)
        findLinksIn(after);
}

void ZuRichText::applyFormat(ZuULong from, ZuULong to, const ZuCharFormat& change)
{
    if (mode == TM_PLAINTEXT) {
        applyFormatAll(change);
        return;
    }
    hasInsertion = false;
    ZuULong length = totalLength();
    // The range is forced into the text: with length 10, 8 to 20 becomes 8 to 10, and 8 to 3
    // becomes empty.
    from = std::min(from, length);
    to = std::min(std::max(from, to), length);
    std::size_t first = splitAt(from);
    std::size_t last = splitAt(to);
    for (std::size_t i = first; i < last; ++i) {
        runs[i].format.merge(change);
        runs[i].format.mask = 0;
    }
    mergeNeighbours();
}

void ZuRichText::setInsertionFormat(ZuULong offset, const ZuCharFormat& change)
{
    if (mode == TM_PLAINTEXT) {
        applyFormatAll(change);
        return;
    }
    insertion = runs.empty() ? base : formatAt(offset == 0 ? 0 : offset - 1);
    insertion.merge(change);
    insertion.mask = 0;
    insertionAt = offset;
    hasInsertion = true;
}

void ZuRichText::applyFormatAll(const ZuCharFormat& change)
{
    hasInsertion = false;
    // base changes too, so that text added to an empty document gets the new look.
    base.merge(change);
    base.mask = 0;
    for (ZuTextRun& run : runs) {
        run.format.merge(change);
        run.format.mask = 0;
    }
    mergeNeighbours();
}

// An offset at or past the end gives the last run's format. The reference can point into runs, so
// copy it before changing them, as follow does.
const ZuCharFormat& ZuRichText::formatAt(ZuULong offset) const
{
    ZuULong start = 0;
    for (const ZuTextRun& run : runs) {
        if (offset < start + run.length)
            return run.format;
        start += run.length;
    }
    return runs.empty() ? base : runs.back().format;
}

void ZuRichText::setMode(WPARAM newMode)
{
    if (newMode != TM_PLAINTEXT && newMode != TM_RICHTEXT)
        return;
    mode = newMode;
    // This discards the formats of the runs; going back to rich text does not restore them.
    if (mode == TM_PLAINTEXT)
        reset(totalLength());
}

void ZuRichText::setLinkDetection(bool on, const ZuString& text)
{
    detectLinks = on;
    if (on)
        findLinksIn(text);
    else
        links.clear();
}

void ZuRichText::findLinksIn(const ZuString& text)
{
    links = findLinks(text, text.length());
}

const ZuTextLink* ZuRichText::linkAt(ZuULong offset) const
{
    // link.to is exclusive. The returned pointer is good only until the links are searched again.
    for (const ZuTextLink& link : links) {
        if (offset >= link.from && offset < link.to)
            return &link;
    }
    return nullptr;
}

namespace {

// Only text is lowered, so prefix must be in lower case. Testing the length first keeps the loop
// inside text.
bool startsWithNoCase(const char* text, ZuULong length, const char* prefix)
{
    ZuULong n = static_cast<ZuULong>(std::strlen(prefix));
    if (length < n)
        return false;
    for (ZuULong i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i])
            return false;
    }
    return true;
}

// The prefixes that start a link. A link to a local file is not among them: the text of a log
// can come from outside, and a click on it must not open a local program or document.
constexpr const char* LINK_PREFIXES[] = {"http://", "https://", "ftp://", "mailto:", "news:",
                                         "nntp://", "telnet://", "gopher://", "wais://",
                                         "prospero://", "www."};

bool endsLink(unsigned char c)
{
    return c <= 0x20 || c == 0x7F || c == '<' || c == '>' || c == '"';
}

bool isWordCharacter(unsigned char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

bool isTrailingPunctuation(const char* link, ZuULong length)
{
    char last = link[length - 1];
    if (last == ')') {
        long depth = 0;
        for (ZuULong i = 0; i < length; ++i)
            depth += link[i] == '(' ? 1 : link[i] == ')' ? -1 : 0;
        return depth < 0;
    }
    // strchr also finds the NUL that ends its list, so a NUL byte is ruled out first.
    return last != 0 && std::strchr(".,;:!?'", last) != nullptr;
}

}  // namespace

std::vector<ZuTextLink> ZuRichText::findLinks(const char* text, ZuULong length)
{
    std::vector<ZuTextLink> found;
    ZuULong at = 0;
    while (at < length) {
        // A link starts a word: "xhttp://" is no link.
        bool wordStart = at == 0 || !isWordCharacter(static_cast<unsigned char>(text[at - 1]));
        ZuULong prefixLength = 0;
        if (wordStart) {
            for (const char* prefix : LINK_PREFIXES) {
                if (startsWithNoCase(text + at, length - at, prefix)) {
                    prefixLength = static_cast<ZuULong>(std::strlen(prefix));
                    break;
                }
            }
        }
        if (prefixLength == 0) {
            ++at;
            continue;
        }
        ZuULong end = at + prefixLength;
        while (end < length && !endsLink(static_cast<unsigned char>(text[end])))
            ++end;
        // Punctuation that ends a sentence is not part of the link; a closing parenthesis only
        // when the link does not open one itself.
        while (end > at + prefixLength && isTrailingPunctuation(text + at, end - at))
            --end;
        if (end > at + prefixLength)
            found.push_back(ZuTextLink{at, end});
        at = std::max(end, at + 1);
    }
    return found;
}
