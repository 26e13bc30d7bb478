/*
 * Turns request text into the forms the HTTP engine works with and back: URI escapes, cleaned
 * paths, HTML and log escaping, Latin-1, HTTP dates and a few path questions. The converters build
 * their result in a buffer of their own and assign it to the caller's string last, so a throw
 * leaves that string as it was. Paths are expected to be decoded first and normalized afterwards,
 * since walkPathSegments sees plain bytes and knows no escapes. State that outlives a call is held
 * per thread, so no locks are taken here.
 */
#include "URIHelpers.h"

#include "HTTPDateCache.h"
#include "HTTPHeaderException.h"
#include "OsText.h"
#include "ZuException.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char HEX_UPPER[] = "0123456789ABCDEF";
const char HEX_LOWER[] = "0123456789abcdef";

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

}  // namespace

// The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 text, are not taken for
// negative values below 0x20.
bool isControlByte(unsigned char c)
{
    return (c < 0x20 && c != '\t') || c == 0x7F;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool hexDigitValue(char& c)
{
    int value = hexValue(c);
    if (value < 0)
        return false;
    c = static_cast<char>(value);
    return true;
}

bool decodeURI(const char* source, ZuString& out)
{
    // The calling thread's buffer, kept for its next text (source may be out's own text).
    thread_local std::string result;
    // The buffer still holds the thread's previous text, also when that call ended in a throw.
    result.clear();
    bool decoded = false;
    for (const char* p = source; *p != '\0'; ++p) {
        if (*p != '%') {
            result += *p;
            continue;
        }
        // p[1] is tested before p[2], so the check never reads past the terminating NUL.
        if (p[1] == '\0' || p[2] == '\0')
            break;  // an escape cut off by the end of the text is dropped
        // Copies are converted because hexDigitValue overwrites its argument and source must stay
        // unchanged.
        char high = p[1];
        char low = p[2];
        if (!hexDigitValue(high) || !hexDigitValue(low))
            throw HTTPHeaderException("Wrong URI encoding", HTTP_STATUS_BAD_REQUEST);
        // Both halves are 0 to 15 here: "%4a" gives 4 and 10, so 0x4A, the letter J. "%00" gives a
        // real NUL byte, which is why the length is passed to assign below.
        result += static_cast<char>((high << 4) | low);
        decoded = true;
        // Skips the two digits; the loop's own step skips the percent sign. A decoded "%" is
        // therefore not read again: "%2541" becomes "%41".
        p += 2;
    }
    out.assign(result.data(), static_cast<ZuULong>(result.size()));
    return decoded;
}

void appendEncodedURI(std::string_view source, std::string& out)
{
    for (char byte : source) {
        // Unsigned, so that the shift below gives a table index of 0 to 15 also for bytes from
        // 0x80 up: 0xE4 becomes "%E4".
        unsigned char c = static_cast<unsigned char>(byte);
        bool keep = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')
                    || c == '-' || c == '/' || c == '.' || c == '_' || c == '~';
        if (keep) {
            out += byte;
        } else {
            // The percent sign is itself not in the kept set, so text that is already encoded is
            // encoded a second time: "%20" becomes "%2520".
            out += '%';
            out += HEX_UPPER[c >> 4];
            out += HEX_UPPER[c & 15];
        }
    }
}

void encodeURI(const char* source, ZuString& out)
{
    std::string result;
    appendEncodedURI(source, result);
    out.assign(result.data(), static_cast<ZuULong>(result.size()));
}

bool comparePaths(const char* path, const char* prefix)
{
    // The last matched character, which tells whether the match stopped at a segment border.
    // Starting with the first character of path lets an empty prefix match a path that begins with
    // a slash.
    char last = *path;
    while (*path != '\0' && *prefix != '\0' && *path == *prefix) {
        last = *path;
        ++path;
        ++prefix;
    }
    // Lets a prefix with a final slash match the folder without one: for "/cvadmin" and
    // "/cvadmin/" only the slash is left over.
    while (*prefix == '/')
        ++prefix;
    // The prefix must be used up, and path must either end here or have just passed a slash.
    // "/cvadminx" against "/cvadmin/" stops with last at "n" and "x" still unread, so it fails.
    return *prefix == '\0' && (last == '/' || *path == '\0');
}

void escapeLogField(const char* source, ZuString& out, int max, bool markTruncation, bool quote)
{
    // The calling thread's buffer, kept for its next line.
    thread_local std::string result;
    result.clear();
    bool special = false;
    std::size_t length = std::strlen(source);
    // The limit counts source bytes, not output, so escapes can make the field up to four times as
    // long, before the mark and the quotes.
    std::size_t limit = max > 0 ? static_cast<std::size_t>(max) : length;
    std::size_t i = 0;
    for (; i < length && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(source[i]);
        // Bytes above "z" do not ask for quotes by themselves, since they leave as "\x" escapes.
        if (c < '-' || (c > '9' && c < 'A') || (c > 'Z' && c < 'a'))
            special = true;
        if (c == '\\') {
            result += "\\\\";
        } else if (c == '"') {
            result += "\\\"";
        } else if (c < ' ' || c > 'z') {
            result += "\\x";
            result += HEX_LOWER[c >> 4];
            result += HEX_LOWER[c & 15];
        } else {
            result += static_cast<char>(c);
        }
    }
    // i stops short of length only when the limit cut the text. With max 3, "abcdef" becomes
    // abc...[6 bytes], where the number is the full source length.
    if (i < length && markTruncation) {
        result += "...[" + std::to_string(length) + " bytes]";
        special = true;
    }
    if (special && quote) {
        out.assign("\"", 1);
        out.append(result.data(), static_cast<ZuULong>(result.size()));
        out.append('"');
        return;
    }
    out.assign(result.data(), static_cast<ZuULong>(result.size()));
}

// Gathers each character's bits in value and writes it once the next byte no longer continues it.
// C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9, one Latin-1 byte; E2 82 AC gives 0x20AC, which becomes
// "?".
bool utf8ToLatin1(const char* source, ZuString& out)
{
    std::string result;
    bool fits = true;
    std::uint32_t value = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(source);
    for (; *p != 0; ++p) {
        unsigned char c = *p;
        if (c < 0x80)
            value = c;
        else if (c >= 0xF0)
            value = c & 0x07;
        else if (c >= 0xE0)
            value = c & 0x0F;
        else if (c >= 0xC0)
            value = c & 0x1F;
        else
            value = (value << 6) | (c & 0x3F);
        // Reading p[1] is within the text because *p is not the NUL; at the last byte it sees the
        // terminator, which ends the character.
        bool nextContinues = (p[1] & 0xC0) == 0x80;
        if (nextContinues || value > 0x10FFFF)
            continue;
        if (value <= 0xFF) {
            result += static_cast<char>(value);
        } else {
            result += '?';
            fits = false;
        }
    }
    out.assign(result.data(), static_cast<ZuULong>(result.size()));
    return fits;
}

// Copies unescaped stretches in one piece: from marks the first byte not yet written. A single
// quote is left as it is, so an attribute value holding the result needs double quotes.
void appendEscapedHTML(std::string_view text, std::string& out)
{
    std::size_t from = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char* reference = nullptr;
        switch (text[at]) {
        case '&': reference = "&amp;"; break;
        case '<': reference = "&lt;"; break;
        case '>': reference = "&gt;"; break;
        case '"': reference = "&quot;"; break;
        // Continues the for loop, not the switch, so an ordinary byte only lengthens the pending
        // stretch.
        default: continue;
        }
        out.append(text.data() + from, at - from);
        out += reference;
        from = at + 1;
    }
    out.append(text.data() + from, text.size() - from);
}

void escapeHTML(const char* text, ZuString& out)
{
    std::string result;
    appendEscapedHTML(text, result);
    out.assign(result.data(), static_cast<ZuULong>(result.size()));
}

bool isCleanPathText(const char* bytes, std::uint32_t n)
{
    for (std::uint32_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // TAB is refused here, although isControlByte lets it pass.
        if (c < 0x20 || c == 0x7F)
            return false;
    }
    return os::isValidUtf8(bytes, n);
}

// segments is not cleared first: entries already in it count as parents that a ".." can remove. On
// a refused climb endsAsFolder is not written.
bool walkPathSegments(std::string_view path, std::vector<std::string_view>& segments,
                      AboveTop aboveTop, bool* endsAsFolder)
{
    bool folder = false;
    std::size_t at = 0;
    while (at < path.size()) {
        if (isSeparator(path[at])) {
            folder = true;
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < path.size() && !isSeparator(path[end]))
            ++end;
        std::string_view segment = path.substr(at, end - at);
        at = end;
        // Overwritten by each segment and set again by each separator, so the last piece of the
        // path decides: "/a/.." and "/a/" name folders, "/a/b" does not.
        folder = segment == "." || segment == "..";
        if (segment == "..") {
            if (segments.empty() && aboveTop == AboveTop::REFUSE)
                return false;
            if (!segments.empty())
                segments.pop_back();
        } else if (segment != ".") {
            segments.push_back(segment);
        }
    }
    if (endsAsFolder != nullptr)
        *endsAsFolder = folder;
    return true;
}

// Rebuilds the path from its surviving segments, so "/a/./b/../c/" becomes "/a/c/" and "a" becomes
// "/a".
void normalizePath(ZuString& path)
{
    // The calling thread's buffers, kept for its next path.
    thread_local std::vector<std::string_view> segments;
    thread_local std::string result;
    // The views left from the last call point into that call's path, which may be gone by now, so
    // they are dropped before the walk.
    segments.clear();
    result.clear();
    bool endsAsFolder = false;
    std::string_view text(path, path.length());
    if (!walkPathSegments(text, segments, AboveTop::REFUSE, &endsAsFolder))
        throw HTTPHeaderException("Path points outside home directory.", HTTP_STATUS_BAD_REQUEST);
    for (std::string_view segment : segments) {
        result += '/';
        result += segment;
    }
    // When no segment survives, as for "/a/..", the result is the root "/"; otherwise the slash
    // keeps the folder form.
    if (result.empty() || endsAsFolder)
        result += '/';
    // Only now may path change, because the segments were views into its text.
    path.assign(result.data(), static_cast<ZuULong>(result.size()));
}

namespace {

// The first and the last second an HTTP date's four year digits can show: 0000-01-01 00:00:00
// and 9999-12-31 23:59:59.
constexpr std::int64_t FIRST_DATE_SECOND = -62167219200LL;
constexpr std::int64_t LAST_DATE_SECOND = 253402300799LL;
constexpr std::int64_t SECONDS_PER_DAY = 86400;

struct CivilDate {
    std::int64_t year;
    unsigned month;  // 1..12
    unsigned day;    // 1..31
};

// The proleptic Gregorian date of a day counted from 1970-01-01, in whole 400-year eras of
// 146,097 days with the year starting in March, so the leap day is the last of a year (Howard
// Hinnant's days_from_civil, turned around).
CivilDate civilFromDays(std::int64_t days)
{
    days += 719468;  // days from 0000-03-01 to 1970-01-01
    // Rounds down for negative days too. After the clamp in formatHTTPDate only January and
    // February of year 0 get there: 0000-01-01 is day -60, era -1, day 146037 of that era.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out so that every year counts 365. The era's last day, 146096, gives
    // (146096 - 100 + 4 - 1) / 365 = 399 and not 400.
    const unsigned yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // From March on, five months in a row have 153 days. Day 31 gives 157 / 153 = 1, April, and
    // the next line gives 31 - 31 + 1 = 1, the first.
    const unsigned marchMonth = (5 * dayOfYear + 2) / 153;  // 0 = March
    const unsigned day = dayOfYear - (153 * marchMonth + 2) / 5 + 1;
    const unsigned month = marchMonth < 10 ? marchMonth + 3 : marchMonth - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    // Day 0 of the Unix count ends as 369 + 1600 + 1 = 1970.
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// value must be below 100, and no NUL is written.
void putTwoDigits(char* at, unsigned value)
{
    at[0] = static_cast<char>('0' + value / 10);
    at[1] = static_cast<char>('0' + value % 10);
}

}  // namespace

void formatHTTPDate(std::int64_t unixSeconds, char (&out)[HTTP_DATE_LENGTH + 1])
{
    // Three letters a name, so three times the index finds it. The names are fixed because HTTP
    // dates are English whatever the locale.
    static constexpr char DAYS[] = "SunMonTueWedThuFriSat";
    static constexpr char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The clamp also keeps year / 100 within two digits below.
    if (unixSeconds < FIRST_DATE_SECOND)
        unixSeconds = FIRST_DATE_SECOND;
    if (unixSeconds > LAST_DATE_SECOND)
        unixSeconds = LAST_DATE_SECOND;
    // Floor division, so a second before 1970 belongs to the day before.
    std::int64_t days = unixSeconds / SECONDS_PER_DAY;
    std::int64_t second = unixSeconds % SECONDS_PER_DAY;
    // Second -1 has remainder -1 and becomes 86399 of day -1: 1969-12-31 23:59:59.
    if (second < 0) {
        second += SECONDS_PER_DAY;
        --days;
    }
    const CivilDate date = civilFromDays(days);
    // The remainder is -6 to 6, so adding 11 keeps it positive before the cast. Day 0 gives 4,
    // "Thu", and day -1 gives 3, "Wed".
    const auto weekday = static_cast<unsigned>(((days % 7) + 11) % 7);  // 1970-01-01: Thursday
    const auto year = static_cast<unsigned>(date.year);
    const auto daySecond = static_cast<unsigned>(second);
    std::memcpy(out, DAYS + 3 * weekday, 3);
    std::memcpy(out + 3, ", ", 2);
    putTwoDigits(out + 5, date.day);
    out[7] = ' ';
    std::memcpy(out + 8, MONTHS + 3 * (date.month - 1), 3);
    out[11] = ' ';
    putTwoDigits(out + 12, year / 100);
    putTwoDigits(out + 14, year % 100);
    out[16] = ' ';
    putTwoDigits(out + 17, daySecond / 3600);
    out[19] = ':';
    putTwoDigits(out + 20, daySecond / 60 % 60);
    out[22] = ':';
    putTwoDigits(out + 23, daySecond % 60);
    std::memcpy(out + 25, " GMT", 5);  // with the NUL
}

void formatHTTPDate(std::int64_t unixSeconds, ZuString& out)
{
    char text[HTTP_DATE_LENGTH + 1];
    formatHTTPDate(unixSeconds, text);
    out.assign(text, static_cast<ZuULong>(HTTP_DATE_LENGTH));
}

const char* currentHTTPDate()
{
    thread_local HTTPDateCache cache;
    return cache.text(std::time(nullptr));
}

void getCurrentDirectoryUTF8(ZuString& out)
{
    char buffer[PATH_MAX];
    // getcwd also fails when the path does not fit the buffer or the directory was removed.
    if (getcwd(buffer, sizeof buffer) == nullptr)
        out = "";
    else
        out = buffer;
}

bool isRelativePath(const char* path)
{
    std::size_t n = std::strlen(path);
    // The length is tested first, so an overlong path is refused without a scan of its bytes.
    if (n >= 4096 || !os::isValidUtf8(path, n))
        throw ZuException("Invalid UTF8 characters in path or path too long", -1);
    return path[0] != '/';
}

bool existsPath(const char* path, int mode)
{
    if (!os::isUsablePath(path))
        return false;
    struct stat info;
    // Any failure counts as not existing, also a dangling link or a parent folder the process may
    // not search.
    if (stat(path, &info) != 0)
        return false;
    bool isDir = S_ISDIR(info.st_mode);
    if (mode == 1)
        return isDir;
    // Devices, pipes and sockets count here as well as regular files.
    if (mode == 0)
        return !isDir;
    return true;
}

std::string trimmedBlanks(const std::string& text)
{
    std::size_t first = text.find_first_not_of(" \t\r");
    // Text of nothing but blanks ends here; past this point last is at or after first, so the
    // length below cannot wrap. A line feed is not trimmed.
    if (first == std::string::npos)
        return std::string();
    std::size_t last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}
