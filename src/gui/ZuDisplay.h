#pragma once
// Display devices and modes, read-only:
// - ZuDisplayMode: one mode (resolution, colour depth, refresh rate).
// - ZuDisplayDevice: one output of the display adapter.
// - ZuDisplayProvider: where devices and modes come from. The default provider reads X11 outputs
//   through XRandR, loaded at run time (no X library is linked); tests install a provider of
//   their own. No provider of this layer ever changes the user's mode: applying one is refused.
// The ZuSystem statics getDisplayDevices, getDisplayDevice, getDisplayModes,
// setOptimalDisplayMode, getCurrentDisplayMode and setDisplayMode work through the provider.

#include "ZuHashtable.h"
#include "ZuLinkedList.h"
#include "ZuString.h"
#include "ZuTypes.h"

#include <vector>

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

class ZuDisplayProvider {
public:
    // One output as the provider lists it, in its enumeration order.
    struct Output {
        ZuString name;
        ZuString description;
        bool primary = false;
        // Shows what another output shows (such outputs are not listed as devices).
        bool mirroring = false;
    };

    virtual ~ZuDisplayProvider() = default;
    // False when the system offers no way to list outputs (the table then stays empty).
    virtual bool listOutputs(std::vector<Output>& out) = 0;
    // Every mode of the output (name null: the primary one) in the system's order.
    virtual void listModes(const char* name, std::vector<ZuDisplayMode>& out) = 0;
    // False when the current mode cannot be read.
    virtual bool currentMode(const char* name, ZuDisplayMode& out) = 0;
    // Applies a mode; false when refused.
    virtual bool applyMode(const char* name, const ZuDisplayMode& mode) = 0;

    // The provider the ZuSystem statics use: installed one, else the XRandR reader. Not owned;
    // null restores the default.
    static void install(ZuDisplayProvider* provider);
    static ZuDisplayProvider& current();
};

// The primary display device: "display" with an empty description until start-up chooses one
// (ZuDisplayProvider's first primary output, else "display", "Primary Display").
extern ZuDisplayDevice ZULIB_DISPLAY_DEVICE_PRIMARY;

// The start-up step: lists the devices into the library's table and chooses the primary one.
void zuEnumerateDisplayDevices();
// The table filled at start-up.
const ZuDisplayDeviceTable& zuGetDisplayDevices();
