#pragma once
// Display devices and modes (the records are ZuDisplayDevice.h's):
// - ZuDisplayProvider: where devices and modes come from and how a mode is applied. The default
//   provider reads and changes X11 outputs through XRandR, loaded at run time (no X library is
//   linked): a mode is one the output offers, set on the output's CRTC, with the screen resized
//   to hold every CRTC; X keeps one colour depth for the whole screen, so a mode of another depth
//   is refused. Tests install a provider of their own.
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
    // Applies a mode (name null: the primary output); false when refused.
    virtual bool applyMode(const char* name, const ZuDisplayMode& mode) = 0;
    // False when the system offers no way to change modes at all.
    virtual bool canApplyModes() { return true; }

    // The provider the ZuSystem statics use: installed one, else the XRandR reader. Not owned;
    // null restores the default.
    static void install(ZuDisplayProvider* provider);
    static ZuDisplayProvider& current();
};
