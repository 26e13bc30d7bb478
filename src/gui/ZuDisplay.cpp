/*
 * Lists display outputs and their modes and switches modes, on X11 through XRandR. The ZuSystem
 * functions at the end ask ZuDisplayProvider::current(), which gives the installed provider or
 * else the built-in RandrProvider. That one passes its queries through withScreen, which holds the
 * connection and screen resources for the length of one callback, and through withOutput on top of
 * it, which adds one chosen output. Device, mode and mode list results come back empty when the
 * system cannot be asked, while reading or setting the current mode throws ZuSystemException.
 * State kept between calls is the installed provider, the loaded library functions and the X error
 * count of a mode change.
 */
#include "ZuDisplay.h"

#include "ZuException.h"
#include "ZuSystem.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>

namespace {

// The X11 and XRandR functions this reader uses, looked up at run time so that nothing links
// an X library; a machine without them simply lists no outputs.
struct RandrLibrary {
    // Library handles from dlopen. They stay open once loaded, because the function pointers below
    // point into these libraries.
    void* x11 = nullptr;
    void* xrandr = nullptr;
    Display* (*openDisplay)(const char*) = nullptr;
    int (*closeDisplay)(Display*) = nullptr;
    XRRScreenResources* (*getResources)(Display*, Window) = nullptr;
    void (*freeResources)(XRRScreenResources*) = nullptr;
    XRROutputInfo* (*getOutputInfo)(Display*, XRRScreenResources*, RROutput) = nullptr;
    void (*freeOutputInfo)(XRROutputInfo*) = nullptr;
    XRRCrtcInfo* (*getCrtcInfo)(Display*, XRRScreenResources*, RRCrtc) = nullptr;
    void (*freeCrtcInfo)(XRRCrtcInfo*) = nullptr;
    RROutput (*getOutputPrimary)(Display*, Window) = nullptr;
    XErrorHandler (*setErrorHandler)(XErrorHandler) = nullptr;
    int (*sync)(Display*, Bool) = nullptr;
    Status (*getScreenSizeRange)(Display*, Window, int*, int*, int*, int*) = nullptr;
    void (*setScreenSize)(Display*, Window, int, int, int, int) = nullptr;
    Status (*setCrtcConfig)(Display*, XRRScreenResources*, RRCrtc, Time, int, int, RRMode, Rotation,
                            RROutput*, int) = nullptr;

    // Returns true once all the functions are found; later calls then return at once. After a
    // failed attempt openDisplay is still null, so the next call tries again.
    bool load()
    {
        if (openDisplay != nullptr)
            return true;
        // RTLD_LOCAL keeps the X symbols out of the process's global scope, so they are reached
        // only through dlsym on these handles.
        x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        xrandr = dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
        if (x11 == nullptr || xrandr == nullptr)
            return false;
        bool ok = find(x11, "XCloseDisplay", closeDisplay) && find(xrandr, "XRRGetScreenResourcesCurrent", getResources)
            && find(xrandr, "XRRFreeScreenResources", freeResources)
            && find(xrandr, "XRRGetOutputInfo", getOutputInfo)
            && find(xrandr, "XRRFreeOutputInfo", freeOutputInfo)
            && find(xrandr, "XRRGetCrtcInfo", getCrtcInfo)
            && find(xrandr, "XRRFreeCrtcInfo", freeCrtcInfo)
            && find(xrandr, "XRRGetOutputPrimary", getOutputPrimary)
            && find(x11, "XSetErrorHandler", setErrorHandler) && find(x11, "XSync", sync)
            && find(xrandr, "XRRGetScreenSizeRange", getScreenSizeRange)
            && find(xrandr, "XRRSetScreenSize", setScreenSize)
            && find(xrandr, "XRRSetCrtcConfig", setCrtcConfig);
        // openDisplay last: it marks the library as loaded.
        return ok && find(x11, "XOpenDisplay", openDisplay);
    }

    // Stores the symbol's address in out, taking the function type from the member passed in, and
    // returns false when the library lacks it. The member's declared signature must match the
    // library's, since the cast checks nothing.
    template <class F>
    static bool find(void* library, const char* name, F& out)
    {
        out = reinterpret_cast<F>(dlsym(library, name));
        return out != nullptr;
    }
};

// Frames per second, rounded to a whole number: the pixel clock divided by the pixels of a full
// frame, blanking included. A clock of 148500000 with totals of 2200 by 1125 gives 60; 148350000
// gives 59.94, also 60. Returns 0 when the totals are missing, which the callers treat as an
// unknown rate.
ZuULong refreshRate(const XRRModeInfo& mode)
{
    double lines = mode.vTotal;
    // A double-scanned mode draws each line twice, so a frame takes twice the lines. An interlaced
    // one draws half the lines per field: 74250000 / (2200 * 562.5) is 60 fields a second.
    if ((mode.modeFlags & RR_DoubleScan) != 0)
        lines *= 2;
    if ((mode.modeFlags & RR_Interlace) != 0)
        lines /= 2;
    if (mode.hTotal == 0 || lines == 0)
        return 0;
    return static_cast<ZuULong>(std::lround(static_cast<double>(mode.dotClock) / (mode.hTotal * lines)));
}

// Reads X11 outputs through XRandR. Every call opens its own connection.
class RandrProvider : public ZuDisplayProvider {
public:
    // Appends the connected outputs to out in the server's order. The result tells whether the
    // screen could be read, so true with an empty list means that nothing is connected.
    bool listOutputs(std::vector<Output>& out) override
    {
        return withScreen([&](Display* d, XRRScreenResources* res, RROutput primary) {
            std::vector<RRCrtc> crtcs;
            for (int i = 0; i < res->noutput; ++i) {
                XRROutputInfo* info = lib.getOutputInfo(d, res, res->outputs[i]);
                if (info == nullptr)
                    continue;
                if (info->connection == RR_Connected) {
                    Output o;
                    // The name is taken with its length, as XRandR gives the two separately.
                    o.name.assign(info->name, static_cast<ZuULong>(info->nameLen));
                    o.description = ZuFormattedString("X11 output %s", static_cast<const char*>(o.name));
                    o.primary = res->outputs[i] == primary;
                    // A second output on the same CRTC shows the same picture.
                    o.mirroring = info->crtc != 0 && std::find(crtcs.begin(), crtcs.end(), info->crtc) != crtcs.end();
                    // A CRTC of 0 means that the output is switched off. It is recorded too, but
                    // the test above excludes 0, so two switched-off outputs do not count as
                    // mirrors of each other.
                    crtcs.push_back(info->crtc);
                    out.push_back(o);
                }
                lib.freeOutputInfo(info);
            }
            // Without a primary output set in the server the first connected one takes the role,
            // the same choice withOutput makes for a null name.
            if (primary == 0 && !out.empty())
                out.front().primary = true;
        });
    }

    // An output holds only the ids of its modes; sizes and timings are in the screen's list, hence
    // the two loops. The result follows the output's own order, and each mode gets the screen's
    // one depth.
    void listModes(const char* name, std::vector<ZuDisplayMode>& out) override
    {
        withOutput(name, [&](Display* d, XRRScreenResources* res, XRROutputInfo* info) {
            int depth = DefaultDepth(d, DefaultScreen(d));
            for (int m = 0; m < info->nmode; ++m) {
                for (int k = 0; k < res->nmode; ++k) {
                    const XRRModeInfo& mode = res->modes[k];
                    if (mode.id == info->modes[m])
                        out.emplace_back(mode.width, mode.height, static_cast<ZuULong>(depth), refreshRate(mode));
                }
            }
        });
    }

    // Returns false and leaves out untouched when the output is not found, is switched off or has
    // a mode missing from the screen's list.
    bool currentMode(const char* name, ZuDisplayMode& out) override
    {
        bool found = false;
        withOutput(name, [&](Display* d, XRRScreenResources* res, XRROutputInfo* info) {
            XRRCrtcInfo* crtc = info->crtc != 0 ? lib.getCrtcInfo(d, res, info->crtc) : nullptr;
            if (crtc == nullptr)
                return;
            for (int k = 0; k < res->nmode; ++k) {
                if (res->modes[k].id == crtc->mode) {
                    out = ZuDisplayMode(res->modes[k].width, res->modes[k].height,
                                        static_cast<ZuULong>(DefaultDepth(d, DefaultScreen(d))),
                                        refreshRate(res->modes[k]));
                    found = true;
                }
            }
            lib.freeCrtcInfo(crtc);
        });
        return found;
    }

    // Tells only whether the libraries load; no display is opened, so applyMode can still fail
    // afterwards.
    bool canApplyModes() override { return lib.load(); }

    bool applyMode(const char* name, const ZuDisplayMode& mode) override
    {
        // One change at a time: the X error handler is the process's.
        std::lock_guard<std::mutex> guard(applying);
        // withOutput returns nothing, so the result travels through this captured variable and
        // stays false when the callback never runs.
        bool applied = false;
        withOutput(name, [&](Display* d, XRRScreenResources* res, XRROutputInfo* info) {
            applied = setMode(d, res, info, mode);
        });
        return applied;
    }

private:
    // The first mode the output offers of the wanted size and refresh rate (those that are not 0).
    static const XRRModeInfo* findMode(XRRScreenResources* res, XRROutputInfo* info, const ZuDisplayMode& wanted)
    {
        for (int m = 0; m < info->nmode; ++m) {
            for (int k = 0; k < res->nmode; ++k) {
                const XRRModeInfo& mode = res->modes[k];
                if (mode.id == info->modes[m] && (wanted.getXRes() == 0 || mode.width == wanted.getXRes())
                    && (wanted.getYRes() == 0 || mode.height == wanted.getYRes())
                    && (wanted.getFrequency() == 0 || refreshRate(mode) == wanted.getFrequency()))
                    return &mode;
            }
        }
        return nullptr;
    }

    // The screen size that holds every CRTC: the output's with the new mode, the others as they
    // are.
    void screenSizeFor(Display* d, XRRScreenResources* res, RRCrtc changed, const XRRCrtcInfo& crtc,
                       const XRRModeInfo& mode, int& width, int& height)
    {
        // Starts with the far edges of the changed CRTC. If it sits at 0,0 and goes to 1280 by 720
        // while another of 1920 by 1080 begins at x 1920, the screen becomes 3840 by 1080.
        width = crtc.x + static_cast<int>(mode.width);
        height = crtc.y + static_cast<int>(mode.height);
        for (int i = 0; i < res->ncrtc; ++i) {
            // The changed CRTC is skipped because the server still reports its old size, which
            // would keep the screen from shrinking.
            if (res->crtcs[i] == changed)
                continue;
            XRRCrtcInfo* other = lib.getCrtcInfo(d, res, res->crtcs[i]);
            if (other != nullptr && other->mode != None) {
                width = std::max(width, other->x + static_cast<int>(other->width));
                height = std::max(height, other->y + static_cast<int>(other->height));
            }
            if (other != nullptr)
                lib.freeCrtcInfo(other);
        }
    }

    // Stands in for Xlib's default handler, which ends the process on a protocol error. Xlib
    // ignores the returned value.
    static int countError(Display*, XErrorEvent*)
    {
        ++xErrors;
        return 0;
    }

    // Sets the wanted mode on the output's present CRTC, keeping its position, rotation and
    // attached outputs, so mirrored outputs change together. Returns false without changing
    // anything when the depth differs, no mode matches, the output is switched off or the needed
    // screen size is outside the server's range.
    bool setMode(Display* d, XRRScreenResources* res, XRROutputInfo* info, const ZuDisplayMode& wanted)
    {
        int screen = DefaultScreen(d);
        // X shows one colour depth on the whole screen: a mode of another depth cannot be set.
        if (wanted.getBPP() != 0 && wanted.getBPP() != static_cast<ZuULong>(DefaultDepth(d, screen)))
            return false;
        const XRRModeInfo* mode = findMode(res, info, wanted);
        XRRCrtcInfo* crtc = mode != nullptr && info->crtc != 0 ? lib.getCrtcInfo(d, res, info->crtc) : nullptr;
        if (crtc == nullptr)
            return false;
        int width = 0;
        int height = 0;
        screenSizeFor(d, res, info->crtc, *crtc, *mode, width, height);
        Window root = RootWindow(d, screen);
        int minWidth = 0;
        int minHeight = 0;
        int maxWidth = 0;
        int maxHeight = 0;
        bool fits = lib.getScreenSizeRange(d, root, &minWidth, &minHeight, &maxWidth, &maxHeight) != 0
            && width >= minWidth && width <= maxWidth && height >= minHeight && height <= maxHeight;
        bool applied = false;
        if (fits) {
            int oldWidth = DisplayWidth(d, screen);
            int oldHeight = DisplayHeight(d, screen);
            // The screen keeps its pixels per millimetre.
            auto millimetres = [](int pixels, int oldPixels, int oldMm) { return oldPixels > 0 ? pixels * oldMm / oldPixels : pixels; };
            // The physical size is scaled along with the pixels: on a screen of 1920 pixels and
            // 508 mm, a width of 3840 is announced as 1016 mm.
            auto resize = [&](int w, int h) {
                lib.setScreenSize(d, root, w, h, millimetres(w, oldWidth, DisplayWidthMM(d, screen)),
                                  millimetres(h, oldHeight, DisplayHeightMM(d, screen)));
            };
            // Reset for each change, so that the final test sees only the errors of this one.
            xErrors = 0;
            XErrorHandler before = lib.setErrorHandler(countError);
            // The screen grows before the CRTC changes and shrinks after, so that it always holds it.
            int grownWidth = std::max(oldWidth, width);
            int grownHeight = std::max(oldHeight, height);
            // Going from 1280 by 720 to 1920 by 1080 on a single output resizes here and not again
            // below; the other way round, nothing happens here and the screen shrinks after the
            // CRTC has changed.
            if (grownWidth != oldWidth || grownHeight != oldHeight)
                resize(grownWidth, grownHeight);
            Status status = lib.setCrtcConfig(d, res, info->crtc, CurrentTime, crtc->x, crtc->y, mode->id,
                                              crtc->rotation, crtc->outputs, crtc->noutput);
            // Shrinks only after success: if the change was refused, the CRTC still shows its old
            // mode and needs the larger screen.
            if (status == RRSetConfigSuccess && (width != grownWidth || height != grownHeight))
                resize(width, height);
            // X errors arrive asynchronously. XSync waits until the server has handled the
            // requests, so their errors reach countError before the previous handler returns.
            lib.sync(d, False);
            lib.setErrorHandler(before);
            applied = status == RRSetConfigSuccess && xErrors == 0;
        }
        lib.freeCrtcInfo(crtc);
        return applied;
    }

    template <class F>
    bool withScreen(F f)
    {
        // Each early return leaves f uncalled. Otherwise f runs once with a display and resources
        // that are released right after it, so it must not keep pointers to them.
        if (!lib.load())
            return false;
        // A null name opens the display named by the DISPLAY environment variable.
        Display* d = lib.openDisplay(nullptr);
        if (d == nullptr)
            return false;
        Window root = RootWindow(d, DefaultScreen(d));
        XRRScreenResources* res = lib.getResources(d, root);
        if (res != nullptr) {
            f(d, res, lib.getOutputPrimary(d, root));
            lib.freeResources(res);
        }
        lib.closeDisplay(d);
        // Reports that the resources were read, not what f achieved with them.
        return res != nullptr;
    }

    // Runs f on the named output (null: the primary or first connected one).
    template <class F>
    void withOutput(const char* name, F f)
    {
        withScreen([&](Display* d, XRRScreenResources* res, RROutput primary) {
            XRROutputInfo* chosen = nullptr;
            for (int i = 0; i < res->noutput && chosen == nullptr; ++i) {
                XRROutputInfo* info = lib.getOutputInfo(d, res, res->outputs[i]);
                if (info == nullptr)
                    continue;
                // Length and bytes are both compared, so a name that is only the beginning of
                // another does not match. A named output is accepted even when disconnected; the
                // null choice requires a connected one.
                bool match = name != nullptr
                    ? std::strlen(name) == static_cast<size_t>(info->nameLen) && std::memcmp(name, info->name, static_cast<size_t>(info->nameLen)) == 0
                    : info->connection == RR_Connected && (primary == 0 || res->outputs[i] == primary);
                if (match)
                    chosen = info;
                else
                    lib.freeOutputInfo(info);
            }
            if (chosen != nullptr) {
                // The chosen output's info lives until f returns; the rejected ones were freed in
                // the loop.
                f(d, res, chosen);
                lib.freeOutputInfo(chosen);
            }
        });
    }

    RandrLibrary lib;
    std::mutex applying;
    // Static because an X error handler is a plain function without an object to count in.
    static inline std::atomic<int> xErrors{0};
};

// Null means that the built-in provider is used. The pointer is not owned, so an installed
// provider must outlive its use.
ZuDisplayProvider* installedProvider = nullptr;

// The system call's name for a device: none for a primary device.
const char* systemName(const ZuDisplayDevice& device)
{
    // A null name leaves the choice of the primary output to the provider, so a primary device
    // needs no real output name.
    return device.isPrimary() ? nullptr : device.getDeviceName();
}

}  // namespace

// Replaces the provider for the calls that follow; null brings back the built-in one.
void ZuDisplayProvider::install(ZuDisplayProvider* provider)
{
    installedProvider = provider;
}

ZuDisplayProvider& ZuDisplayProvider::current()
{
    // Created on the first call even if another provider is installed. That costs little, as the X
    // libraries are loaded only when a query needs them.
    static RandrProvider randr;
    return installedProvider != nullptr ? *installedProvider : randr;
}

// Mirroring outputs are left out, but the keys remain positions in the provider's list: if the
// second of three outputs mirrors the first, the keys are 0 and 2.
void ZuSystem::getDisplayDevices(ZuDisplayDeviceTable& out)
{
    out.removeAll();
    std::vector<ZuDisplayProvider::Output> outputs;
    if (!ZuDisplayProvider::current().listOutputs(outputs))
        return;
    for (size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i].mirroring)
            continue;
        out.put(static_cast<ZuULong>(i),
                ZuDisplayDevice(outputs[i].name, outputs[i].description, outputs[i].primary, nullptr));
    }
}

// A null or empty name gives the primary device without asking the system. Other names must match
// exactly, including case, and out is unchanged when false is returned. Mirroring outputs are not
// found, since getDisplayDevices leaves them out.
bool ZuSystem::getDisplayDevice(const char* name, ZuDisplayDevice& out)
{
    if (name == nullptr || *name == 0) {
        out = ZULIB_DISPLAY_DEVICE_PRIMARY;
        return true;
    }
    ZuDisplayDeviceTable devices;
    getDisplayDevices(devices);
    while (devices.hasMoreElements()) {
        if (std::strcmp(devices.getCurrentValue().getDeviceName(), name) == 0) {
            out = devices.getCurrentValue();
            devices.reset();
            return true;
        }
    }
    return false;
}

// Keeps the modes that match every given value; a 0 accepts any value of that property. The
// provider's order is preserved, and no match leaves the list empty.
void ZuSystem::getDisplayModes(ZuDisplayModeList& out, const ZuDisplayDevice& device, ZuULong xRes,
                               ZuULong yRes, ZuULong bpp, ZuULong frequency)
{
    out.removeAll();
    std::vector<ZuDisplayMode> modes;
    ZuDisplayProvider::current().listModes(systemName(device), modes);
    for (const ZuDisplayMode& m : modes) {
        if ((xRes == 0 || m.getXRes() == xRes) && (yRes == 0 || m.getYRes() == yRes)
            && (bpp == 0 || m.getBPP() == bpp) && (frequency == 0 || m.getFrequency() == frequency))
            out.add(m);
    }
}

// An output that is switched off has no current mode and therefore also ends in the exception.
void ZuSystem::getCurrentDisplayMode(ZuDisplayMode& out, const ZuDisplayDevice& device)
{
    if (!ZuDisplayProvider::current().currentMode(systemName(device), out)) {
        ZuFormattedString message("Cannot get current display mode for %s", device.getDeviceName());
        throw ZuSystemException(message);
    }
}

void ZuSystem::setDisplayMode(const ZuDisplayMode& mode, const ZuDisplayDevice& device)
{
    ZuDisplayProvider& provider = ZuDisplayProvider::current();
    // Another device than the primary one is changed by its name only where the system can
    // change modes at all; elsewhere nothing happens.
    if (!device.isPrimary() && !provider.canApplyModes())
        return;
    // A false result covers a missing mode or output as well as a refusal by the server; each
    // leads to one of the exceptions below.
    if (provider.applyMode(systemName(device), mode))
        return;
    if (device.isPrimary())
        throw ZuSystemException("Cannot set display mode.", -3);
    ZuFormattedString message("Cannot set display mode for %s", device.getDeviceName());
    throw ZuSystemException(message, -3);
}

// Returns false when no listed mode qualifies; a mode that is found but cannot be set makes
// setDisplayMode throw instead. The mode in force before the change is left in current, which is
// not updated afterwards.
bool ZuSystem::setOptimalDisplayMode(ZuDisplayMode& current, const ZuDisplayDevice& device,
                                     ZuULong xRes, ZuULong yRes, ZuULong bpp, ZuULong maxFrequency)
{
    getCurrentDisplayMode(current, device);
    if (current.getXRes() == xRes)
        return true;
    ZuDisplayModeList modes;
    // The frequency is left open here because the loop below does its own choice of rates.
    getDisplayModes(modes, device, xRes, yRes, bpp, 0);
    ZuDisplayMode best;
    ZuDisplayMode fallback;
    ZuULong bestFrequency = 0;
    // With a maxFrequency of 70 and the rates 60, 75 and 85 in this order, 60 is taken, then 75
    // because 60 is within the limit, while 85 is refused because 75 is already above it.
    while (modes.hasMoreElements()) {
        const ZuDisplayMode& m = modes.nextValue();
        // The limit is compared with the best rate so far, so the first rate above it can win.
        if (m.getFrequency() > bestFrequency && bestFrequency <= maxFrequency) {
            best = m;
            bestFrequency = m.getFrequency();
        }
        if (m.getFrequency() == 0)
            fallback = m;
    }
    // The listed modes have the width xRes when it is not 0, so this comparison tells whether the
    // loop found a mode with a known rate. The fallback, the last mode listed with rate 0, is used
    // only without one.
    if (best.getXRes() == xRes)
        setDisplayMode(best, device);
    else if (fallback.getXRes() == xRes)
        setDisplayMode(fallback, device);
    else
        return false;
    return true;
}
