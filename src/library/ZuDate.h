#pragma once
// ZuDate: a point in time, held as a UTC instant and as the calendar fields of local time in the
// date's own time zone (a copy of the machine's zone unless another is set). It converts from and
// to Unix seconds and formats itself with one-letter codes after "%".
//
// A date is used by one thread at a time: format() and toString() write the date's own buffer.

#include "ZuString.h"
#include "ZuTimeZone.h"
#include "ZuTypes.h"

#include <cstdint>

class ZuDate {
public:
    // The marker zone: passed to parse() or the field constructor it means "the date's own zone".
    // It is an empty zone (bias 0, no names, no daylight time) owned by the library.
    static const ZuTimeZone& TIME_ZONE_DEFAULT;
    // The library's ASCII time format, for example "Tue Nov 07 17:20:59 2023".
    static constexpr const char* TIME_FORMAT_ASCII = "%D %M %d %H:%i:%s %Y";

    // The current time in a copy of the machine's local zone.
    ZuDate();
    // setTime(unixSeconds) in a copy of the local zone; throws as setTime does.
    explicit ZuDate(ZuUInt64 unixSeconds);
    // parse(...) of these values in a copy of the local zone; throws as parse does.
    ZuDate(int year, int month, int day, int hour, int minute, int second,
           const ZuTimeZone& zone = TIME_ZONE_DEFAULT);
    ZuDate(const ZuDate& other) = default;
    ZuDate& operator=(const ZuDate& other) = default;
    virtual ~ZuDate();

    // Sets the date to the current time (the system's UTC clock) and recomputes the local fields.
    void loadTime();
    // Sets the UTC instant and recomputes the local fields in the date's zone. A value whose local
    // time lies beyond the calendar (after the year 30827) throws ZuDateException "Invalid time value" (id -1) and
    // leaves the date unchanged.
    void setTime(ZuUInt64 unixSeconds);
    // The Unix seconds of the UTC instant, fractions dropped. A date before 1970 gives the
    // negative count (rounded down) in two's complement.
    ZuUInt64 getTime() const;
    // Takes the values as local wall-clock time in zone (TIME_ZONE_DEFAULT: the date's own zone)
    // and sets the UTC instant; the values become the local fields and zone's offset at them is
    // stored (see ZuTimeZone::calcBias for skipped and repeated times). The date's own zone is not
    // changed. Values outside the calendar (year 1601-30827, a real day of the month, hour 0-23,
    // minute and second 0-59, and not before 1601 in UTC) throw ZuDateException
    // "Invalid date/time" (id -1) and leave the date unchanged.
    void parse(int year, int month, int day, int hour, int minute, int second,
               const ZuTimeZone& zone = TIME_ZONE_DEFAULT);
    // Replaces the date's zone; the fields follow only at the next setTime, loadTime or parse.
    void setDefaultTimeZone(const ZuTimeZone& zone);
    // The date's own zone.
    const ZuTimeZone& getDefaultTimeZone() const { return zone; }

    // The local calendar fields; weekday 0 Sunday to 6 Saturday.
    int getYear() const { return fields.year; }
    int getMonth() const { return fields.month; }
    int getDay() const { return fields.day; }
    int getWeekday() const { return fields.dayOfWeek; }
    int getHour() const { return fields.hour; }
    int getMinute() const { return fields.minute; }
    int getSecond() const { return fields.second; }
    // The offset in force (UTC = local time + offset, in minutes) and whether it is daylight time.
    int getUTCMinutes() const { return utcMinutes; }
    bool isDaylight() const { return daylight; }

    // Formats the local time with the "%" codes (%d %j %D %l %w %z %W %m %n %M %F %t %L %Y %y %H
    // %G %h %g %a %A %i %s %O %P %Z %e %I %%); other characters are copied, "%" with any other
    // character or at the end gives nothing. The text lives in the date's own buffer until the
    // next format() or toString() on this date.
    const char* format(const char* fmt);
    // The date as "%d.%m.%Y / %H:%i:%s" (07.11.2023 / 17:20:59), in the date's own buffer.
    const char* toString();

    // Divisible by 400, or by 4 and not by 100.
    static bool isLeapYear(ZuULong year);
    // 28/29, 30 or 31; 0 for a month outside 1-12.
    static ZuULong getMaxDaysOfMonth(ZuULong year, ZuULong month);
    // The day of the year, 1 January being 1; 0 for a month outside 1-12.
    static ZuULong getDayOfYear(ZuULong year, ZuULong month, ZuULong day);
    // The ISO 8601 week number (weeks start on Monday; week 1 holds the year's first Thursday).
    static ZuULong getWeekOfYear(ZuULong year, ZuULong month, ZuULong day);
    // The Unix seconds of 00:00 local time (the machine's zone) on Easter Sunday of year
    // (Gregorian). Throws ZuDateException "Invalid date/time" for a year outside 1601-30827.
    static ZuUInt64 getEasterDate(ZuULong year);

    // Proleptic Gregorian calendar arithmetic without validation (month 1-12): the day number
    // (days since 1 January 1970, negative before), its inverse, and the weekday (0 Sunday) of a
    // day number.
    static std::int64_t toDayNumber(std::int64_t year, int month, int day);
    static void fromDayNumber(std::int64_t dayNumber, std::int64_t& year, int& month, int& day);
    static int weekdayOf(std::int64_t dayNumber);

protected:
    // The local calendar fields of the date, in the order the date holds them.
    struct Fields {
        std::uint16_t year;
        std::uint16_t month;
        std::uint16_t dayOfWeek;
        std::uint16_t day;
        std::uint16_t hour;
        std::uint16_t minute;
        std::uint16_t second;
        std::uint16_t milliseconds;
    };

    // Formats into out (replacing its content).
    void format(const char* fmt, ZuString& out) const;
    // The date's own zone when zone is TIME_ZONE_DEFAULT, else zone.
    const ZuTimeZone& getTimeZone(const ZuTimeZone& zone) const;
    // Local fields -> UTC instant (100 ns units since 1601) in zone. The fields are validated and
    // their weekday is filled in; false when they are outside the calendar.
    static bool toSystemTime(Fields& local, const ZuTimeZone& zone, std::int64_t& instant,
                             int& utcMinutes, bool& isDaylight);
    // UTC instant -> local fields in zone; false when the local time is outside the calendar.
    static bool fromSystemTime(std::int64_t instant, const ZuTimeZone& zone, Fields& local,
                               int& utcMinutes, bool& isDaylight);

private:
    void applyInstant(std::int64_t newInstant);

    Fields fields;          // local calendar fields; milliseconds always 0
    std::int64_t instant;   // UTC, 100 ns units since 1 January 1601
    ZuString buffer;        // the text of the last format()/toString()
    ZuTimeZone zone;
    std::int32_t utcMinutes;
    bool daylight;
};
