/*
 * Talks to the X server through short or object-long connections, separate from the one the tested
 * library uses. The two free functions open a connection, do their work and close it before they
 * return. RandrScreenMode keeps its connection for its lifetime, since its mode depends on it.
 */
#include "gui/XScreenTools.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

Display* x(void* display)
{
    return static_cast<Display*>(display);
}

}  // namespace

bool displayAcceptsClients()
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    XCloseDisplay(display);
    return true;
}

// Searches the whole keyboard mapping before changing it, so a second call finds the symbol and
// leaves the mapping as it is. The changed mapping belongs to the server and outlasts this
// connection.
bool bindKeysymToSpareKey(const char* name)
{
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;
    KeySym wanted = XStringToKeysym(name);
    int first = 0;
    int last = 0;
    XDisplayKeycodes(display, &first, &last);
    int perCode = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(first), last - first + 1, &perCode);
    bool bound = false;
    bool present = false;
    int spare = 0;
    for (int code = first; map != nullptr && code <= last; ++code) {
        bool empty = true;
        for (int i = 0; i < perCode; ++i) {
            // The map is one flat array with perCode symbols for each keycode: with first 8 and
            // perCode 7, keycode 10 starts at index 14.
            KeySym symbol = map[(code - first) * perCode + i];
            present = present || symbol == wanted;
            empty = empty && symbol == NoSymbol;
        }
        // Keeps the lowest keycode whose symbols are all empty; 0 means none was found.
        if (empty && spare == 0)
            spare = code;
    }
    if (present) {
        bound = true;
    } else if (wanted != NoSymbol && spare != 0) {
        // The symbol fills both the plain and the shifted position, so the Shift state does not
        // change what the key types.
        KeySym symbols[2] = {wanted, wanted};
        XChangeKeyboardMapping(display, spare, 2, symbols, 1);
        // Waits until the server has taken the new mapping, so it is in force when the caller
        // starts typing.
        XSync(display, False);
        bound = true;
    }
    if (map != nullptr)
        XFree(map);
    XCloseDisplay(display);
    return bound;
}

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
        // The cast makes the multiplication run in unsigned long: 1024 by 768 at 60 Hz gives
        // 47185920.
        info.dotClock = static_cast<unsigned long>(width) * height * refresh;
        info.name = name.data();
        info.nameLength = static_cast<unsigned>(name.size());
        mode = XRRCreateMode(x(display), root, &info);
        XRRAddOutputMode(x(display), output, mode);
        XSync(x(display), False);
    }
    XRRFreeScreenResources(resources);
}

RandrScreenMode::~RandrScreenMode()
{
    if (display == nullptr)
        return;
    if (mode != 0) {
        // Detach before destroy: a mode still listed by an output cannot be destroyed.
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
