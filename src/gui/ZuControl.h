#pragma once
// ZuControl binds one child-control window (an edit, a button, a list...) to an object: a control
// that already exists in a dialog (found by its item id) or one the object creates. Registering
// subclasses the window with the control window procedure, which reports the control's keys and
// messages to its context window, writes formatted text back into text controls when they lose
// focus and feeds an optional arrange handler with mouse events. ZuControlManager keeps the
// process-wide table from window handle to control object; ZuControlListInterface is the common
// interface of list boxes and combo boxes.
//
// A control is used on the thread of its window. Registration and unregistration take g_mutex.

#include "ZuString.h"
#include "ZuWindow.h"

class ZuControl : public ZuWindowContext {
public:
    // No window.
    ZuControl() = default;
    // Binds to the dialog item of the context's window and registers it (as create).
    ZuControl(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    // Creates a window and registers it (as create).
    ZuControl(ZuWindowContext* context, const char* name, const ZuWindowStyle& style, int x, int y,
              unsigned long width, unsigned long height);
    ZuControl(const ZuControl&) = delete;
    ZuControl& operator=(const ZuControl&) = delete;
    // Destroys a window it created; a dialog item it was only bound to is detached and left to
    // its dialog.
    ~ZuControl() override;

    // Binds to the dialog item (nothing when the object has a window). Throws ZuControlException
    // "Cannot create GUI control <name>" (id -1) when the item does not exist.
    void create(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    // Creates the window with the style plus WS_TABSTOP as a child of the context (nothing when
    // the object has a window). Throws ZuControlException as above when that fails.
    void create(ZuWindowContext* context, const char* name, const ZuWindowStyle& style, int x,
                int y, unsigned long width, unsigned long height);
    // Destroys the window (also a dialog item) and resets the fields.
    virtual void destroy();
    // The text to put back when the control loses focus; false: nothing.
    virtual bool formatText(ZuString& text) const;
    virtual bool isTextControl() const;
    virtual void getControlArea(RECT& out);
    virtual unsigned long getControlWidth() const;
    virtual unsigned long getControlHeight() const;

    const char* getName() const { return name; }
    unsigned long getControlId() const { return controlId; }
    // The number of a name "#<digits>", else 0.
    unsigned long getNameId() const;
    ZuWindowContext* getWindowContext() const { return context; }
    WNDPROC getPrevWndProc() const { return prevWndProc; }
    void setArangeHandler(ZuWindow::EventHandler* handler) { arrangeHandler = handler; }
    ZuWindow::EventHandler* getArangeHandler() const { return arrangeHandler; }
    void setClientEdge(bool set);

    // Sends a message to the control's window.
    LRESULT send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;

private:
    friend LRESULT zuControlWindowProc(HWND, UINT, WPARAM, LPARAM);
    void registerControl(ZuWindowContext* context, const char* name, unsigned long id);
    // The window went away with its parent: forget it without destroying anything.
    void detach();

    ZuString name;
    unsigned long controlId = 0;
    WNDPROC prevWndProc = nullptr;
    ZuWindowContext* context = nullptr;
    ZuWindow::EventHandler* arrangeHandler = nullptr;
    // The window was made by create with a style (not a dialog item).
    bool ownsWindow = false;
};

// The control window procedure (see ZuControl).
LRESULT zuControlWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

class ZuControlManager {
public:
    // The registered control of the window, or null.
    static ZuControl* getControl(HWND window);
    ZuControlManager() = delete;
};

// The item operations list boxes and combo boxes share. "Not found" and "no selection" are all
// bits set (as an unsigned long).
class ZuControlListInterface {
public:
    virtual ~ZuControlListInterface() = default;
    // Appends (or inserts sorted when the control sorts); sets the data word when data is not
    // null. Returns the index.
    virtual unsigned long addItem(const char* text, void* data) = 0;
    // Inserts text as a new item at index.
    virtual void setItemText(unsigned long index, const char* text) = 0;
    virtual void setItemData(unsigned long index, void* data) = 0;
    virtual void* getItemData(unsigned long index) const = 0;
    virtual void* getItemData() const = 0;
    // False for a bad index (text untouched).
    virtual bool getItemText(unsigned long index, ZuString& text) const = 0;
    virtual bool getItemText(ZuString& text) const = 0;
    // The first item whose whole text equals text, ignoring case.
    virtual unsigned long getItemIdx(const char* text) const = 0;
    virtual unsigned long getItemIdx() const = 0;
    virtual void selectItem(unsigned long index) = 0;
    virtual void removeItem(unsigned long index) = 0;
    virtual void removeAll() = 0;
    virtual unsigned long getItemCount() const = 0;
};
