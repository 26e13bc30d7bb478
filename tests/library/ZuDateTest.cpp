// Dates: calendar fields, Unix seconds, parsing, the "%" format codes and the static calendar
// helpers, checked against date(1), the C++ calendar and an independent Easter algorithm.

#include "ZuDate.h"
#include "ZuException.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"
#include "ZuTimeZone.h"

#include "common/TestProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono;

// Biases count the minutes added to local time to reach UTC, so zones east of Greenwich are
// negative: the -60 in the zone below reads as +0100, and its second -60, added in summer, makes
// +0200.
const ZuTimeZone GMT("GMT", 0);
// The "W. Europe" zone: daylight time from the last Sunday of March at 02:00 to the last
// Sunday of October at 03:00.
const ZuTimeZone WEST_EUROPE("W. Europe Standard Time", "W. Europe Daylight Time", -60,
                             ZuTimeZone::Date(10, 0, 5, 3, 0), 0, ZuTimeZone::Date(3, 0, 5, 2, 0),
                             -60);

// The last second the calendar holds: 31 December 30827, 23:59:59 UTC.
const std::int64_t LAST_SECOND =
    sys_seconds{sys_days{year{30828} / 1 / 1}}.time_since_epoch().count() - 1;

// Builds a date for an instant and shows it in the given zone. The zone has to be set before the
// time, because setting a zone leaves the computed fields alone until the next setTime. Negative
// seconds would wrap to huge unsigned values in the cast, so callers pass zero or more.
ZuDate dateIn(const ZuTimeZone& zone, std::int64_t unixSeconds)
{
    ZuDate date(0);
    date.setDefaultTimeZone(zone);
    date.setTime(static_cast<ZuUInt64>(unixSeconds));
    return date;
}

// Turns UTC fields into Unix seconds with the C++ calendar alone, so expected values do not depend
// on the class under test. For example, 15 January 2023 12:00:00 gives 1673784000.
std::int64_t unixSeconds(int y, unsigned m, unsigned d, int hour, int minute, int second)
{
    return (sys_seconds{sys_days{year{y} / month{m} / day{d}}} + hours{hour} + minutes{minute} +
            seconds{second})
        .time_since_epoch()
        .count();
}

// ISO 8601 week: the week of the year that holds the Thursday of the date's week.
unsigned isoWeek(sys_days date)
{
    // The ISO encoding runs from Monday 1 to Sunday 7, so 4 minus it is the distance to that
    // week's Thursday. Friday 1 January 2021 has encoding 5 and moves back one day to 31 December
    // 2020.
    const sys_days thursday = date + days{4 - static_cast<int>(weekday{date}.iso_encoding())};
    // The year is taken from the Thursday, not from the date itself, since days around New Year
    // can belong to a week of the neighbouring year.
    const sys_days january1{year_month_day{thursday}.year() / 1 / 1};
    // Continuing with 1 January 2021: its Thursday lies 365 days after 1 January 2020, 365 / 7 is
    // 52, and adding one gives week 53.
    return static_cast<unsigned>((thursday - january1).count() / 7 + 1);
}

// Easter Sunday by the anonymous Gregorian algorithm (Meeus/Jones/Butcher).
year_month_day easterSunday(int y)
{
    // For 2025 these lines give a = 11, b = 20, c = 25, d = 5, e = 0, f = 1, g = 6, h = 23, i = 6,
    // k = 1, l = 6 and m = 0. The integer divisions must truncate, so the operands stay whole
    // numbers.
    const int a = y % 19, b = y / 100, c = y % 100, d = b / 4, e = b % 4;
    const int f = (b + 8) / 25, g = (b - f + 1) / 3, h = (19 * a + b - d - g + 15) % 30;
    const int i = c / 4, k = c % 4, l = (32 + 2 * e + 2 * i - h - k) % 7;
    const int m = (a + 11 * h + 22 * l) / 451;
    // With h = 23, l = 6 and m = 0 the sum is 143: 143 / 31 is month 4, and the remainder 19 plus
    // one is day 20, hence 20 April 2025.
    const int monthNumber = (h + l - 7 * m + 114) / 31;
    const int dayNumber = (h + l - 7 * m + 114) % 31 + 1;
    return year{y} / month{static_cast<unsigned>(monthNumber)} / day{static_cast<unsigned>(dayNumber)};
}

// Runs the action and requires a ZuDateException with exactly this message and the id -1. An
// exception of another type is not caught here and ends the calling test as a failure.
void expectDateException(const std::function<void()>& action, const char* message)
{
    try {
        action();
        // Reached only when the action returns normally. ADD_FAILURE records the failure without
        // leaving the function, so the caller can go on with its next check.
        ADD_FAILURE() << "no exception, expected " << message;
    } catch (const ZuDateException& e) {
        EXPECT_STREQ(e.getMessage(), message);
        EXPECT_EQ(e.getId(), -1);
    }
}

TEST(ZuDateTest, EpochInAZoneWithoutOffset)
{
    ZuDate date = dateIn(GMT, 0);
    EXPECT_EQ(date.getYear(), 1970);
    EXPECT_EQ(date.getMonth(), 1);
    EXPECT_EQ(date.getDay(), 1);
    EXPECT_EQ(date.getWeekday(), 4);
    // With no negative parts, a sum of zero proves that hour, minute and second are all zero.
    EXPECT_EQ(date.getHour() + date.getMinute() + date.getSecond(), 0);
    EXPECT_EQ(date.getTime(), 0u);
    EXPECT_STREQ(date.format("%D, %d %M %Y %H:%i:%s GMT"), "Thu, 01 Jan 1970 00:00:00 GMT");
}

// Compares both text forms with the output of an independent program. The C locale gives English
// day and month names, and -u keeps the machine's own zone out of the result.
TEST(ZuDateTest, HttpAndAsciiDatesMatchTheDateCommand)
{
    // The instants sit at edges: the first and last second of 29 February 2000, both sides of the
    // signed 32-bit limit, the start of 2100, the end of 28 February 2100 (not a leap year), the
    // end of 9999 and the calendar's last second.
    const std::int64_t cases[] = {0,          951782400,  951868799,   1699377659,  2147483647,
                                  2147483648, 4102444800, 4107542399,  253402300799,
                                  LAST_SECOND};
    for (std::int64_t seconds : cases) {
        std::string at = "@";
        at += std::to_string(seconds);
        std::optional<std::string> expected = testsupport::runProgram(
            {"env", "LC_ALL=C", "date", "-u", "-d", at,
             "+%a, %d %b %Y %H:%M:%S GMT%n%a %b %d %H:%M:%S %Y"});
        // A fatal check, because the optional is dereferenced below and must hold a value.
        ASSERT_TRUE(expected) << "date(1) did not run";
        ZuDate date = dateIn(GMT, seconds);
        std::string actual = date.format("%D, %d %M %Y %H:%i:%s GMT");
        actual += '\n';
        actual += date.format(ZuDate::TIME_FORMAT_ASCII);
        // date(1) ends its output with a newline, which the formatted text lacks, so one is added
        // before comparing.
        EXPECT_EQ(actual + '\n', *expected) << seconds;
    }
}

// Walks from 1970 to the last second in about 108,600 steps, checks the fields against
// std::chrono, and parses them back to the same second. The checks are fatal, so one broken rule
// stops the loop instead of reporting thousands of failures.
TEST(ZuDateTest, CalendarFieldsMatchTheCalendarAcrossTheWholeRange)
{
    // 97 days plus 1 hour, 0 minutes and 7 seconds: the odd remainder makes the time of day drift
    // along with the date, so the samples do not all fall at midnight.
    const std::int64_t step = 97 * 86400 + 3607;
    ZuDate date(0);
    date.setDefaultTimeZone(GMT);
    ZuDate parsed(0);
    for (std::int64_t t = 0; t <= LAST_SECOND; t += step) {
        date.setTime(static_cast<ZuUInt64>(t));
        const sys_seconds instant{seconds{t}};
        const sys_days day = floor<days>(instant);
        const year_month_day ymd{day};
        const hh_mm_ss<seconds> time{instant - day};
        // The difference to 1 January is zero on that day, while %z counts from one, hence the
        // added 1.
        const unsigned dayOfYear =
            static_cast<unsigned>((day - sys_days{ymd.year() / 1 / 1}).count() + 1);
        ASSERT_EQ(date.getYear(), static_cast<int>(ymd.year())) << t;
        ASSERT_EQ(date.getMonth(), static_cast<int>(static_cast<unsigned>(ymd.month()))) << t;
        ASSERT_EQ(date.getDay(), static_cast<int>(static_cast<unsigned>(ymd.day()))) << t;
        // c_encoding numbers Sunday as 0 and Saturday as 6, the same numbering getWeekday uses;
        // the ISO encoding would differ on Sundays.
        ASSERT_EQ(date.getWeekday(), static_cast<int>(weekday{day}.c_encoding())) << t;
        ASSERT_EQ(date.getHour(), time.hours().count()) << t;
        ASSERT_EQ(date.getMinute(), time.minutes().count()) << t;
        ASSERT_EQ(date.getSecond(), time.seconds().count()) << t;
        ASSERT_EQ(std::string(date.format("%z %W")),
                  std::to_string(dayOfYear) + ' ' + std::to_string(isoWeek(day)))
            << t;
        ASSERT_EQ(date.getTime(), static_cast<ZuUInt64>(t));
        // GMT is passed explicitly because this second date still carries the zone it was created
        // with, which depends on the machine.
        parsed.parse(date.getYear(), date.getMonth(), date.getDay(), date.getHour(),
                     date.getMinute(), date.getSecond(), GMT);
        ASSERT_EQ(parsed.getTime(), static_cast<ZuUInt64>(t));
    }
}

// The upper bound is inclusive: the last second is accepted and the next one is refused. A refused
// call must leave both the stored time and the fields as they were, which the repeated checks
// after the two failures confirm.
TEST(ZuDateTest, SetTimeRefusesValuesBeyondTheCalendar)
{
    ZuDate date = dateIn(GMT, LAST_SECOND);
    EXPECT_STREQ(date.format("%Y-%m-%d %H:%i:%s"), "30827-12-31 23:59:59");
    expectDateException([&] { date.setTime(static_cast<ZuUInt64>(LAST_SECOND) + 1); },
                        "Invalid time value");
    expectDateException([&] { date.setTime(std::numeric_limits<ZuUInt64>::max()); },
                        "Invalid time value");
    EXPECT_EQ(date.getTime(), static_cast<ZuUInt64>(LAST_SECOND));
    EXPECT_STREQ(date.format("%Y-%m-%d %H:%i:%s"), "30827-12-31 23:59:59");
    // East of UTC the last second's local time already lies in the year 30828.
    date.setDefaultTimeZone(WEST_EUROPE);
    // At +01:00 the local time would be 00:59:59 on 1 January 30828. Setting the zone raises
    // nothing by itself; the refusal comes when setTime computes the fields.
    expectDateException([&] { date.setTime(static_cast<ZuUInt64>(LAST_SECOND)); },
                        "Invalid time value");
}

TEST(ZuDateTest, ParseRefusesValuesOutsideTheCalendar)
{
    struct Case { int year, month, day, hour, minute, second; };
    // Besides impossible days, months and times, the table holds the neighbours of the valid
    // years, 1600 and 30828. The values 65537 and 67559 would become 1 and 2023 if cut to 16 bits,
    // so they show that the range check comes before any narrowing.
    const Case cases[] = {
        {2023, 2, 30, 0, 0, 0},  {2023, 2, 29, 0, 0, 0},  {1900, 2, 29, 0, 0, 0},
        {2023, 4, 31, 0, 0, 0},  {2023, 0, 1, 0, 0, 0},   {2023, 13, 1, 0, 0, 0},
        {2023, 1, 0, 0, 0, 0},   {2023, 1, 1, 24, 0, 0},  {2023, 1, 1, 0, 60, 0},
        {2023, 1, 1, 0, 0, 60},  {2023, 1, 1, -1, 0, 0},  {1600, 12, 31, 0, 0, 0},
        {30828, 1, 1, 0, 0, 0},  {2023, 65537, 1, 0, 0, 0}, {67559, 1, 1, 0, 0, 0},
    };
    ZuDate date = dateIn(GMT, 1699377659);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << '-' << c.month << '-' << c.day << ' '
                                        << c.hour << ':' << c.minute << ':' << c.second);
        expectDateException(
            [&] { date.parse(c.year, c.month, c.day, c.hour, c.minute, c.second, GMT); },
            "Invalid date/time");
        // After each refusal the date must still hold the instant it was built with, so a failed
        // parse changes nothing.
        EXPECT_EQ(date.getTime(), 1699377659u);
        EXPECT_STREQ(date.toString(), "07.11.2023 / 17:20:59");
    }
    // The constructor that takes fields applies the same check as parse.
    expectDateException([] { ZuDate(2023, 2, 30, 0, 0, 0, GMT); }, "Invalid date/time");
    // The first local second of 1601 lies before the calendar in UTC when east of UTC.
    expectDateException([&] { date.parse(1601, 1, 1, 0, 0, 0, WEST_EUROPE); }, "Invalid date/time");
    // The same local fields are valid in GMT: this is the first accepted second. getTime returns
    // an unsigned value, so the cast is needed to see the negative count, 134774 days of 86400
    // seconds before 1970.
    date.parse(1601, 1, 1, 0, 0, 0, GMT);
    EXPECT_EQ(static_cast<std::int64_t>(date.getTime()), -11644473600);
    date.parse(2024, 2, 29, 0, 0, 0, GMT);
    EXPECT_EQ(date.getTime(), 1709164800u);
}

TEST(ZuDateTest, WesternEuropeanZone)
{
    struct Case { std::int64_t utc; const char* expected; };
    // Each expected text lists the local hour, the offset in three forms, the daylight flag and
    // the zone name. In spring the hour jumps from 01 to 03; in autumn hour 02 comes twice, and
    // only the offset, flag and name tell the two passes apart.
    const Case cases[] = {
        {unixSeconds(2023, 7, 15, 12, 0, 0), "14 +0200 +02:00 7200 1 W. Europe Daylight Time"},
        {unixSeconds(2023, 1, 15, 12, 0, 0), "13 +0100 +01:00 3600 0 W. Europe Standard Time"},
        // The clocks go forward at 01:00 UTC on 26 March 2023 and back at 01:00 UTC on 29 October.
        {unixSeconds(2023, 3, 26, 0, 59, 59), "01 +0100 +01:00 3600 0 W. Europe Standard Time"},
        {unixSeconds(2023, 3, 26, 1, 0, 0), "03 +0200 +02:00 7200 1 W. Europe Daylight Time"},
        {unixSeconds(2023, 10, 29, 0, 59, 59), "02 +0200 +02:00 7200 1 W. Europe Daylight Time"},
        {unixSeconds(2023, 10, 29, 1, 0, 0), "02 +0100 +01:00 3600 0 W. Europe Standard Time"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(dateIn(WEST_EUROPE, c.utc).format("%H %O %P %Z %I %e"), c.expected) << c.utc;
    }
    ZuDate date = dateIn(WEST_EUROPE, 0);
    // 31 October lies two days after the clocks went back, so standard time applies and 01:30
    // local is 00:30 UTC. The marker zone makes parse use the date's own zone.
    date.parse(2023, 10, 31, 1, 30, 0, ZuDate::TIME_ZONE_DEFAULT);
    EXPECT_FALSE(date.isDaylight());
    EXPECT_EQ(date.getUTCMinutes(), -60);
    EXPECT_EQ(static_cast<std::int64_t>(date.getTime()), unixSeconds(2023, 10, 31, 0, 30, 0));
}

TEST(ZuDateTest, OffsetCodes)
{
    struct Case { int bias; const char* expected; };
    // The printed sign is the reverse of the bias: -765 minutes is 12 hours and 45 minutes east,
    // or 45900 seconds. For a bias of 30 the hour part is zero, so the sign has to come from the
    // whole offset and not from the hours.
    const Case cases[] = {
        {0, "+0000 +00:00 0"},           {-60, "+0100 +01:00 3600"},
        {-330, "+0530 +05:30 19800"},    {-765, "+1245 +12:45 45900"},
        {210, "-0330 -03:30 -12600"},    {600, "-1000 -10:00 -36000"},
        {30, "-0030 -00:30 -1800"},      // less than an hour west keeps its sign
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(dateIn(ZuTimeZone("Z", c.bias), 1699377659).format("%O %P %Z"), c.expected)
            << c.bias;
    }
}

TEST(ZuDateTest, FormatCodes)
{
    struct Case { std::int64_t utc; const char* format; const char* expected; };
    const std::int64_t leapDay = unixSeconds(2024, 2, 29, 13, 5, 9);   // a Thursday
    const std::int64_t early = unixSeconds(2007, 1, 7, 9, 0, 0);       // a Sunday
    // The two main dates contrast padded and plain codes, such as 07 from %d and 7 from %j. 1
    // January 2023, a Sunday, falls in week 52 of the year before. An unknown code vanishes
    // together with its percent sign, as does a lone percent at the end, so "%%%" leaves a single
    // one.
    const Case cases[] = {
        {leapDay, "%d|%j|%D|%l|%w|%z|%W|%m|%n|%M|%F|%t|%L|%Y|%y",
         "29|29|Thu|Thursday|4|60|9|02|2|Feb|February|29|1|2024|24"},
        {leapDay, "%H|%G|%h|%g|%a|%A|%i|%s|%e|%I", "13|13|01|1|pm|PM|05|09|GMT|0"},
        {early, "%d|%j|%D|%l|%w|%z|%W|%m|%n|%M|%F|%t|%L|%Y|%y",
         "07|7|Sun|Sunday|0|7|1|01|1|Jan|January|31|0|2007|07"},
        {early, "%H|%G|%h|%g|%a|%A", "09|9|09|9|am|AM"},
        {unixSeconds(2023, 1, 1, 0, 30, 0), "%W %g %A %h %a", "52 0 AM 00 am"},
        {unixSeconds(2023, 1, 1, 12, 30, 0), "%g %A %h %a", "12 AM 12 am"},
        {unixSeconds(2023, 1, 1, 23, 59, 0), "%g %A %h %a", "11 PM 11 pm"},
        {unixSeconds(2000, 6, 30, 0, 0, 0), "%y %t %L %n", "00 30 1 6"},
        {leapDay, "100%%", "100%"},
        {leapDay, "a%qb%", "ab"},
        {leapDay, "%", ""},
        {leapDay, "%%%", "%"},
        {leapDay, "", ""},
        {leapDay, "Date: %l, %d. %F %Y, %H:%i:%s (%P) in week %W of %Y, day %z",
         "Date: Thursday, 29. February 2024, 13:05:09 (+00:00) in week 9 of 2024, day 60"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(dateIn(GMT, c.utc).format(c.format), c.expected) << c.format;
    }
}

TEST(ZuDateTest, ToStringAndAsciiFormat)
{
    // Builds the date from fields instead of seconds, and must reach the same instant the other
    // tests start from.
    ZuDate date(2023, 11, 7, 17, 20, 59, GMT);
    EXPECT_EQ(date.getTime(), 1699377659u);
    EXPECT_EQ(date.getWeekday(), 2);
    EXPECT_STREQ(date.toString(), "07.11.2023 / 17:20:59");
    EXPECT_STREQ(date.format(ZuDate::TIME_FORMAT_ASCII), "Tue Nov 07 17:20:59 2023");
}

TEST(ZuDateTest, ZonesApplyAtTheNextRecomputation)
{
    const ZuTimeZone plusTwo("PLUS2", -120);
    ZuDate date = dateIn(GMT, unixSeconds(2023, 1, 15, 12, 0, 0));
    // The new zone is only stored here. The hour stays 12 until setTime recomputes the fields from
    // the unchanged instant, and then reads 14.
    date.setDefaultTimeZone(plusTwo);
    EXPECT_EQ(date.getHour(), 12);
    date.setTime(date.getTime());
    EXPECT_EQ(date.getHour(), 14);
    EXPECT_STREQ(date.format("%e"), "PLUS2");

    // Parsed in another zone, the date shows that zone's fields and offset; its own zone stays.
    date.parse(2023, 1, 15, 10, 0, 0, GMT);
    EXPECT_EQ(date.getHour(), 10);
    EXPECT_EQ(date.getUTCMinutes(), 0);
    EXPECT_EQ(date.getTime(), static_cast<ZuUInt64>(unixSeconds(2023, 1, 15, 10, 0, 0)));
    // Setting the same instant again brings back the date's own zone, so 10:00 UTC shows as 12:00
    // at two hours east.
    date.setTime(date.getTime());
    EXPECT_EQ(date.getHour(), 12);

    // Only the marker object itself means "the date's own zone"; a copy of it is plain UTC.
    date.parse(2023, 1, 15, 10, 0, 0, ZuDate::TIME_ZONE_DEFAULT);
    EXPECT_EQ(date.getTime(), static_cast<ZuUInt64>(unixSeconds(2023, 1, 15, 8, 0, 0)));
    const ZuTimeZone emptyCopy = ZuDate::TIME_ZONE_DEFAULT;
    // The copy has the same content but another identity, so 10:00 is taken as UTC; with the
    // marker itself, the same fields meant 08:00 UTC.
    date.parse(2023, 1, 15, 10, 0, 0, emptyCopy);
    EXPECT_EQ(date.getTime(), static_cast<ZuUInt64>(unixSeconds(2023, 1, 15, 10, 0, 0)));
}

TEST(ZuDateTest, NewDatesCopyTheLocalZoneAndReadTheClock)
{
    const std::string localName = static_cast<const char*>(g_systemInfo.getLocalTimeZone().getName());
    // Two clock readings enclose the construction, so the check holds even when a second passes in
    // between.
    const std::time_t before = std::time(nullptr);
    ZuDate now;
    const std::time_t after = std::time(nullptr);
    EXPECT_GE(now.getTime(), static_cast<ZuUInt64>(before));
    EXPECT_LE(now.getTime(), static_cast<ZuUInt64>(after));
    EXPECT_EQ(localName, static_cast<const char*>(now.getDefaultTimeZone().getName()));
    EXPECT_EQ(now.getDefaultTimeZone().getBias(), g_systemInfo.getLocalTimeZone().getBias());

    // Dates before 1970 give their negative seconds.
    ZuDate old(1969, 12, 31, 23, 59, 59, GMT);
    EXPECT_EQ(static_cast<std::int64_t>(old.getTime()), -1);
}

// Shows that the local zone is read from TZ at startup. The dates are built while Berlin time is
// in force, then the environment is put back before the first check, so a failing expectation
// cannot leave the wrong zone to later tests.
TEST(ZuDateTest, LocalZoneComesFromStartup)
{
    const char* saved = std::getenv("TZ");
    // Copied into a string because the pointer from getenv may stop being valid once setenv
    // changes the variable.
    const std::optional<std::string> savedTz = saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    ZuSystem::startup("ZuDateTest");
    ZuDate summer(2024, 7, 1, 12, 0, 0);
    ZuDate easter(ZuDate::getEasterDate(2025));
    // Taken now because the result is local midnight, and so depends on the zone in force at the
    // time of the call.
    const ZuUInt64 easterSeconds = ZuDate::getEasterDate(2025);
    if (savedTz) {
        setenv("TZ", savedTz->c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    // Restoring the variable is not enough: the library needs a second startup to take up the
    // original zone again.
    ZuSystem::startup("ZuDateTest");

    // The value includes the daylight hour: -60 for the zone and -60 for summer time.
    EXPECT_EQ(summer.getUTCMinutes(), -120);
    EXPECT_TRUE(summer.isDaylight());
    EXPECT_STREQ(summer.format("%e %O"), "CEST +0200");
    EXPECT_EQ(easterSeconds, 1745100000u);   // 20 April 2025 00:00 CEST
    EXPECT_STREQ(easter.format("%Y-%m-%d %H:%i %e"), "2025-04-20 00:00 CEST");
}

TEST(ZuDateTest, StaticCalendarHelpers)
{
    struct Case { ZuULong year, month, day, maxDays, dayOfYear, week; bool leap; };
    // The rows pair leap and common years: 1 March is day 61 in 2024 and day 60 in 2023, and 1900
    // is no leap year while 2000 is. Months 0 and 13 give zero for both the month length and the
    // day of the year.
    const Case cases[] = {
        {1900, 2, 1, 28, 32, 5, false},   {2000, 2, 1, 29, 32, 5, true},
        {2024, 3, 1, 31, 61, 9, true},    {2023, 3, 1, 31, 60, 9, false},
        {2023, 4, 30, 30, 120, 17, false}, {2023, 12, 31, 31, 365, 52, false},
        {2021, 1, 1, 31, 1, 53, false},   // a Friday: the last week of 2020
        {2020, 12, 31, 31, 366, 53, true},
        {2019, 12, 30, 31, 364, 1, false}, // a Monday: the first week of 2020
        {2023, 13, 1, 0, 0, 52, false},   {2023, 0, 1, 0, 0, 52, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.year << '-' << c.month << '-' << c.day);
        EXPECT_EQ(ZuDate::isLeapYear(c.year), c.leap);
        EXPECT_EQ(ZuDate::getMaxDaysOfMonth(c.year, c.month), c.maxDays);
        EXPECT_EQ(ZuDate::getDayOfYear(c.year, c.month, c.day), c.dayOfYear);
        // The week is not asked for when the month is invalid, so the week number in the last two
        // rows is never compared.
        if (c.month >= 1 && c.month <= 12) {
            EXPECT_EQ(ZuDate::getWeekOfYear(c.year, c.month, c.day), c.week);
        }
    }
    // These 1200 years are three full 400-year Gregorian cycles. A cycle has 146097 days, a whole
    // number of weeks, so the pattern of weekdays and leap years repeats after it.
    for (sys_days d = sys_days{year{1601} / 1 / 1}; d < sys_days{year{2801} / 1 / 1}; d += days{1}) {
        const year_month_day ymd{d};
        const ZuULong y = static_cast<ZuULong>(static_cast<int>(ymd.year()));
        const ZuULong m = static_cast<unsigned>(ymd.month());
        const ZuULong day = static_cast<unsigned>(ymd.day());
        ASSERT_EQ(ZuDate::getWeekOfYear(y, m, day), isoWeek(d)) << y << '-' << m << '-' << day;
    }
}

TEST(ZuDateTest, EasterDates)
{
    struct Case { ZuULong year; unsigned month, day; };
    // 1954, 1981 and 2049 are years in which the simple form of Gauss's Easter formula lands one
    // week late and needs its correction.
    const Case cases[] = {{2025, 4, 20}, {2024, 3, 31}, {1981, 4, 19}, {1954, 4, 18}, {2049, 4, 18}};
    for (const Case& c : cases) {
        // Without a zone argument the constructor takes local midnight, as getEasterDate does, so
        // the comparison holds in whatever zone the machine runs.
        const ZuDate midnight(static_cast<int>(c.year), static_cast<int>(c.month),
                              static_cast<int>(c.day), 0, 0, 0);
        EXPECT_EQ(ZuDate::getEasterDate(c.year), midnight.getTime()) << c.year;
    }
    // Covers the calendar's whole span of years, and the calls after the loop probe the first year
    // beyond each end.
    for (int y = 1601; y <= 30827; ++y) {
        const year_month_day easter = easterSunday(y);
        const ZuDate midnight(y, static_cast<int>(static_cast<unsigned>(easter.month())),
                              static_cast<int>(static_cast<unsigned>(easter.day())), 0, 0, 0);
        ASSERT_EQ(ZuDate::getEasterDate(static_cast<ZuULong>(y)), midnight.getTime()) << y;
    }
    expectDateException([] { ZuDate::getEasterDate(1600); }, "Invalid date/time");
    expectDateException([] { ZuDate::getEasterDate(30828); }, "Invalid date/time");
}

}  // namespace
