#pragma once
// Display devices and modes as plain records, shared by the library's system information and the
// window layer that lists and changes them (ZuDisplay.h):
// - ZuDisplayMode: one mode (resolution, colour depth, refresh rate).
// - ZuDisplayDevice: one output of the display adapter.
// - ZULIB_DISPLAY_DEVICE_PRIMARY: the primary display device.

#include "ZuHashtable.h"
#include "ZuLinkedList.h"
#include "ZuString.h"
#include "ZuTypes.h"

class ZuDisplayMode {
public:
    // Fields bits of a mode made from values: width, height, depth and frequency are set.
    static constexpr ZuULong FIELDS_ALL = 0x5C0000;

    // All zero.
    ZuDisplayMode() = default;
    ZuDisplayMode(ZuULong xRes, ZuULong yRes, ZuULong bpp, ZuULong frequency)
        : fields(FIELDS_ALL), xRes(xRes), yRes(yRes), bpp(bpp), frequency(frequency) {}
    ZuULong getXRes() const { return xRes; }
    ZuULong getYRes() const { return yRes; }
    ZuULong getBPP() const { return bpp; }
    ZuULong getFrequency() const { return frequency; }
    ZuULong getFields() const { return fields; }

private:
    ZuULong fields = 0;
    ZuULong xRes = 0;
    ZuULong yRes = 0;
    ZuULong bpp = 0;
    ZuULong frequency = 0;
};

class ZuDisplayDevice {
public:
    // Monitor data supplied by the creator, kept as one block.
    struct MonitorInfo {
        unsigned char data[32] = {};
    };
    // A 16-byte device identifier.
    struct Guid {
        unsigned char data[16] = {};
    };

    // Empty names, primary.
    ZuDisplayDevice() = default;
    ZuDisplayDevice(const char* deviceName, const char* description, bool primary, const Guid* guid);
    ZuDisplayDevice(const char* deviceName, const char* description, bool primary,
                    const MonitorInfo& info, const Guid* guid);

    const char* getDeviceName() const { return deviceName; }
    const char* getDescription() const { return description; }
    bool isPrimary() const { return primary; }
    bool isMonitorInfo() const { return hasMonitorInfo; }
    const MonitorInfo& getMonitorInfo() const { return monitorInfo; }
    operator const char*() const { return deviceName; }
    // The identifier, or null without one.
    operator const Guid*() const { return hasGuid ? &guid : nullptr; }

private:
    ZuString deviceName;
    ZuString description;
    bool hasGuid = false;
    bool primary = true;
    bool hasMonitorInfo = false;
    MonitorInfo monitorInfo;
    Guid guid;
};

using ZuDisplayDeviceTable = ZuHashtable<ZuULong, ZuDisplayDevice, const ZuULong&, const ZuDisplayDevice&>;
using ZuDisplayModeList = ZuLinkedList<ZuDisplayMode, const ZuDisplayMode&>;

// The primary display device: "display" with an empty description, primary, until start-up
// chooses one (the first primary device listed, else "display", "Primary Display").
extern ZuDisplayDevice ZULIB_DISPLAY_DEVICE_PRIMARY;
