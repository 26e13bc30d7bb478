// Time zones: transition rules, POSIX TZ rules, the machine's zone, and the conversions checked
// against Python's zoneinfo (the system's zone database) for every half hour.

#include "ZuDate.h"
#include "ZuException.h"
#include "ZuTimeZone.h"

#include "common/TestProcess.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono;

// Sets or clears TZ and TZDIR for one test and restores them afterwards.
class ZoneEnvironment {
public:
    ZoneEnvironment() : savedTz(get("TZ")), savedTzDir(get("TZDIR")) { unsetenv("TZDIR"); }
    ~ZoneEnvironment()
    {
        restore("TZ", savedTz);
        restore("TZDIR", savedTzDir);
    }
    static void set(const char* name, const char* value)
    {
        if (value == nullptr) {
            unsetenv(name);
        } else {
            setenv(name, value, 1);
        }
    }

private:
    static std::optional<std::string> get(const char* name)
    {
        const char* value = std::getenv(name);
        return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
    }
    static void restore(const char* name, const std::optional<std::string>& value)
    {
        set(name, value ? value->c_str() : nullptr);
    }
    std::optional<std::string> savedTz;
    std::optional<std::string> savedTzDir;
};

ZuTimeZone zoneFromTz(const char* tz)
{
    ZoneEnvironment::set("TZ", tz);
    return ZuTimeZone::systemZone();
}

std::string describe(const ZuTimeZone::Date& d)
{
    std::ostringstream out;
    out << d.month << '.' << d.dayOfWeek << '.' << d.week << ' ' << d.hour << ':' << d.minute;
    return out.str();
}

// Every field of a zone in one comparable text.
std::string describe(const ZuTimeZone& zone)
{
    std::ostringstream out;
    out << '[' << static_cast<const char*>(zone.getName()) << '|'
        << static_cast<const char*>(zone.getDaylightName()) << "] bias " << zone.getBias()
        << " std " << describe(zone.getStandardDate()) << " +" << zone.getStandardBias() << " dst "
        << describe(zone.getDaylightDate()) << " +" << zone.getDaylightBias()
        << (zone.isDaylightZone() ? " daylight" : " fixed");
    return out.str();
}

TEST(ZuTimeZoneTest, RuleDayMatchesTheCalendar)
{
    struct Case { ZuULong year, month, dayOfWeek, week; int day; };
    const Case cases[] = {
        {2023, 10, 0, 5, 29},   // last Sunday of October
        {2023, 10, 1, 1, 2},    // first Monday
        {2023, 4, 0, 4, 23},    // a fourth Sunday that is not the last
        {2023, 4, 0, 5, 30},
        {2024, 2, 4, 5, 29},    // the last Thursday is 29 February
        {2023, 2, 3, 5, 22},
        {2023, 10, 7, 1, 0},    // no such weekday
        {2023, 10, 0, 0, 0},    // no such week
        {2023, 10, 0, 6, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZuTimeZone::getCurrentTimeZoneDay(c.year, c.month, c.dayOfWeek, c.week), c.day)
            << c.year << '-' << c.month << " weekday " << c.dayOfWeek << " week " << c.week;
    }
    // Every rule of a century against the C++ calendar's indexed and last weekdays.
    for (int y = 2000; y <= 2100; ++y) {
        for (unsigned m = 1; m <= 12; ++m) {
            for (unsigned wd = 0; wd <= 6; ++wd) {
                for (unsigned week = 1; week <= 5; ++week) {
                    year_month_day expected =
                        week == 5 ? year_month_day{sys_days{year{y} / month{m} / weekday{wd}[last]}}
                                  : year_month_day{sys_days{year{y} / month{m} / weekday{wd}[week]}};
                    ASSERT_EQ(ZuTimeZone::getCurrentTimeZoneDay(y, m, wd, week),
                              static_cast<int>(static_cast<unsigned>(expected.day())))
                        << y << '-' << m << " weekday " << wd << " week " << week;
                }
            }
        }
    }
}

TEST(ZuTimeZoneTest, RuleDayRejectsDatesOutsideTheCalendar)
{
    struct Case { ZuULong year, month; };
    const Case cases[] = {{1600, 1}, {30828, 1}, {2023, 0}, {2023, 13}};
    for (const Case& c : cases) {
        try {
            ZuTimeZone::getCurrentTimeZoneDay(c.year, c.month, 0, 1);
            ADD_FAILURE() << c.year << '-' << c.month << " did not throw";
        } catch (const ZuDateException& e) {
            EXPECT_STREQ(e.getMessage(), "Invalid date/time");
            EXPECT_EQ(e.getId(), -1);
        }
    }
}

TEST(ZuTimeZoneTest, ZoneWithoutRulesKeepsItsStandardOffset)
{
    const ZuTimeZone gmt("GMT", 0);
    const ZuTimeZone noRules("A", "B", -60, ZuTimeZone::Date(), -5, ZuTimeZone::Date(3, 0, 5, 2, 0),
                             -60);
    EXPECT_FALSE(gmt.isDaylightZone());
    EXPECT_FALSE(noRules.isDaylightZone());
    for (int month = 1; month <= 12; ++month) {
        bool daylight = true;
        EXPECT_EQ(noRules.calcBias(2023, month, 15, 12, 0, daylight), -65);
        EXPECT_FALSE(daylight);
        EXPECT_EQ(gmt.calcBias(2023, month, 15, 12, 0, daylight), 0);
        EXPECT_FALSE(daylight);
    }
}

TEST(ZuTimeZoneTest, PosixRulesMapOntoTheZoneModel)
{
    struct Case { const char* rule; int referenceYear; const char* expected; };
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", 0,
         "[CET|CEST] bias -60 std 10.0.5 3:0 +0 dst 3.0.5 2:0 +-60 daylight"},
        {"EST5EDT,M3.2.0,M11.1.0", 0,
         "[EST|EDT] bias 300 std 11.0.1 2:0 +0 dst 3.0.2 2:0 +-60 daylight"},
        // The United States rules when a daylight name comes without rules.
        {"EST5EDT", 0, "[EST|EDT] bias 300 std 11.0.1 2:0 +0 dst 3.0.2 2:0 +-60 daylight"},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", 0,
         "[AEST|AEDT] bias -600 std 4.0.1 3:0 +0 dst 10.0.1 2:0 +-60 daylight"},
        {"NZST-12NZDT-13,M9.5.0,M4.1.0/3", 0,
         "[NZST|NZDT] bias -720 std 4.0.1 3:0 +0 dst 9.0.5 2:0 +-60 daylight"},
        {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 0,
         "[+1030|+11] bias -630 std 4.0.1 2:0 +0 dst 10.0.1 2:0 +-30 daylight"},
        // Daylight time in winter, one hour behind standard time.
        {"IST-1GMT0,M10.5.0,M3.5.0/1", 0,
         "[IST|GMT] bias -60 std 3.0.5 1:0 +0 dst 10.0.5 2:0 +60 daylight"},
        // Transition times outside 0-23 hours are kept as they are.
        {"IST-2IDT,M3.4.4/26,M10.5.0", 0,
         "[IST|IDT] bias -120 std 10.0.5 2:0 +0 dst 3.4.4 26:0 +-60 daylight"},
        {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 0,
         "[-02|-01] bias 120 std 10.0.5 0:0 +0 dst 3.0.5 -1:0 +-60 daylight"},
        {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", 0,
         "[+1245|+1345] bias -765 std 4.0.1 3:45 +0 dst 9.0.5 2:45 +-60 daylight"},
        {"NST3:30NDT,M3.2.0,M11.1.0/-1:30", 0,
         "[NST|NDT] bias 210 std 11.0.1 -1:-30 +0 dst 3.0.2 2:0 +-60 daylight"},
        {"<+0330>-3:30", 0, "[+0330|] bias -210 std 0.0.0 0:0 +0 dst 0.0.0 0:0 +0 fixed"},
        {"UTC0", 0, "[UTC|] bias 0 std 0.0.0 0:0 +0 dst 0.0.0 0:0 +0 fixed"},
        {"HST+10", 0, "[HST|] bias 600 std 0.0.0 0:0 +0 dst 0.0.0 0:0 +0 fixed"},
        // Day-of-year rules become the weekday rule that hits the same day in the reference
        // year: J60 is 1 March (a Wednesday in 2023, a Friday in 2024), J300 is 27 October.
        {"XST3XDT,J60,J300/1", 2023,
         "[XST|XDT] bias 180 std 10.5.4 1:0 +0 dst 3.3.1 2:0 +-60 daylight"},
        {"XST3XDT,J60,J300/1", 2024,
         "[XST|XDT] bias 180 std 10.0.4 1:0 +0 dst 3.5.1 2:0 +-60 daylight"},
        // Zero-based days count 29 February: day 59 of 2024 is Thursday 29 February.
        {"XST3XDT,59,365", 2024,
         "[XST|XDT] bias 180 std 12.2.5 2:0 +0 dst 2.4.5 2:0 +-60 daylight"},
    };
    for (const Case& c : cases) {
        ZuTimeZone zone;
        ASSERT_TRUE(ZuTimeZone::parsePosixRule(c.rule, zone, c.referenceYear)) << c.rule;
        EXPECT_EQ(describe(zone), c.expected) << c.rule;
    }
}

TEST(ZuTimeZoneTest, MalformedPosixRulesAreRefused)
{
    const char* const rules[] = {
        "", "CET", "CE-1", "CET-", "CET-25", "CET-1:60", "<AB>-1", "<A B>-1", "<ABC-1",
        "CET-1CEST,M3.5.0", "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.6.0,M10.5.0",
        "CET-1CEST,M3.5.7,M10.5.0", "CET-1CEST,M3.5.0,M10.5.0/168", "CET-1CEST,M3.5.0,M10.5.0x",
        "CET-1CEST,J0,J100", "CET-1CEST,J366,J100", "CET-1CEST,366,100", "CET-1CEST-",
        "CET-1CEST;M3.5.0,M10.5.0", "Europe/Berlin", "CET-1 ",
    };
    const ZuTimeZone before("KEEP", 42);
    for (const char* rule : rules) {
        ZuTimeZone zone = before;
        EXPECT_FALSE(ZuTimeZone::parsePosixRule(rule, zone)) << '"' << rule << '"';
        EXPECT_EQ(describe(zone), describe(before)) << '"' << rule << '"';
    }
    ZuTimeZone zone;
    EXPECT_FALSE(ZuTimeZone::parsePosixRule(nullptr, zone));
}

TEST(ZuTimeZoneTest, SystemZoneFromTzVariable)
{
    ZoneEnvironment environment;
    ZuTimeZone berlin;
    ASSERT_TRUE(ZuTimeZone::parsePosixRule("CET-1CEST,M3.5.0,M10.5.0/3", berlin));
    const std::string expected = describe(berlin);
    const std::string utc = describe(ZuTimeZone());
    struct Case { const char* tz; std::string expected; };
    const Case cases[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", expected},
        {"Europe/Berlin", expected},
        {":Europe/Berlin", expected},
        {"/usr/share/zoneinfo/Europe/Berlin", expected},
        {"", utc},
        {":", utc},
        {"No/Such_Zone", utc},
        {"garbage,,", utc},
        // With a colon the text names a file only.
        {":CET-1CEST,M3.5.0,M10.5.0/3", utc},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(zoneFromTz(c.tz)), c.expected) << "TZ=\"" << c.tz << '"';
    }
}

TEST(ZuTimeZoneTest, SystemZoneWithoutTzReadsEtcLocaltime)
{
    ZoneEnvironment environment;
    const std::string fromFile = describe(zoneFromTz(":/etc/localtime"));
    EXPECT_EQ(describe(zoneFromTz(nullptr)), fromFile);
}

// A minimal TZif file: a header and data block per version (with transition times that contain
// newline bytes), then the footer line when there is one.
std::string tzifFile(char version, const std::optional<std::string>& footer)
{
    auto header = [version](std::string& out) {
        out += "TZif";
        out += version;
        out.append(15, '\0');
        const unsigned char counts[6] = {0, 0, 0, 2, 1, 4};   // isut isstd leap time type char
        for (unsigned char count : counts) {
            out.append(3, '\0');
            out += static_cast<char>(count);
        }
    };
    std::string data;
    header(data);
    data.append(8, '\n');                 // two 32-bit transition times
    data.append(2, '\0');                 // their types
    data.append("\0\0\0\0\0\0UTC\0", 10); // one type record, then the abbreviations
    if (version >= '2') {
        header(data);
        data.append(16, '\n');
        data.append(2, '\0');
        data.append("\0\0\0\0\0\0UTC\0", 10);
        if (footer) {
            data += '\n' + *footer + '\n';
        }
    }
    return data;
}

TEST(ZuTimeZoneTest, SystemZoneReadsTheFooterOfZoneFiles)
{
    ZoneEnvironment environment;
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("zutimezone-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto write = [&dir](const char* name, const std::string& data) {
        std::ofstream(dir / name, std::ios::binary) << data;
    };
    write("Custom", tzifFile('3', "<+05>-5"));
    write("Rules", tzifFile('2', "CET-1CEST,M3.5.0,M10.5.0/3"));
    write("NoRule", tzifFile('2', ""));
    write("VersionOne", tzifFile('\0', std::nullopt));
    write("BadFooter", tzifFile('2', "CET-1CEST,M3"));
    const std::string full = tzifFile('2', "EST5");
    write("Truncated", full.substr(0, full.size() - 3));
    write("NoMagic", "XXXX" + full.substr(4));

    ZuTimeZone berlin;
    ASSERT_TRUE(ZuTimeZone::parsePosixRule("CET-1CEST,M3.5.0,M10.5.0/3", berlin));
    const std::string utc = describe(ZuTimeZone());
    ZoneEnvironment::set("TZDIR", dir.c_str());
    struct Case { const char* tz; std::string expected; };
    const Case cases[] = {
        {"Custom", describe(ZuTimeZone("+05", -300))},
        {":Rules", describe(berlin)},
        {"NoRule", utc},
        {"VersionOne", utc},
        {"BadFooter", utc},
        {"Truncated", utc},
        {"NoMagic", utc},
        {"Missing", utc},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(describe(zoneFromTz(c.tz)), c.expected) << c.tz;
    }
    std::filesystem::remove_all(dir);
}

// ---- Conversions against the system's zone database ------------------------------------

// Prints, for each zone named after the years first and last and for every half hour of those
// years, the UTC offset (minutes east) and the daylight flag that zoneinfo gives: a line
// "z name", then run-length coded lines "u count offset dst" for UTC instants shown as local
// time and "l count offset dst" for local wall-clock times taken with fold=0 (a skipped time
// uses the offset before the change, a repeated one its first occurrence). Zones are computed
// in parallel.
const char* const ZONEINFO_SCRIPT = R"(
import sys
from concurrent.futures import ProcessPoolExecutor
from datetime import datetime, timedelta, timezone
from itertools import groupby
from zoneinfo import ZoneInfo
first, last = int(sys.argv[1]), int(sys.argv[2])
zero, step = timedelta(0), timedelta(minutes=30)
def key(offset, dst):
    return (int(offset.total_seconds()) // 60, int(dst != zero))
def runs(tag, keys):
    return ['%s %d %d %d' % (tag, sum(1 for _ in run), *k) for k, run in groupby(keys)]
def utc_steps(zone):
    start = int(datetime(first, 1, 1, tzinfo=timezone.utc).timestamp())
    end = int(datetime(last + 1, 1, 1, tzinfo=timezone.utc).timestamp())
    for ts in range(start, end, 1800):
        d = datetime.fromtimestamp(ts, zone)
        yield key(d.utcoffset(), d.dst())
def local_steps(zone):
    # An aware datetime plus a timedelta keeps stepping the clock reading, with fold=0.
    t, stop = datetime(first, 1, 1, tzinfo=zone), datetime(last + 1, 1, 1, tzinfo=zone)
    while t < stop:
        yield key(zone.utcoffset(t), zone.dst(t))
        t += step
def table(name):
    zone = ZoneInfo(name)
    return ['z ' + name] + runs('u', utc_steps(zone)) + runs('l', local_steps(zone))
if __name__ == '__main__':
    with ProcessPoolExecutor() as pool:
        for lines in pool.map(table, sys.argv[3:]):
            print('\n'.join(lines))
)";

struct OffsetRun {
    long count;
    int offsetEast;
    bool daylight;
};

struct ZoneinfoOracle {
    std::vector<OffsetRun> utcToLocal;
    std::vector<OffsetRun> localToUtc;
};

// The oracle for each zone, by name; empty when python3 or zoneinfo is missing.
std::map<std::string, ZoneinfoOracle> askZoneinfo(const std::vector<std::string>& zones, int first,
                                                  int last)
{
    std::vector<std::string> args = {"python3", "-c", ZONEINFO_SCRIPT, std::to_string(first),
                                     std::to_string(last)};
    args.insert(args.end(), zones.begin(), zones.end());
    std::map<std::string, ZoneinfoOracle> oracles;
    std::optional<std::string> output = testsupport::runProgram(args);
    if (!output) {
        return oracles;
    }
    std::istringstream lines(*output);
    std::string tag;
    ZoneinfoOracle* oracle = nullptr;
    while (lines >> tag) {
        if (tag == "z") {
            std::string name;
            lines >> name;
            oracle = &oracles[name];
            continue;
        }
        OffsetRun run{};
        int daylight = 0;
        lines >> run.count >> run.offsetEast >> daylight;
        run.daylight = daylight != 0;
        if (oracle != nullptr) {
            (tag == "u" ? oracle->utcToLocal : oracle->localToUtc).push_back(run);
        }
    }
    return oracles;
}

// Calendar fields (year, month, day, weekday, hour, minute, second) of a time.
using Civil = std::array<int, 7>;

// The C library's UTC calendar (gmtime_r never looks at TZ).
Civil civilOf(sys_seconds t)
{
    const std::time_t seconds = static_cast<std::time_t>(t.time_since_epoch().count());
    std::tm fields{};
    gmtime_r(&seconds, &fields);
    return {fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday, fields.tm_wday,
            fields.tm_hour,        fields.tm_min,     fields.tm_sec};
}

Civil civilOf(const ZuDate& date)
{
    return {date.getYear(), date.getMonth(), date.getDay(), date.getWeekday(),
            date.getHour(), date.getMinute(), date.getSecond()};
}

std::string text(const Civil& c)
{
    std::ostringstream out;
    out << c[0] << '-' << c[1] << '-' << c[2] << " w" << c[3] << ' ' << c[4] << ':' << c[5] << ':'
        << c[6];
    return out.str();
}

// Compares both conversions of the zone that TZ=name gives with zoneinfo for every half hour of
// the years first to last; reports the first few mismatches and their count.
void expectZoneMatchesZoneinfo(const std::string& name, const ZoneinfoOracle& oracle, int first,
                               int last)
{
    SCOPED_TRACE(name);
    ZuTimeZone zone;
    {
        ZoneEnvironment environment;
        zone = zoneFromTz(name.c_str());
    }
    ASSERT_TRUE(zone.isDaylightZone());
    const long steps = (sys_days{year{last + 1} / 1 / 1} - sys_days{year{first} / 1 / 1}) / minutes{30};
    ZuDate date(0);
    date.setDefaultTimeZone(zone);
    long mismatches = 0;
    auto report = [&mismatches](const std::string& what) {
        if (++mismatches <= 5) {
            ADD_FAILURE() << what;
        }
    };

    sys_seconds t{sys_days{year{first} / 1 / 1}};
    long checked = 0;
    for (const OffsetRun& run : oracle.utcToLocal) {
        for (long i = 0; i < run.count; ++i, ++checked, t += minutes{30}) {
            date.setTime(static_cast<ZuUInt64>(t.time_since_epoch().count()));
            const Civil expected = civilOf(t + minutes{run.offsetEast});
            if (date.getUTCMinutes() != -run.offsetEast || date.isDaylight() != run.daylight ||
                civilOf(date) != expected) {
                report("UTC " + text(civilOf(t)) + ": got " + text(civilOf(date)) + " offset " +
                       std::to_string(date.getUTCMinutes()) + ", zoneinfo " + text(expected) +
                       " offset " + std::to_string(-run.offsetEast));
            }
        }
    }
    EXPECT_EQ(checked, steps);

    sys_seconds wall{sys_days{year{first} / 1 / 1}};
    checked = 0;
    for (const OffsetRun& run : oracle.localToUtc) {
        for (long i = 0; i < run.count; ++i, ++checked, wall += minutes{30}) {
            const Civil local = civilOf(wall);
            date.parse(local[0], local[1], local[2], local[4], local[5], 0, zone);
            const sys_seconds expected = wall - minutes{run.offsetEast};
            if (static_cast<std::int64_t>(date.getTime()) != expected.time_since_epoch().count() ||
                date.getUTCMinutes() != -run.offsetEast || date.isDaylight() != run.daylight) {
                report("local " + text(local) + ": got UTC " +
                       text(civilOf(sys_seconds{seconds{static_cast<std::int64_t>(date.getTime())}})) +
                       " offset " + std::to_string(date.getUTCMinutes()) + ", zoneinfo " +
                       text(civilOf(expected)) + " offset " + std::to_string(-run.offsetEast));
            }
        }
    }
    EXPECT_EQ(checked, steps);
    EXPECT_EQ(mismatches, 0);
}

void expectZonesMatchZoneinfo(const std::vector<std::string>& zones, int first, int last)
{
    const std::map<std::string, ZoneinfoOracle> oracles = askZoneinfo(zones, first, last);
    ASSERT_EQ(oracles.size(), zones.size()) << "python3 with zoneinfo is needed as the oracle";
    for (const auto& [name, oracle] : oracles) {
        expectZoneMatchesZoneinfo(name, oracle, first, last);
    }
}

TEST(ZuTimeZoneTest, ConversionsMatchZoneinfoEveryHalfHour)
{
    // Sydney's summer time spans the turn of the year.
    expectZonesMatchZoneinfo({"Europe/Berlin", "America/New_York", "Australia/Sydney"}, 2010, 2037);
}

TEST(ZuTimeZoneTest, UnusualRulesMatchZoneinfo)
{
    expectZonesMatchZoneinfo({"Asia/Jerusalem",       // Thursday at 26:00
                              "America/Nuuk",         // at -1:00
                              "America/Santiago",     // Saturday at 24:00, southern
                              "Europe/Dublin",        // winter is the daylight time
                              "Australia/Lord_Howe",  // a half-hour shift
                              "Pacific/Chatham"},     // at 2:45 and 3:45
                             2027, 2037);
}

}  // namespace
