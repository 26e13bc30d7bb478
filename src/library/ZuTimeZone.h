#pragma once
// ZuTimeZone: a time zone as a base offset plus, for zones with daylight-saving time, the two
// yearly transition rules ("the n-th weekday of a month at a time"). Offsets are in minutes with
// the sign UTC = local time + bias, so UTC+1 has the bias -60.

#include "ZuString.h"
#include "ZuTypes.h"

#include <cstdint>

class ZuTimeZone {
public:
    // A yearly transition rule: the week-th dayOfWeek (0 Sunday .. 6 Saturday) of month (1-12),
    // week 1-4 for the first to fourth such weekday, 5 for the last one, at hour:minute local
    // time. The daylight rule's time is in standard time, the standard rule's in daylight time.
    // hour and minute may lie outside 0-23 / 0-59 (a rule "Thursday at 26:00" is Friday 02:00).
    class Date {
    public:
        // All fields 0 (no rule).
        Date();
        Date(int month, int dayOfWeek, int week, int hour, int minute);

        std::int32_t month;
        std::int32_t dayOfWeek;
        std::int32_t week;
        std::int32_t hour;
        std::int32_t minute;
    };

    // The empty zone: bias 0, empty names, all rule fields 0, no daylight time (UTC).
    ZuTimeZone();
    // A fixed zone without daylight time, for example ("GMT", 0).
    ZuTimeZone(const char* name, int bias);
    // A full zone; it has daylight time when standardDate.month is not 0.
    ZuTimeZone(const char* standardName, const char* daylightName, int bias,
               const Date& standardDate, int standardBias, const Date& daylightDate,
               int daylightBias);
    ZuTimeZone(const ZuTimeZone& other) = default;
    ZuTimeZone& operator=(const ZuTimeZone& other) = default;

    // The fields.
    const ZuString& getName() const { return standardName; }
    const ZuString& getDaylightName() const { return daylightName; }
    int getBias() const { return bias; }
    const Date& getStandardDate() const { return standardDate; }
    int getStandardBias() const { return standardBias; }
    const Date& getDaylightDate() const { return daylightDate; }
    int getDaylightBias() const { return daylightBias; }
    bool isDaylightZone() const { return daylightZone; }

    // The offset in minutes (bias plus the standard or daylight bias) in force at the given local
    // wall-clock time; isDaylight tells which one. A time that is skipped when the clocks go
    // forward takes the offset in force before the change, and a time that occurs twice when they
    // go back takes its first occurrence (the daylight offset), as Python's zoneinfo does for
    // fold=0. The fields are not validated. Never throws.
    int calcBias(int year, int month, int day, int hour, int minute, bool& isDaylight) const;
    // The offset in minutes in force at the UTC instant (Unix seconds, may be negative).
    int calcBiasAtUTC(std::int64_t unixSeconds, bool& isDaylight) const;

    // The day of the month on which the rule (month, dayOfWeek, week) falls in year; 0 when no
    // day fits (dayOfWeek outside 0-6, week outside 1-5). Throws ZuDateException
    // "Invalid date/time" (id -1) for a year outside 1601-30827 or a month outside 1-12.
    static int getCurrentTimeZoneDay(ZuULong year, ZuULong month, ZuULong dayOfWeek,
                                     ZuULong week);

    // The machine's time zone: the TZ environment variable when it is set (a POSIX rule such as
    // "CET-1CEST,M3.5.0,M10.5.0/3", or a zone name such as "Europe/Berlin" or ":Europe/Berlin"
    // whose file under $TZDIR or /usr/share/zoneinfo ends in a POSIX rule), else the rule at the
    // end of /etc/localtime. The empty zone (UTC) when there is none or it cannot be read.
    // Reads the environment: call it where no other thread changes it (start-up).
    static ZuTimeZone systemZone();
    // Builds zone from a POSIX TZ rule (std offset [dst [offset] [,start[/time],end[/time]]]).
    // Names are kept without their angle brackets; a daylight name without rules takes the US
    // rules M3.2.0,M11.1.0. Offsets are cut to whole minutes. The day-of-year forms Jn and n have
    // no weekday equivalent: they become the weekday rule that hits the same day in
    // referenceYear (0: the current year). Returns false and leaves zone unchanged when the rule
    // cannot be parsed.
    static bool parsePosixRule(const char* rule, ZuTimeZone& zone, int referenceYear = 0);

private:
    // The UTC minutes (since 1970) at which daylight time begins and ends in year; false when
    // the zone has no usable rules.
    bool transitionsOfYear(std::int64_t year, std::int64_t& daylightStart,
                           std::int64_t& daylightEnd) const;
    bool isDaylightAtUTCMinute(std::int64_t utcMinute) const;

    std::int32_t bias;
    ZuString standardName;
    ZuString daylightName;
    Date standardDate;
    std::int32_t standardBias;
    Date daylightDate;
    std::int32_t daylightBias;
    bool daylightZone;
};
