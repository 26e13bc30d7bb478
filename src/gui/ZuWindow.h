#pragma once
// The window classes of the window layer:
// - ZuWindowStyle: class name, style and extended style used to create a window or a control.
// - ZuWindowContext: holds a window handle; base of every window and control. Its four virtual
//   operations are how a control reports keys and messages to the window it was registered with.
// - ZuWindow: a window created by the library (or by a dialog); normally owns its handle.
// - ZuWindow::EventHandler: the 20 event operations the library window procedure calls.
// - zuLibraryWindowProc: that procedure (also the dialog procedure of every ZuDialog).
//
// Windows are used only on the thread that created them; createUserMessage may be called from
// any thread.

#include "ZuString.h"
#include "ZuWindowTypes.h"

class ZuControl;

class ZuWindowStyle {
public:
    // Empty class name, style 0, extended style 0.
    ZuWindowStyle() = default;
    ZuWindowStyle(const char* className, ZuULong style, ZuULong exStyle)
        : className(className), style(style), exStyle(exStyle) {}

    ZuString className;
    ZuULong style = 0;
    ZuULong exStyle = 0;
};

class ZuWindowContext {
public:
    ZuWindowContext() = default;
    // Copies the handle (both then refer to the same window).
    ZuWindowContext(const ZuWindowContext& other) = default;
    ZuWindowContext& operator=(const ZuWindowContext& other) = default;
    virtual ~ZuWindowContext() = default;

    // Slot 0: the control got Tab (enter false) or Return (enter true); true consumes the key.
    virtual bool setFocusNextControl(ZuControl& control, bool enter);
    // Slot 1: a key-down of the control; true consumes it.
    virtual bool onControlKeyPressed(ZuControl& control, int key);
    // Slot 2: a message of the control its procedure did not finish; true consumes it (the
    // control's own procedure is then not called).
    virtual bool onControlMessage(ZuControl& control, unsigned long message, WPARAM wParam,
                                  LPARAM lParam);
    // Slot 3: sets (set true) or clears the bits in the window's extended style.
    virtual void setExStyle(unsigned long bits, bool set);

    // None of these checks the handle: without a window they do nothing (and read 0).
    void setWindowHandle(HWND window) { handle = window; }
    HWND getWindowHandle() const { return handle; }
    operator HWND() const { return handle; }
    bool isWindowActive() const { return handle != 0; }
    void setWindowPos(int x, int y, unsigned long width, unsigned long height, bool repaint);
    // New size, same position (a child keeps its place in its parent's client area).
    void resizeWindow(unsigned long width, unsigned long height, bool repaint);
    unsigned long getWindowWidth() const;
    unsigned long getWindowHeight() const;
    void getWindowArea(RECT& out) const;
    void getClientArea(RECT& out) const;
    // Focuses the window (or with next the window after it among its siblings); with selectAll
    // the focused window's whole text is selected and scrolled into view.
    void setFocusWindow(bool selectAll, bool next);
    void enableWindow(bool enable);
    bool isWindowEnabled() const;
    void showWindow();
    void hideWindow();
    void invalidateWindow();
    // The handle is in the dialog-window registry.
    bool isDialogWindow() const;

private:
    HWND handle = 0;
};

class ZuWindow : public ZuWindowContext {
public:
    // The receiver of a window's events. All operations have empty defaults.
    class EventHandler {
    public:
        virtual ~EventHandler() = default;
        virtual void onWindowCreate() {}
        virtual void onWindowMouseEnter() {}
        virtual void onWindowMouseLeave() {}
        virtual void onWindowMouseMove(int, int, void*) {}
        virtual void onWindowMouseLeftDown(int, int, void*) {}
        virtual void onWindowMouseLeftDoubleClick(int, int, void*) {}
        virtual void onWindowMouseLeftUp(int, int, void*) {}
        virtual void onWindowMouseRightDown(int, int, void*) {}
        virtual void onWindowMouseRightUp(int, int, void*) {}
        virtual void onWindowKeyPressed(int) {}
        // WM_SIZE with SIZE_RESTORED, before onWindowResize.
        virtual void onWindowRestore() {}
        // WM_PAINT with the view's drawing context (null headless) and the area to paint.
        virtual void onWindowRestore(HDC, const RECT&) {}
        // True means the background was erased.
        virtual bool onWindowEraseBackground(HDC) { return false; }
        virtual void onWindowRestoreNoClient(HDC) {}
        virtual void onWindowClose() {}
        virtual void onWindowDestroy() {}
        virtual void onWindowTimerTick() {}
        virtual void onWindowUserMessage(void*, void*) {}
        virtual void onWindowResize(unsigned long, unsigned long) {}
        // Every message, first; a non-zero result ends its processing.
        virtual long onWindowMessage(HWND, UINT, WPARAM, LPARAM) { return 0; }
    };

    // Values of the second create: the class is always the program's library window class.
    enum Style : int { STYLE_APPLICATION = 0, STYLE_OVERLAPPED = 1, STYLE_POPUP = 2, STYLE_CHILD = 4 };

    // No window; owns the window it will create.
    ZuWindow() = default;
    // A copy refers to the same window but never destroys it.
    ZuWindow(const ZuWindow& other);
    ZuWindow& operator=(const ZuWindow& other);
    // Destroys the window when owned.
    ~ZuWindow() override;

    // Creates the window (nothing when the object has one) and binds it to handler (null: bound
    // to nothing), which must outlive the window. Throws ZuSystemException "Cannot create
    // window." (id -4) when the system refuses it.
    void create(ZuWindowContext* context, const char* title, EventHandler* handler,
                const ZuWindowStyle& style, int x, int y, unsigned long width, unsigned long height);
    void create(ZuWindowContext* context, const char* title, EventHandler* handler, Style style,
                int x, int y, unsigned long width, unsigned long height);
    // Destroys the window when owned; then handle and context are null.
    void destroy();
    void setWindowText(const char* text);
    void maximizeWindow();
    void minimizeWindow();
    void restoreWindow();
    // Raises the window (topmost: above all non-topmost windows for good).
    void setForegroundWindow(bool topmost);
    // Removes a topmost state.
    void setBackgroundWindow();
    void setMenu(HMENU menu);
    void redrawMenu();
    // onWindowTimerTick every ms milliseconds (timer id 0).
    void setTimer(unsigned long ms);
    // Posts the user message: the window's thread later calls onWindowUserMessage (wParam,
    // lParam). Safe from any thread.
    void createUserMessage(void* wParam, void* lParam);
    // Sets the icon resource (ZuBitmap::addIconResource) as the window's icon.
    void setIcon(unsigned long resourceId);

    ZuWindowContext* getWindowContext() const { return context; }

protected:
    ZuWindowContext* context = nullptr;
    bool ownsWindow = true;
};

// The library window procedure: binds windows (WM_INITDIALOG, the binding message) and turns
// messages into ZuWindow::EventHandler calls. A ZuException thrown by a handler is swallowed and
// the message gets the default processing.
LRESULT zuLibraryWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Creation record passed with WM_INITDIALOG to the library window procedure.
struct ZuDialogCreation {
    ZuWindowContext* window = nullptr;
    ZuWindow::EventHandler* handler = nullptr;
};
