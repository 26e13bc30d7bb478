#pragma once
// Panels and dialogs:
// - ZuPanel: a window that is its own event handler. It turns WM_COMMAND and WM_NOTIFY of its
//   child controls into onPanelCommand / onPanelNotify keyed by control id, colours its
//   background and its static and edit children, paints an optional background image, opens
//   clicked links of rich-text children and lays out a bound tab control.
// - ZuDialog: a panel made from a dialog template (ZuWindowSystem::addDialogTemplate), modal or
//   modeless, with onDialogInit and onDialogClose to implement.
// - ZuPanelClient: a scrollable child panel.
// - ZuFileSelectDialog: the desktop's open, save and folder choosers.
// All run on the thread that owns the window.

#include "ZuString.h"
#include "ZuWindow.h"

class ZuBitmap;
class ZuControl;
class ZuControlTab;

class ZuPanel : public ZuWindow, public ZuWindow::EventHandler {
public:
    enum BkMode { BK_TOPLEFT = 1, BK_CENTER = 2, BK_TILE = 3 };

    // No window yet (a subclass creates it through ZuWindow::create or as a dialog).
    ZuPanel() = default;
    ZuPanel(const ZuPanel&) = delete;
    ZuPanel& operator=(const ZuPanel&) = delete;
    // Frees the brush and destroys the window when owned.
    ~ZuPanel() override;

    // Solid background of backColor and text colour of static children; the background is
    // erased from then on.
    void setColor(unsigned long textColor, unsigned long backColor);
    // BK_TILE: a pattern brush of the image; other modes keep a pointer to the image, which must
    // outlive the panel.
    void setBackgroundImage(const ZuBitmap& image, BkMode mode, bool erase);
    void setTabControl(ZuControlTab& tab) { tabControl = &tab; }

    // A command of a child control, a menu or an accelerator (control null when not registered).
    virtual void onPanelCommand(unsigned long id, unsigned long code, ZuControl* control);
    // A notification of a child control; the result is the message's result.
    virtual long onPanelNotify(unsigned long id, unsigned long code, ZuControl* control,
                               const NMHDR* header);

    void onWindowRestore(HDC dc, const RECT& area) override;
    void onWindowResize(unsigned long width, unsigned long height) override;
    long onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
    using ZuWindow::EventHandler::onWindowRestore;

    // The background colour set by setColor (or a tiled image's brush); null for none.
    HBRUSH getBackBrush() const { return backBrush; }
    unsigned long getTextColor() const { return textColor; }

protected:
    HBRUSH backBrush = nullptr;
    COLORREF textColor = 0;
    const ZuBitmap* backImage = nullptr;
    BkMode backMode = BK_CENTER;
    bool eraseBackground = true;
    ZuControlTab* tabControl = nullptr;

private:
    void replaceBrush(HBRUSH brush);
    long onNotify(const NMHDR* header);
    // WM_ERASEBKGND: with eraseBackground, the client area filled with the brush (light grey
    // without one); 1 when erased.
    long eraseBackgroundWith(HDC dc);
};

class ZuDialog : public ZuPanel {
public:
    ZuDialog(ZuWindowContext* context, unsigned long resourceId);
    ZuDialog();
    // Destroys the window (when owned) while the dialog's own handlers still exist.
    ~ZuDialog() override;
    void init(ZuWindowContext* context, unsigned long resourceId);

    // Modal: runs until close and returns the value given to close; throws ZuDialogException
    // "Cannot create modal dialog." (id -1). Modeless: creates the window and returns 1; throws
    // ZuDialogException "Cannot create non modal dialog." (id -1).
    int show(bool modal);
    // Ends a modal dialog with result, or destroys a modeless one; then the handle is null.
    // Without a window: nothing.
    void close(int result);
    bool isModal() const { return modal; }

    // Called once the window exists and is registered.
    virtual void onDialogInit() = 0;
    // The user asked to close (WM_CLOSE); the library never closes a dialog itself.
    virtual void onDialogClose() = 0;

    void onWindowCreate() override;
    void onWindowClose() override;
    void onWindowDestroy() override;
    long onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    bool modal = false;
    unsigned long resourceId = 0;
    ZuWindowContext* owner = nullptr;
    ZuDialogCreation creation;
    // The handle the registry holds (close clears the object's handle before WM_DESTROY).
    HWND registeredWindow = 0;
};

class ZuPanelClient : public ZuPanel {
public:
    // A child of the library class covering the context's client area; content size 0 by 0.
    void create(ZuWindowContext* context, ZuWindow::EventHandler* handler);
    // A child at (0, 0) of width by height with a vertical scroll bar; content width by height.
    void create(ZuWindowContext* context, ZuWindow::EventHandler* handler, unsigned long width,
                unsigned long height);

    void onWindowResize(unsigned long width, unsigned long height) override;
    long onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;

    // Scroll request codes of WM_HSCROLL / WM_VSCROLL (low word of wParam).
    enum { SB_LINEUP = 0, SB_LINEDOWN = 1, SB_PAGEUP = 2, SB_PAGEDOWN = 3, SB_THUMBTRACK = 5,
           SB_TOP = 6, SB_BOTTOM = 7 };
    struct ScrollBar {
        int minimum = 0;
        int maximum = 0;
        int page = 0;
        int position = 0;
        bool visible = false;
    };
    const ScrollBar& getScrollBar(bool vertical) const { return vertical ? vBar : hBar; }
    int getScrollX() const { return scrollX; }
    int getScrollY() const { return scrollY; }
    void setContentSize(unsigned long width, unsigned long height);

private:
    void fitAxis(unsigned long size, unsigned long content, int& scroll, ScrollBar& bar, bool vertical);
    void scrollChildren(int dx, int dy);

    unsigned long contentWidth = 0;
    unsigned long contentHeight = 0;
    int scrollX = 0;
    int scrollY = 0;
    ScrollBar hBar;
    ScrollBar vBar;
};

class ZuFileSelectDialog {
public:
    // filter: pairs of description and pattern, each ended by NUL, the list by a second NUL; not
    // copied, must outlive the object.
    explicit ZuFileSelectDialog(ZuWindowContext* context = nullptr, const char* filter = "");
    void setExtension(const char* filter) { this->filter = filter; }
    void setInitialFilename(const char* name) { filename = name; }
    void setInitialPath(const char* path) { initialPath = path; }
    // True when the user chose a file (getFilename); false on cancel or without a desktop. The
    // current directory is the same afterwards.
    bool showOpenDialog(const char* title);
    bool showSaveDialog(const char* title);
    // Chooses a folder instead of a file.
    bool showFolderDialog(const char* title);
    const char* getFilename() const { return filename; }
    unsigned long getExtensionIndex() const { return extensionIndex; }

private:
    bool run(int mode, const char* title);

    ZuWindowContext* context;
    const char* filter;
    ZuString filename;
    ZuString initialPath;
    unsigned long extensionIndex = 1;
};

// Opens a URL or a file with the desktop's default application (xdg-open, started with an
// argument vector). False when it cannot be started.
bool zuOpenWithDesktop(const char* target);
