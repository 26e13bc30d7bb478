#pragma once
// Display devices and modes, read-only:
// - ZuDisplayMode: one mode (resolution, colour depth, refresh rate).
// - ZuDisplayDevice: one output of the display adapter.
// - ZuDisplayProvider: where devices and modes come from. The default provider reads X11 outputs
//   through XRandR, loaded at run time (no X library is linked); tests install a provider of
//   their own. No provider of this layer ever changes the user's mode: applying one is refused.
// The ZuSystem statics getDisplayDevices, getDisplayDevice, getDisplayModes,
// setOptimalDisplayMode, getCurrentDisplayMode and setDisplayMode work through the provider.

#include "ZuDisplayDevice.h"

#include <vector>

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
