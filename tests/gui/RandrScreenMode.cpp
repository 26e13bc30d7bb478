/*
 * Opens a private X connection, creates a mode on it and attaches the mode to the first output,
 * then undoes both on destruction. The connection stays open in between. If the display cannot be
 * opened, the mode stays 0, so isAdded() is false and rootSize() returns an empty string.
 */
#include "gui/RandrScreenMode.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

Display* x(void* display)
{
    return static_cast<Display*>(display);
}

}  // namespace

RandrScreenMode::RandrScreenMode(unsigned width, unsigned height, unsigned refresh)
{
    display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return;
    Window root = DefaultRootWindow(x(display));
    XRRScreenResources* resources = XRRGetScreenResourcesCurrent(x(display), root);
    if (resources == nullptr)
        return;
    if (resources->noutput > 0) {
        output = resources->outputs[0];
        std::string name = std::to_string(width) + "x" + std::to_string(height);
        XRRModeInfo info{};
        info.width = width;
        info.height = height;
        // Total sizes equal to the visible ones: the dot clock gives the refresh rate exactly.
        info.hTotal = width;
        info.vTotal = height;
        // The cast comes first so that the product is formed in unsigned long: 800 by 600 at 60 Hz
        // gives 28800000.
        info.dotClock = static_cast<unsigned long>(width) * height * refresh;
        info.name = name.data();
        info.nameLength = static_cast<unsigned>(name.size());
        mode = XRRCreateMode(x(display), root, &info);
        XRRAddOutputMode(x(display), output, mode);
        // The round trip makes the server handle the queued requests before the constructor
        // returns.
        XSync(x(display), False);
    }
    XRRFreeScreenResources(resources);
}

RandrScreenMode::~RandrScreenMode()
{
    if (display == nullptr)
        return;
    if (mode != 0) {
        // The mode leaves the output first, because the server refuses to destroy a mode that an
        // output still lists.
        XRRDeleteOutputMode(x(display), output, mode);
        XRRDestroyMode(x(display), mode);
    }
    XCloseDisplay(x(display));
}

std::string RandrScreenMode::rootSize() const
{
    if (display == nullptr)
        return "";
    Window root = DefaultRootWindow(x(display));
    Window unused = 0;
    int left = 0;
    int top = 0;
    unsigned width = 0;
    unsigned height = 0;
    unsigned border = 0;
    unsigned depth = 0;
    XGetGeometry(x(display), root, &unused, &left, &top, &width, &height, &border, &depth);
    return std::to_string(width) + "x" + std::to_string(height);
}
