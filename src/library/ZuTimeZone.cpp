/*
 * Computes how far local time lies from UTC, and builds zones from POSIX TZ rules and TZif files.
 * A bias is the number of minutes to add to local time to get UTC, so zones east of Greenwich have
 * negative ones. systemZone() chooses a source; from a zone file only the footer rule is used, and
 * parsePosixRule() turns it into weekday dates. transitionsOfYear() converts these dates to two
 * UTC minutes for a year, and calcBiasAtUTC() and calcBias() compare against them through
 * isDaylightAtUTCMinute().
 */
#include "ZuTimeZone.h"

#include "ZuDate.h"
#include "ZuException.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr std::int64_t MINUTES_PER_DAY = 1440;
constexpr int FIRST_YEAR = 1601;
constexpr int LAST_YEAR = 30827;

std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    // Division in C++ rounds toward zero, which is wrong before 1970: minute -1 must fall on day
    // -1, not on day 0.
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The rule's day of the month in year, 0 when the rule names no day.
int ruleDay(std::int64_t year, int month, int dayOfWeek, int week)
{
    // A default Date has month 0 and ends here; transitionsOfYear() reads the 0 as no change of
    // clocks.
    if (month < 1 || month > 12 || dayOfWeek < 0 || dayOfWeek > 6 || week < 1 || week > 5) {
        return 0;
    }
    std::int64_t monthStart = ZuDate::toDayNumber(year, month, 1);
    int firstWeekday = ZuDate::weekdayOf(monthStart);
    // Adding 7 keeps the remainder from going negative. March 2024 begins on a Friday (5), so its
    // first Sunday (0) is 1 + (0 - 5 + 7) % 7 = 3, and week 2 gives the 10th.
    int first = 1 + (dayOfWeek - firstWeekday + 7) % 7;
    if (week <= 4) {
        return first + 7 * (week - 1);
    }
    std::int64_t nextMonth = month == 12 ? ZuDate::toDayNumber(year + 1, 1, 1)
                                         : ZuDate::toDayNumber(year, month + 1, 1);
    int length = static_cast<int>(nextMonth - monthStart);
    int last = first;
    // Week 5 means the last such weekday, whether the month has four or five: from the 3rd, a
    // month of 31 days reaches the 31st.
    while (last + 7 <= length) {
        last += 7;
    }
    return last;
}

std::int64_t yearOfMinute(std::int64_t minute)
{
    std::int64_t year;
    int month;
    int day;
    ZuDate::fromDayNumber(floorDiv(minute, MINUTES_PER_DAY), year, month, day);
    return year;
}

// ---- POSIX TZ rules ------------------------------------------------------------------------

struct PosixRuleDate {
    char kind = 'M';   // 'M' month.week.day, 'J' 1-based day without 29 February, 'D' 0-based day
    int month = 0;
    int week = 0;
    int dayOfWeek = 0;
    int dayOfYear = 0;
    // 02:00, kept when the rule gives no "/time".
    int timeSeconds = 7200;
};

bool parseNumber(const char*& p, int maxDigits, int& value)
{
    // The parse functions move p past what they accept. After a failure p may stand anywhere, so
    // callers give up at once. The cast is needed because isdigit is undefined for negative char
    // values.
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    value = 0;
    int digits = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        if (++digits > maxDigits) {
            return false;
        }
        value = value * 10 + (*p++ - '0');
    }
    return true;
}

// A zone abbreviation: three or more letters, or "<...>" with letters, digits, "+" and "-".
bool parseName(const char*& p, std::string& name)
{
    const char* begin = p;
    // The brackets are not part of the name: "<+0330>-3:30" gives "+0330" and leaves p at the "-".
    if (*p == '<') {
        begin = ++p;
        while (std::isalnum(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-') {
            ++p;
        }
        if (*p != '>' || p - begin < 3) {
            return false;
        }
        name.assign(begin, p);
        ++p;
        return true;
    }
    while (std::isalpha(static_cast<unsigned char>(*p))) {
        ++p;
    }
    if (p - begin < 3) {
        return false;
    }
    name.assign(begin, p);
    return true;
}

// [+-]hh[:mm[:ss]] in seconds, hours at most maxHours.
bool parseClock(const char*& p, int maxHours, int& seconds)
{
    int sign = 1;
    if (*p == '+' || *p == '-') {
        sign = *p++ == '-' ? -1 : 1;
    }
    int hours;
    int minutes = 0;
    int secs = 0;
    if (!parseNumber(p, 3, hours) || hours > maxHours) {
        return false;
    }
    if (*p == ':') {
        ++p;
        if (!parseNumber(p, 2, minutes) || minutes > 59) {
            return false;
        }
        if (*p == ':') {
            ++p;
            if (!parseNumber(p, 2, secs) || secs > 59) {
                return false;
            }
        }
    }
    // The sign covers minutes and seconds too: "-3:30" is -12600, not -9000. POSIX counts offsets
    // west of Greenwich as positive, which is also the sign of bias.
    seconds = sign * (hours * 3600 + minutes * 60 + secs);
    return true;
}

bool parseRuleDate(const char*& p, PosixRuleDate& date)
{
    if (*p == 'M') {
        ++p;
        date.kind = 'M';
        // The order of the tests matters: each part advances p for the next, and the first
        // mismatch ends the chain, so nothing is read after a missing ".".
        if (!parseNumber(p, 2, date.month) || date.month < 1 || date.month > 12 || *p++ != '.' ||
            !parseNumber(p, 1, date.week) || date.week < 1 || date.week > 5 || *p++ != '.' ||
            !parseNumber(p, 1, date.dayOfWeek) || date.dayOfWeek > 6) {
            return false;
        }
    } else if (*p == 'J') {
        ++p;
        date.kind = 'J';
        if (!parseNumber(p, 3, date.dayOfYear) || date.dayOfYear < 1 || date.dayOfYear > 365) {
            return false;
        }
    } else {
        // The form without a letter. Any other character also comes here and is refused by
        // parseNumber.
        date.kind = 'D';
        if (!parseNumber(p, 3, date.dayOfYear) || date.dayOfYear > 365) {
            return false;
        }
    }
    if (*p == '/') {
        ++p;
        // RFC 8536 section 3.3.1 allows transition times from -167 to 167 hours.
        return parseClock(p, 167, date.timeSeconds);
    }
    return true;
}

// A day-of-year rule has no weekday form: take the weekday rule that falls on the same day in
// referenceYear.
ZuTimeZone::Date toZoneDate(const PosixRuleDate& rule, int referenceYear)
{
    // Quotient and remainder carry the same sign, so negative times stay exact to the minute:
    // -5400 seconds becomes hour -1 and minute -30, which transitionsOfYear() adds up to -90.
    // Hours above 23 likewise run into later days.
    int hour = rule.timeSeconds / 3600;
    int minute = rule.timeSeconds % 3600 / 60;
    if (rule.kind == 'M') {
        return ZuTimeZone::Date(rule.month, rule.dayOfWeek, rule.week, hour, minute);
    }
    std::int64_t first = ZuDate::toDayNumber(referenceYear, 1, 1);
    int yearLength = ZuDate::isLeapYear(static_cast<ZuULong>(referenceYear)) ? 366 : 365;
    std::int64_t offset = rule.dayOfYear;
    // J60 is 1 March in both kinds of year: offset 59 in 2023, 59 + 1 = 60 in 2024.
    if (rule.kind == 'J') {
        // Jn never counts 29 February: from March on, a leap year is one day further.
        offset = rule.dayOfYear - 1 + (yearLength == 366 && rule.dayOfYear >= 60 ? 1 : 0);
    } else if (offset >= yearLength) {
        // Day 365 exists only in leap years; in others the last day of December is taken.
        offset = yearLength - 1;
    }
    std::int64_t year;
    int month;
    int day;
    ZuDate::fromDayNumber(first + offset, year, month, day);
    // The 17th gives 16 / 7 + 1 = 3, the 30th gives 5, which ruleDay() reads as the last. The
    // match with the day-of-year rule is assured for referenceYear only.
    int week = (day - 1) / 7 + 1;   // days 29-31 are always the last such weekday
    return ZuTimeZone::Date(month, ZuDate::weekdayOf(first + offset), week, hour,
                            minute);
}

int currentYear()
{
    std::int64_t year;
    int month;
    int day;
    ZuDate::fromDayNumber(floorDiv(static_cast<std::int64_t>(std::time(nullptr)), 86400),
                                      year, month, day);
    return static_cast<int>(year);
}

// ---- TZif files (RFC 8536) ----------------------------------------------------------------

constexpr long MAX_ZONE_FILE = 1 << 20;

bool readSmallFile(const std::string& path, std::string& data)
{
    // The "e" opens the file close-on-exec, so child processes do not inherit it.
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) {
        return false;
    }
    data.clear();
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0 &&
           data.size() + n <= static_cast<std::size_t>(MAX_ZONE_FILE)) {
        data.append(chunk, n);
    }
    // If the size limit stopped the loop, n is still above 0 and the file counts as unreadable. A
    // directory opens but fails on reading, which ferror reports.
    bool complete = n == 0 && !std::ferror(file);
    std::fclose(file);
    return complete;
}

std::uint64_t bigEndian32(const std::string& data, std::size_t pos)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        // Without the cast a byte from 0x80 up could be sign-extended and overwrite the higher
        // bits. The caller has checked that the bytes exist.
        value = value << 8 | static_cast<unsigned char>(data[pos + i]);
    }
    return value;
}

// The size of the data block that follows a header at pos; timeSize is 4 (version 1) or 8.
bool dataBlockSize(const std::string& data, std::size_t pos, std::uint64_t timeSize,
                   std::uint64_t& size)
{
    constexpr std::size_t HEADER = 44;
    if (data.size() < pos + HEADER || data.compare(pos, 4, "TZif") != 0) {
        return false;
    }
    std::uint64_t isUtCount = bigEndian32(data, pos + 20);
    std::uint64_t isStdCount = bigEndian32(data, pos + 24);
    std::uint64_t leapCount = bigEndian32(data, pos + 28);
    std::uint64_t timeCount = bigEndian32(data, pos + 32);
    std::uint64_t typeCount = bigEndian32(data, pos + 36);
    std::uint64_t charCount = bigEndian32(data, pos + 40);
    // Each transition takes its time and a one-byte type index. With 2 transitions, 3 types, 8
    // name characters and nothing else, the block has 44 + 2 * 5 + 3 * 6 + 8 = 80 bytes in version
    // 1 and 88 with 8-byte times. The counts have 32 bits, so the sum cannot overflow; whether the
    // data is that long is left to the caller.
    size = HEADER + timeCount * (timeSize + 1) + typeCount * 6 + charCount +
           leapCount * (timeSize + 4) + isStdCount + isUtCount;
    return true;
}

// The POSIX rule of the footer of a version 2+ file; false for version 1 or a damaged file.
bool tzifFooter(const std::string& data, std::string& footer)
{
    std::uint64_t v1Size;
    std::uint64_t v2Size;
    // The first call proves that 44 bytes exist, so data[4], the version, can be read. From
    // version 2 on, a second block with 8-byte times follows the first.
    if (!dataBlockSize(data, 0, 4, v1Size) || data[4] < '2' ||
        !dataBlockSize(data, v1Size, 8, v2Size)) {
        return false;
    }
    std::uint64_t pos = v1Size + v2Size;
    if (pos >= data.size() || data[pos] != '\n') {
        return false;
    }
    std::size_t end = data.find('\n', pos + 1);
    if (end == std::string::npos) {
        return false;
    }
    // The footer stands between two line feeds; if they are adjacent it is empty, which is still a
    // success.
    footer.assign(data, pos + 1, end - pos - 1);
    return true;
}

// The zone of a zone file (absolute path, or a name under $TZDIR or /usr/share/zoneinfo). A file
// without a rule gives the empty zone.
bool zoneFromFile(const char* name, ZuTimeZone& zone)
{
    std::string path;
    if (name[0] != '/') {
        const char* dir = std::getenv("TZDIR");
        // An empty TZDIR counts as unset.
        path = dir != nullptr && dir[0] != '\0' ? dir : "/usr/share/zoneinfo";
        path += '/';
    }
    path += name;
    std::string data;
    std::string footer;
    if (!readSmallFile(path, data) || !tzifFooter(data, footer)) {
        return false;
    }
    // Returning true matters here: the file was found, so systemZone() must not go on to read its
    // name as a POSIX rule.
    if (footer.empty()) {
        zone = ZuTimeZone();
        return true;
    }
    return ZuTimeZone::parsePosixRule(footer.c_str(), zone);
}

}  // namespace

ZuTimeZone::Date::Date() : month(0), dayOfWeek(0), week(0), hour(0), minute(0) {}

ZuTimeZone::Date::Date(int month, int dayOfWeek, int week, int hour, int minute)
    : month(month), dayOfWeek(dayOfWeek), week(week), hour(hour), minute(minute)
{
}

ZuTimeZone::ZuTimeZone()
    : bias(0), standardBias(0), daylightBias(0), daylightZone(false)
{
}

ZuTimeZone::ZuTimeZone(const char* name, int bias)
    : bias(bias), standardName(name), standardBias(0), daylightBias(0), daylightZone(false)
{
}

// A month in standardDate alone switches daylight time on. If daylightDate then names no day,
// transitionsOfYear() finds no transition and standard time holds all year.
ZuTimeZone::ZuTimeZone(const char* standardName, const char* daylightName, int bias,
                       const Date& standardDate, int standardBias, const Date& daylightDate,
                       int daylightBias)
    : bias(bias),
      standardName(standardName),
      daylightName(daylightName),
      standardDate(standardDate),
      standardBias(standardBias),
      daylightDate(daylightDate),
      daylightBias(daylightBias),
      daylightZone(standardDate.month != 0)
{
}

int ZuTimeZone::getCurrentTimeZoneDay(ZuULong year, ZuULong month, ZuULong dayOfWeek,
                                      ZuULong week)
{
    if (year < FIRST_YEAR || year > LAST_YEAR || month < 1 || month > 12) {
        throw ZuDateException("Invalid date/time", -1);
    }
    // A wrong year or month throws, but a weekday or week that names no day gives 0; week 0 passes
    // this test and gets its 0 from ruleDay().
    if (dayOfWeek > 6 || week > 5) {
        return 0;
    }
    return ruleDay(year, static_cast<int>(month), static_cast<int>(dayOfWeek),
                   static_cast<int>(week));
}

bool ZuTimeZone::transitionsOfYear(std::int64_t year, std::int64_t& daylightStart,
                                   std::int64_t& daylightEnd) const
{
    if (!daylightZone) {
        return false;
    }
    int startDay = ruleDay(year, daylightDate.month, daylightDate.dayOfWeek, daylightDate.week);
    int endDay = ruleDay(year, standardDate.month, standardDate.dayOfWeek, standardDate.week);
    if (startDay == 0 || endDay == 0) {
        return false;
    }
    // Daylight time begins at a standard-time clock reading and ends at a daylight-time one.
    daylightStart = ZuDate::toDayNumber(year, daylightDate.month, startDay) * MINUTES_PER_DAY +
                    daylightDate.hour * 60 + daylightDate.minute + bias + standardBias;
    // Each reading is converted with the offset in force just before the change. With bias 300 and
    // daylightBias -60, as in New York, 02:00 on 10 March 2024 becomes 07:00 UTC, and 02:00 on 3
    // November becomes 06:00 UTC.
    daylightEnd = ZuDate::toDayNumber(year, standardDate.month, endDay) * MINUTES_PER_DAY +
                  standardDate.hour * 60 + standardDate.minute + bias + daylightBias;
    // Equal instants leave no span of daylight time, so they count as no transition.
    return daylightStart != daylightEnd;
}

bool ZuTimeZone::isDaylightAtUTCMinute(std::int64_t utcMinute) const
{
    std::int64_t start;
    std::int64_t end;
    // The year is that of the local standard clock, not of UTC: with bias 300, 03:00 UTC on 1
    // January 2024 is still 22:00 on 31 December 2023, and the transitions of 2023 apply.
    if (!transitionsOfYear(yearOfMinute(utcMinute - bias - standardBias), start, end)) {
        return false;
    }
    if (start < end) {
        // The start minute already belongs to daylight time, the end minute no longer does.
        return utcMinute >= start && utcMinute < end;
    }
    // Southern hemisphere: daylight time spans the turn of the year.
    return utcMinute >= start || utcMinute < end;
}

int ZuTimeZone::calcBiasAtUTC(std::int64_t unixSeconds, bool& isDaylight) const
{
    isDaylight = daylightZone && isDaylightAtUTCMinute(floorDiv(unixSeconds, 60));
    // With bias 300 and daylightBias -60 the result in summer is 240: 12:00 UTC is 08:00 local.
    return bias + (isDaylight ? daylightBias : standardBias);
}

int ZuTimeZone::calcBias(int year, int month, int day, int hour, int minute,
                         bool& isDaylight) const
{
    isDaylight = false;
    int standardOffset = bias + standardBias;
    if (!daylightZone) {
        return standardOffset;
    }
    int daylightOffset = bias + daylightBias;
    std::int64_t local = ZuDate::toDayNumber(year, month, day) * MINUTES_PER_DAY +
                         static_cast<std::int64_t>(hour) * 60 + minute;
    // A reading alone does not tell which offset applies, so both are tried. A candidate fits when
    // the instant it yields really uses that offset; normally just one does.
    std::int64_t asStandard = local + standardOffset;
    std::int64_t asDaylight = local + daylightOffset;
    bool standardFits = !isDaylightAtUTCMinute(asStandard);
    bool daylightFits = isDaylightAtUTCMinute(asDaylight);
    if (standardFits != daylightFits) {
        isDaylight = daylightFits;
    } else if (standardFits) {
        // The clocks went back: the reading occurs twice, take its first occurrence.
        isDaylight = asDaylight < asStandard;
    } else {
        // The clocks went forward over this reading: keep the offset in force before the change,
        // which places it at the later of the two instants.
        isDaylight = asDaylight > asStandard;
    }
    return isDaylight ? daylightOffset : standardOffset;
}

bool ZuTimeZone::parsePosixRule(const char* rule, ZuTimeZone& zone, int referenceYear)
{
    if (rule == nullptr) {
        return false;
    }
    // zone is assigned only once the whole rule has been accepted, so a failed parse leaves the
    // caller's zone as it was.
    const char* p = rule;
    std::string standard;
    std::string daylight;
    int standardOffset;
    if (!parseName(p, standard) || !parseClock(p, 24, standardOffset)) {
        return false;
    }
    if (*p == '\0') {
        // Biases are whole minutes, so seconds in the offset are dropped: "<+0530>-5:30" gives
        // -330.
        zone = ZuTimeZone(standard.c_str(), standardOffset / 60);
        return true;
    }
    if (!parseName(p, daylight)) {
        return false;
    }
    // Without an offset of its own, daylight time is one hour ahead: "EST5EDT" gives 18000 - 3600
    // = 14400 seconds, a daylightBias of 240 - 300 = -60.
    int daylightOffset = standardOffset - 3600;
    if ((std::isdigit(static_cast<unsigned char>(*p)) || *p == '+' || *p == '-') &&
        !parseClock(p, 24, daylightOffset)) {
        return false;
    }
    PosixRuleDate start;
    PosixRuleDate end;
    if (*p == '\0') {
        // No rules given: the United States rules, as the C library assumes.
        start.month = 3;
        start.week = 2;
        end.month = 11;
        // Weekday and time keep their defaults, Sunday at 02:00.
        end.week = 1;
    } else if (*p++ != ',' || !parseRuleDate(p, start) || *p++ != ',' || !parseRuleDate(p, end) ||
               *p != '\0') {
        return false;
    }
    // The year affects only day-of-year rules; weekday rules are stored as they are.
    if (referenceYear == 0) {
        referenceYear = currentYear();
    }
    // The rule names the start of daylight time first, but the constructor takes the return to
    // standard time first, hence end before start. Both offsets are cut to minutes before
    // subtracting, so bias + daylightBias is exactly daylightOffset / 60.
    zone = ZuTimeZone(standard.c_str(), daylight.c_str(), standardOffset / 60,
                      toZoneDate(end, referenceYear), 0, toZoneDate(start, referenceYear),
                      daylightOffset / 60 - standardOffset / 60);
    return true;
}

ZuTimeZone ZuTimeZone::systemZone()
{
    ZuTimeZone zone;
    const char* tz = std::getenv("TZ");
    // An unset TZ means the machine's own zone file; a TZ that is set but empty means UTC and does
    // not look at that file.
    if (tz == nullptr) {
        if (!zoneFromFile("/etc/localtime", zone)) {
            zone = ZuTimeZone();
        }
        return zone;
    }
    // ":name" names a zone file only; a bare text is a file name first, then a POSIX rule.
    bool fileOnly = tz[0] == ':';
    if (fileOnly) {
        ++tz;
    }
    if (tz[0] == '\0') {
        return ZuTimeZone();
    }
    // "Europe/Paris" is looked up as a file, while "<+03>-3" normally finds none and is parsed as
    // a rule. If neither works, the result is UTC and no error is raised.
    if (zoneFromFile(tz, zone) || (!fileOnly && parsePosixRule(tz, zone))) {
        return zone;
    }
    return ZuTimeZone();
}
