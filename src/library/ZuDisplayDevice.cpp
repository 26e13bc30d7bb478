/*
 * Builds display device records, storing the optional identifier and monitor block by value, with
 * a flag for each that tells whether it was supplied.
 */
#include "ZuDisplayDevice.h"

ZuDisplayDevice ZULIB_DISPLAY_DEVICE_PRIMARY("display", "", true, nullptr);

ZuDisplayDevice::ZuDisplayDevice(const char* name, const char* text, bool isPrimary, const Guid* id)
    : deviceName(name), description(text), hasGuid(id != nullptr), primary(isPrimary)
{
    // Without an id, guid keeps its zero bytes.
    if (id != nullptr)
        guid = *id;
}

ZuDisplayDevice::ZuDisplayDevice(const char* name, const char* text, bool isPrimary,
                                 const MonitorInfo& info, const Guid* id)
    : ZuDisplayDevice(name, text, isPrimary, id)
{
    hasMonitorInfo = true;
    monitorInfo = info;
}
