#pragma once
// ZuFileTime: a point in time as the library's file records keep it, the number of 100-nanosecond
// intervals since 1601-01-01 00:00 UTC. ZuSystem::windowsTime2CTime and cTime2WindowsTime convert
// it from and to Unix seconds.

#include <cstdint>

struct ZuFileTime {
    std::uint64_t ticks = 0;  // 100-ns intervals since 1601-01-01 00:00 UTC
};
