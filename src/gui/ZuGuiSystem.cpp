/*
 * Connects the library's hooks for start-up, message boxes, the cursor and the display to the
 * window system and the one view held in theView. install hands over the hook table,
 * startInterface creates the view and registers the class and icon, and endInterface detaches the
 * view. The hooks are noexcept, so exceptions caught here end in a log line or a fallback value.
 */
#include "ZuGuiSystem.h"

#include "ZuBitmap.h"
#include "ZuDisplay.h"
#include "ZuException.h"
#include "ZuGtkView.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"
#include "ZuWindow.h"
#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// The program icon of our own (generated from resources/corvane.png).
extern const unsigned char ZU_PROGRAM_ICON_PNG[];
extern const unsigned long ZU_PROGRAM_ICON_PNG_SIZE;

namespace {

// Owns the view; the window system gets only the raw pointer.
std::unique_ptr<ZuWindowView> theView;

void startInterface() noexcept
{
    // A failure skips the remaining steps: if registerClass throws, the view is already set and
    // stays set, but the icon is not added.
    try {
        const char* mode = std::getenv("ZU_GUI");
        // GTK is tried unless ZU_GUI is exactly "headless"; a second start keeps the view it
        // already has.
        if (!theView && (mode == nullptr || std::strcmp(mode, "headless") != 0))
            theView = zuCreateGtkView();
        ZuWindowSystem::setView(theView.get());
        const char* name = g_systemInfo.getProgramName();
        ZuWindowSystem::registerClass(name, zuLibraryWindowProc);
        ZuBitmap::addIconResource(ZuBitmap::PROGRAM_ICON, ZU_PROGRAM_ICON_PNG, ZU_PROGRAM_ICON_PNG_SIZE);
    } catch (const ZuException& e) {
        ZuSystem::logMessage(e.toString());
    } catch (...) {
        ZuSystem::logMessage("The window layer could not start.");
    }
}

void endInterface() noexcept
{
    // theView is not reset, so getView still returns it and a later start attaches the same view.
    ZuWindowSystem::setView(nullptr);
}

// False is either the view's answer or the sign that the text went to stderr instead.
bool messageBox(ZuWindowContext* owner, const char* text, const char* caption, int kind) noexcept
{
    try {
        if (ZuWindowView* view = ZuWindowSystem::getView())
            return view->messageBox(ZuSystem::getContextWindowHandle(owner), text, caption, kind);
    } catch (...) {
        // Fall back to the console form below.
    }
    std::fprintf(stderr, "%s: %s\n", caption != nullptr ? caption : "", text != nullptr ? text : "");
    return false;
}

// The program's window class: its messages go through the library's window procedure. The
// class style's redraw and double-click bits are what the view does anyway.
bool registerWindowClass(const char* className, ZuULong) noexcept
{
    try {
        if (className == nullptr || *className == '\0')
            return false;
        ZuWindowSystem::registerClass(className, zuLibraryWindowProc);
        // Success is read back from the window system, not assumed from the call above.
        return ZuWindowSystem::isClassRegistered(className);
    } catch (...) {
        return false;
    }
}

void showCursor(bool shown) noexcept
{
    try {
        if (ZuWindowView* view = ZuWindowSystem::getView())
            view->showCursor(shown);
    } catch (...) {
        ZuSystem::logMessage("The mouse cursor could not be shown or hidden.");
    }
}

int screenDpi() noexcept
{
    try {
        if (ZuWindowView* view = ZuWindowSystem::getView())
            return view->screenDpi();
    } catch (...) {
        // Unknown: the library's usual value.
    }
    return 0;
}

void listDisplayDevices(ZuDisplayDeviceTable& out) noexcept
{
    try {
        ZuSystem::getDisplayDevices(out);
    } catch (const ZuException& e) {
        ZuSystem::logMessage(e.toString());
    } catch (...) {
        ZuSystem::logMessage("The display devices could not be listed.");
    }
}

// setUserInterface receives this table's address, so it has static lifetime.
const ZuSystem::UserInterface hooks{.start = startInterface,
                                    .end = endInterface,
                                    .message = messageBox,
                                    .registerWindowClass = registerWindowClass,
                                    .showCursor = showCursor,
                                    .screenDpi = screenDpi,
                                    .listDisplayDevices = listDisplayDevices};

}  // namespace

void ZuGuiSystem::install()
{
    ZuSystem::setUserInterface(&hooks);
}

ZuWindowView* ZuGuiSystem::getView()
{
    return theView.get();
}

bool ZuGuiSystem::isGraphical()
{
    return theView != nullptr;
}

// ---- ZuSystem: the window statics of the program's start-up ----

void ZuSystem::exit(int code)
{
    // Control returns to the caller; the process is not ended here.
    ZuWindowSystem::postQuitMessage(code);
}

ZuWindowHandle ZuSystem::getContextWindowHandle(ZuWindowContext* context)
{
    // A null context gives handle 0, so messageBox also works without an owner.
    return context != nullptr ? context->getWindowHandle() : 0;
}
