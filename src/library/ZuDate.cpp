/*
 * Converts between UTC instants, counted in 100 ns ticks since 1601, and local calendar fields,
 * and prints those fields as text. loadTime and setTime start from UTC and go through applyInstant
 * and fromSystemTime, while parse starts from local values and goes through toSystemTime. Either
 * path stores the fields, instant, offset and daylight flag together and only after the conversion
 * succeeded, so the four describe the same moment. Both conversions rest on toDayNumber and
 * fromDayNumber, as do the weekday and week number. format reads the stored fields and offset, not
 * the instant.
 */
#include "ZuDate.h"

#include "ZuException.h"
#include "ZuSystemInfo.h"

#include <cstdlib>
#include <string>
#include <time.h>

namespace {

// The library-owned empty zone behind ZuDate::TIME_ZONE_DEFAULT.
const ZuTimeZone EMPTY_ZONE;

constexpr std::int64_t TICKS_PER_SECOND = 10000000;          // 100 ns units
constexpr std::int64_t TICKS_PER_MINUTE = 60 * TICKS_PER_SECOND;
constexpr std::int64_t TICKS_PER_DAY = 1440 * TICKS_PER_MINUTE;
constexpr std::int64_t UNIX_EPOCH_TICKS = 116444736000000000; // 1601-01-01 to 1970-01-01
constexpr int FIRST_YEAR = 1601;
constexpr int LAST_YEAR = 30827;
constexpr ZuUInt64 MAX_UNIX_SECONDS = 910692730085ULL;         // 30828-01-01 00:00:00 UTC - 1 s

const char* const SHORT_MONTHS[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const LONG_MONTHS[12] = {"January", "February", "March",     "April",
                                     "May",     "June",     "July",      "August",
                                     "September", "October", "November", "December"};
const char* const LONG_DAYS[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
const char* const SHORT_DAYS[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// Division rounding down, where C++ rounds towards zero. Times before 1970 are negative and need
// this: floorDiv(-1, 7) is -1, while -1 / 7 is 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// With a positive b the result lies in 0 to b - 1, so it can serve as an index or weekday:
// floorMod(-1, 7) is 6.
std::int64_t floorMod(std::int64_t a, std::int64_t b)
{
    return a - floorDiv(a, b) * b;
}

bool isCalendarDate(std::int64_t year, std::int64_t month, std::int64_t day)
{
    // The order of the tests matters: year and month are known to be positive before they are cast
    // to the unsigned ZuULong, where a negative value would turn into a huge one.
    return year >= FIRST_YEAR && year <= LAST_YEAR && month >= 1 && month <= 12 && day >= 1 &&
           day <= ZuDate::getMaxDaysOfMonth(static_cast<ZuULong>(year), static_cast<ZuULong>(month));
}

// value in decimal with at least minDigits digits (printf's "%.2u" for minDigits 2).
void appendNumber(std::string& out, long long value, std::size_t minDigits = 1)
{
    // The sign does not count towards minDigits: -5 with minDigits 2 gives "-05".
    if (value < 0) {
        out += '-';
    }
    std::string digits = std::to_string(value < 0 ? -value : value);
    if (digits.size() < minDigits) {
        out.append(minDigits - digits.size(), '0');
    }
    out += digits;
}

}  // namespace

// Binds to the one EMPTY_ZONE object because getTimeZone recognises the marker by its address, so
// a copy of it is no longer the marker.
const ZuTimeZone& ZuDate::TIME_ZONE_DEFAULT = EMPTY_ZONE;

// The zone has to be in place before the body runs, because the conversion in applyInstant reads
// it. The other values are placeholders that loadTime replaces.
ZuDate::ZuDate()
    : fields(), instant(UNIX_EPOCH_TICKS), buffer(ZuULong(32)),
      zone(g_systemInfo.getLocalTimeZone()), utcMinutes(0), daylight(false)
{
    loadTime();
}

ZuDate::ZuDate(ZuUInt64 unixSeconds)
    : fields(), instant(UNIX_EPOCH_TICKS), buffer(ZuULong(32)),
      zone(g_systemInfo.getLocalTimeZone()), utcMinutes(0), daylight(false)
{
    setTime(unixSeconds);
}

// timeZone only interprets the given values; the date itself keeps the machine's zone, and a later
// setTime or loadTime shows its fields in that one.
ZuDate::ZuDate(int year, int month, int day, int hour, int minute, int second,
               const ZuTimeZone& timeZone)
    : fields(), instant(UNIX_EPOCH_TICKS), buffer(ZuULong(32)),
      zone(g_systemInfo.getLocalTimeZone()), utcMinutes(0), daylight(false)
{
    parse(year, month, day, hour, minute, second, timeZone);
}

ZuDate::~ZuDate() = default;

void ZuDate::loadTime()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The instant keeps the fraction of the second in ticks (nanoseconds / 100), although the
    // calendar fields hold whole seconds only.
    applyInstant(UNIX_EPOCH_TICKS + static_cast<std::int64_t>(now.tv_sec) * TICKS_PER_SECOND +
                 now.tv_nsec / 100);
}

void ZuDate::setTime(ZuUInt64 unixSeconds)
{
    // The bound keeps the sum below within a signed 64-bit integer: 910692730085 seconds give
    // 9223372036850000000 ticks, just under the maximum. Values that pass may still lie after the
    // last calendar year, which applyInstant then refuses.
    if (unixSeconds > MAX_UNIX_SECONDS) {
        throw ZuDateException("Invalid time value", -1);
    }
    applyInstant(UNIX_EPOCH_TICKS + static_cast<std::int64_t>(unixSeconds) * TICKS_PER_SECOND);
}

ZuUInt64 ZuDate::getTime() const
{
    return static_cast<ZuUInt64>(floorDiv(instant - UNIX_EPOCH_TICKS, TICKS_PER_SECOND));
}

// Converts into local variables first and copies them to the members only after success, so the
// throw leaves the date as it was.
void ZuDate::applyInstant(std::int64_t newInstant)
{
    Fields local{};
    int offset;
    bool isDaylight;
    if (!fromSystemTime(newInstant, zone, local, offset, isDaylight)) {
        throw ZuDateException("Invalid time value", -1);
    }
    fields = local;
    instant = newInstant;
    utcMinutes = offset;
    daylight = isDaylight;
}

void ZuDate::parse(int year, int month, int day, int hour, int minute, int second,
                   const ZuTimeZone& zone)
{
    // Check the full int values before they are narrowed to the 16-bit fields.
    if (!isCalendarDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59) {
        throw ZuDateException("Invalid date/time", -1);
    }
    // Zeroing also sets the milliseconds, which parse has no argument for; the weekday is filled
    // in by toSystemTime.
    Fields local{};
    local.year = static_cast<std::uint16_t>(year);
    local.month = static_cast<std::uint16_t>(month);
    local.day = static_cast<std::uint16_t>(day);
    local.hour = static_cast<std::uint16_t>(hour);
    local.minute = static_cast<std::uint16_t>(minute);
    local.second = static_cast<std::uint16_t>(second);
    std::int64_t newInstant;
    int offset;
    bool isDaylight;
    // The offset stored afterwards is that of the zone used here, which can differ from the date's
    // own zone.
    if (!toSystemTime(local, getTimeZone(zone), newInstant, offset, isDaylight)) {
        throw ZuDateException("Invalid date/time", -1);
    }
    fields = local;
    instant = newInstant;
    utcMinutes = offset;
    daylight = isDaylight;
}

// The marker has no special meaning here: passing TIME_ZONE_DEFAULT copies the empty zone into the
// date.
void ZuDate::setDefaultTimeZone(const ZuTimeZone& zone)
{
    this->zone = zone;
}

const ZuTimeZone& ZuDate::getTimeZone(const ZuTimeZone& zone) const
{
    // Compares addresses, not contents: a separate zone with the same settings as the marker is
    // used as it stands.
    return &zone == &TIME_ZONE_DEFAULT ? this->zone : zone;
}

bool ZuDate::toSystemTime(Fields& local, const ZuTimeZone& zone, std::int64_t& instant,
                          int& utcMinutes, bool& isDaylight)
{
    if (!isCalendarDate(local.year, local.month, local.day) || local.hour > 23 ||
        local.minute > 59 || local.second > 59 || local.milliseconds > 999) {
        return false;
    }
    std::int64_t days = toDayNumber(local.year, local.month, local.day);
    local.dayOfWeek = static_cast<std::uint16_t>(weekdayOf(days));
    int offset = zone.calcBias(local.year, local.month, local.day, local.hour, local.minute,
                               isDaylight);
    // The offset is added because UTC = local time + offset. With an offset of -60, 00:00 on 1
    // January 1970 becomes -3600 seconds, which is 23:00 UTC on the day before.
    std::int64_t seconds = days * 86400 + local.hour * 3600 + local.minute * 60 + local.second +
                           static_cast<std::int64_t>(offset) * 60;
    std::int64_t ticks = UNIX_EPOCH_TICKS + seconds * TICKS_PER_SECOND +
                         static_cast<std::int64_t>(local.milliseconds) * 10000;
    // A local date in 1601 can still fall before the first tick: 00:00 on 1 January 1601 with an
    // offset of -60 lies an hour too early.
    if (ticks < 0) {
        return false;   // before 1601 in UTC
    }
    instant = ticks;
    utcMinutes = offset;
    return true;
}

bool ZuDate::fromSystemTime(std::int64_t instant, const ZuTimeZone& zone, Fields& local,
                            int& utcMinutes, bool& isDaylight)
{
    std::int64_t unixTicks = instant - UNIX_EPOCH_TICKS;
    // The offset is looked up by UTC seconds, so a local hour that occurs twice when daylight time
    // ends is not ambiguous in this direction.
    int offset = zone.calcBiasAtUTC(floorDiv(unixTicks, TICKS_PER_SECOND), isDaylight);
    std::int64_t localTicks = unixTicks - static_cast<std::int64_t>(offset) * TICKS_PER_MINUTE;
    // Rounding down keeps the rest of the day non-negative: one tick before local 1970 gives day
    // -1 and second 86399, that is 23:59:59 on 31 December 1969.
    std::int64_t days = floorDiv(localTicks, TICKS_PER_DAY);
    std::int64_t secondOfDay = (localTicks - days * TICKS_PER_DAY) / TICKS_PER_SECOND;
    std::int64_t year;
    int month;
    int day;
    fromDayNumber(days, year, month, day);
    // Checked on the 64-bit year, before the cast to 16 bits could cut it to a plausible value.
    if (year < FIRST_YEAR || year > LAST_YEAR) {
        return false;
    }
    local.year = static_cast<std::uint16_t>(year);
    local.month = static_cast<std::uint16_t>(month);
    local.day = static_cast<std::uint16_t>(day);
    local.dayOfWeek = static_cast<std::uint16_t>(weekdayOf(days));
    local.hour = static_cast<std::uint16_t>(secondOfDay / 3600);
    local.minute = static_cast<std::uint16_t>(secondOfDay / 60 % 60);
    local.second = static_cast<std::uint16_t>(secondOfDay % 60);
    local.milliseconds = 0;
    utcMinutes = offset;
    return true;
}

const char* ZuDate::format(const char* fmt)
{
    format(fmt, buffer);
    return buffer;
}

const char* ZuDate::toString()
{
    return format("%d.%m.%Y / %H:%i:%s");
}

void ZuDate::format(const char* fmt, ZuString& out) const
{
    // The text is collected apart and assigned to out at the end, so fmt may even point into out's
    // own characters.
    std::string text;
    if (fmt == nullptr) {
        fmt = "";
    }
    const int hour12 = fields.hour > 12 ? fields.hour - 12 : fields.hour;
    // The offset's hours and minutes east of UTC, printed without the sign.
    const int offsetHours = std::abs(utcMinutes / -60);
    const int offsetMinutes = std::abs(utcMinutes % 60);
    // The sign is kept apart because an offset of less than an hour has 0 hours and would lose it.
    // An offset of -330 prints as "+0530" for O and "+05:30" for P; 210 prints as "-0330".
    const char* offsetSign = utcMinutes > 0 ? "-" : "+";
    for (const char* p = fmt; *p != '\0'; ++p) {
        if (*p != '%') {
            text += *p;
            continue;
        }
        // Moves on to the code letter. A "%" at the very end must leave the loop here, or the
        // loop's own ++p would step past the terminator.
        if (*++p == '\0') {
            break;
        }
        switch (*p) {
        case 'd': appendNumber(text, fields.day, 2); break;
        case 'j': appendNumber(text, fields.day); break;
        case 'D': text += SHORT_DAYS[fields.dayOfWeek % 7]; break;
        case 'l': text += LONG_DAYS[fields.dayOfWeek % 7]; break;
        case 'w': appendNumber(text, fields.dayOfWeek); break;
        case 'z': appendNumber(text, getDayOfYear(fields.year, fields.month, fields.day)); break;
        case 'W': appendNumber(text, getWeekOfYear(fields.year, fields.month, fields.day)); break;
        case 'm': appendNumber(text, fields.month, 2); break;
        case 'n': appendNumber(text, fields.month); break;
        // Maps month 1 to index 0 and 12 to 11; the remainder keeps the index inside the table.
        case 'M': text += SHORT_MONTHS[(fields.month + 11) % 12]; break;
        case 'F': text += LONG_MONTHS[(fields.month + 11) % 12]; break;
        case 't': appendNumber(text, getMaxDaysOfMonth(fields.year, fields.month)); break;
        case 'L': text += isLeapYear(fields.year) ? '1' : '0'; break;
        case 'Y': appendNumber(text, fields.year); break;
        case 'y': appendNumber(text, fields.year % 100, 2); break;
        case 'H': appendNumber(text, fields.hour, 2); break;
        case 'G': appendNumber(text, fields.hour); break;
        case 'h': appendNumber(text, hour12, 2); break;
        case 'g': appendNumber(text, hour12); break;
        case 'a': text += fields.hour <= 12 ? "am" : "pm"; break;
        case 'A': text += fields.hour <= 12 ? "AM" : "PM"; break;
        case 'i': appendNumber(text, fields.minute, 2); break;
        case 's': appendNumber(text, fields.second, 2); break;
        case 'O':
        case 'P':
            text += offsetSign;
            appendNumber(text, offsetHours, 2);
            if (*p == 'P') {
                text += ':';
            }
            appendNumber(text, offsetMinutes, 2);
            break;
        // Seconds east of UTC, hence the changed sign: an offset of -60 minutes gives 3600.
        case 'Z': appendNumber(text, -60LL * utcMinutes); break;
        case 'e': text += daylight ? zone.getDaylightName() : zone.getName(); break;
        case 'I': text += daylight ? '1' : '0'; break;
        case '%': text += '%'; break;
        default: break;   // unknown codes produce nothing
        }
    }
    out.assign(text.data(), static_cast<ZuULong>(text.size()));
}

bool ZuDate::isLeapYear(ZuULong year)
{
    return year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
}

ZuULong ZuDate::getMaxDaysOfMonth(ZuULong year, ZuULong month)
{
    static const ZuULong DAYS[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The 0 returned here makes isCalendarDate refuse such a month, since no day from 1 up is
    // within it.
    if (month < 1 || month > 12) {
        return 0;
    }
    return month == 2 && isLeapYear(year) ? 29 : DAYS[month - 1];
}

ZuULong ZuDate::getDayOfYear(ZuULong year, ZuULong month, ZuULong day)
{
    if (month < 1 || month > 12) {
        return 0;
    }
    // The day is added unchecked; 1 March 2024 gives 1 + 31 + 29 = 61.
    ZuULong result = day;
    for (ZuULong m = 1; m < month; ++m) {
        result += getMaxDaysOfMonth(year, m);
    }
    return result;
}

ZuULong ZuDate::getWeekOfYear(ZuULong year, ZuULong month, ZuULong day)
{
    const int january1 = weekdayOf(toDayNumber(year, 1, 1));
    // Days of the first days of the year that still belong to the previous year's last week
    // count negative: Friday -2, Saturday -1 (Sunday 0 leaves the first day in the old week).
    const std::int64_t shift = january1 < 5 ? january1 : january1 - 7;
    const std::int64_t n = getDayOfYear(year, month, day);
    // These days come before the year's first Monday-based week, so they take the week of the
    // previous 31 December. 1 January 2021 was a Friday: 1 - 2 = -1, and 31 December 2020 gives
    // (366 + 3 + 5) / 7 = 53.
    if (n + shift <= 1) {
        return getWeekOfYear(year - 1, 12, 31);
    }
    ZuULong week = static_cast<ZuULong>((n + shift + 5) / 7);
    // Only a year that starts on a Thursday, or a leap year that starts on a Wednesday, has 53
    // weeks. 31 December 2019 computes to (365 + 2 + 5) / 7 = 53, but 2019 began on a Tuesday, so
    // the day belongs to week 1 of 2020.
    if (week == 53 && !(january1 == 4 || (january1 == 3 && isLeapYear(year)))) {
        week = 1;
    }
    return week;
}

ZuUInt64 ZuDate::getEasterDate(ZuULong year)
{
    if (year < FIRST_YEAR || year > LAST_YEAR) {
        throw ZuDateException("Invalid date/time", -1);
    }
    // Gauss's Easter algorithm for the Gregorian calendar.
    const std::int64_t y = year;
    const std::int64_t k = y / 100;
    const std::int64_t m = floorMod(15 - (13 + 8 * k) / 25 + k - y / 400, 30);
    const std::int64_t d = (19 * (y % 19) + m) % 30;
    const std::int64_t n = (4 + k - y / 400) % 7;
    const std::int64_t e = (2 * (y % 4) + 4 * (y % 7) + 6 * d + n) % 7;
    int month = 3;
    // d + e counts the days after 22 March. For 2024, d = 4 and e = 5 give 31 March; for 2025, d =
    // 23 and e = 6 go past the end of March and give 20 April.
    std::int64_t day = 22 + d + e;
    if (d + e > 9) {
        month = 4;
        day = d + e - 9;
        // The two exceptions of Gauss's rule, each moving Easter a week earlier so that it never
        // falls after 25 April.
        if (day == 26) {
            day = 19;
        } else if (day == 25 && d == 28 && y % 19 > 10) {
            day = 18;
        }
    }
    ZuDate date(static_cast<int>(y), month, static_cast<int>(day), 0, 0, 0, TIME_ZONE_DEFAULT);
    return date.getTime();
}

std::int64_t ZuDate::toDayNumber(std::int64_t year, int month, int day)
{
    // Days from civil (H. Hinnant): years begin on 1 March so that 29 February comes last.
    const std::int64_t m = month;
    const std::int64_t y = year - (m <= 2 ? 1 : 0);
    const std::int64_t era = floorDiv(y, 400);
    const std::int64_t yearOfEra = y - era * 400;
    // (153 * i + 2) / 5 is the number of days before month i counted from March: 0, 31, 61 and so
    // on. January and February are months 10 and 11 of the year before.
    const std::int64_t dayOfYear = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 146097 is the number of days in 400 years, and 719468 moves day 0 from 1 March of year 0 to
    // 1 January 1970.
    return era * 146097 + dayOfEra - 719468;
}

void ZuDate::fromDayNumber(std::int64_t dayNumber, std::int64_t& year, int& month, int& day)
{
    const std::int64_t z = dayNumber + 719468;
    const std::int64_t era = floorDiv(z, 146097);
    const std::int64_t dayOfEra = z - era * 146097;
    // The corrections take out the leap days before dividing by 365. On the last day of an era,
    // 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; without the last one it would be year
    // 400.
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    // Inverse of the month formula in toDayNumber: day 306 gives index 10, that is January, and
    // day 1. January and February then add 1 to the year, which was counted from March.
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
}

int ZuDate::weekdayOf(std::int64_t dayNumber)
{
    return static_cast<int>(floorMod(dayNumber + 4, 7));   // 1 January 1970 was a Thursday
}
