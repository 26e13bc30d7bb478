#pragma once
// ZuWindowSystem: the window layer's own window manager, the part of the system that the library's
// window, dialog and control classes talk to. It keeps every window as a record behind a
// never-reused handle, one message queue per thread (posted messages, messages sent from other
// threads, timers, the quit request), runs window procedures, builds dialogs from template tables
// and does the dialog keyboard navigation. It renders nothing: a view (ZuWindowView, the GTK
// view on a desktop) is told of every change and feeds user input back as messages. Without a
// view the system is fully usable headless, which is how the tests drive it.
//
// Thread rules: a window belongs to the thread that created it; its procedure runs only there.
// sendMessage and postMessage may be called from any thread; everything else on the window's own
// thread.

#include "ZuRichText.h"
#include "ZuString.h"
#include "ZuWindowTypes.h"

#include <functional>
#include <vector>

class ZuWindowView;

// One item of a dialog template: a child control with its id, class, text, style and its place
// in dialog units.
struct ZuDialogItem {
    ZuULong id = 0;
    const char* className = "";
    const char* text = "";
    ZuULong style = 0;
    ZuULong exStyle = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A dialog template: the dialog's caption, font, styles and place (dialog units) and its items,
// in tab order. Dialog units are quarters of the font's average character width horizontally and
// eighths of its height vertically.
struct ZuDialogTemplate {
    const char* title = "";
    const char* fontName = "";
    ZuULong points = 8;
    ZuULong style = 0;
    ZuULong exStyle = 0;
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    std::vector<ZuDialogItem> items;
};

// One entry of an accelerator table: the key (a virtual key with FVIRTKEY, else a character),
// the modifiers it needs (FSHIFT, FCONTROL, FALT) and the command it sends.
struct ZuAccelerator {
    unsigned char flags = FVIRTKEY;
    unsigned short key = 0;
    unsigned short command = 0;
};

// One item of a list box or combo box.
struct ZuListItem {
    ZuString text;
    LPARAM data = 0;
};

// What the system control classes keep per window; which fields count depends on the class.
struct ZuControlState {
    // Edit: the character limit (0: none) and the selection in bytes.
    ZuULong limit = 0;
    ZuULong selStart = 0;
    ZuULong selEnd = 0;
    // Rich text: the formats, mode, links and events of the text.
    ZuRichText rich;
    // Button: BST_CHECKED or BST_UNCHECKED, and the pushed state.
    unsigned check = BST_UNCHECKED;
    bool pushed = false;
    // List box, combo box, tab control: the items and the selected index (-1: none).
    std::vector<ZuListItem> items;
    LRESULT selection = -1;
    // Trackbar and progress bar.
    int rangeMin = 0;
    int rangeMax = 100;
    int position = 0;
    int step = 10;
    int tickFrequency = 1;
    int pageSize = 0;
    // Status bar: right edges of the parts and their texts.
    std::vector<int> partEdges;
    std::vector<ZuString> partTexts;
    // List view: columns, rows (one text per column), per-row data, image and selection.
    struct Column {
        ZuString text;
        int width = 0;
        bool rightAligned = false;
    };
    struct Row {
        std::vector<ZuString> cells;
        LPARAM data = 0;
        int image = 0;
        bool selected = false;
    };
    std::vector<Column> columns;
    std::vector<Row> rows;
    LRESULT selectionMark = -1;
    ZuULong listExStyle = 0;
    // List view: the image lists of the icon view (large) and the other views (small), and the
    // background image (a file, or -- empty -- none), tiled or once from the top left.
    HIMAGELIST largeImages = nullptr;
    HIMAGELIST smallImages = nullptr;
    ZuString backImage;
    bool backImageTiled = false;
    COLORREF textColor = 0;
    COLORREF textBackColor = 0xFFFFFF;
    COLORREF backColor = 0xFFFFFF;
    // Toolbar buttons and rebar bands.
    struct ToolButton {
        ZuULong command = 0;
        ZuULong image = 0;
        ZuString text;
        bool separator = false;
        ZuULong width = 0;
    };
    std::vector<ToolButton> buttons;
    // Toolbar: the images of its buttons, and those shown while the mouse is over one.
    HIMAGELIST toolImages = nullptr;
    HIMAGELIST hotToolImages = nullptr;
    // Rebar: its bands, left to right, each with its child control, text, sizes, colours or
    // background image, and where it lies in the rebar (pixels; the text, then the child).
    struct Band {
        HWND child = 0;
        ZuString text;
        ZuULong width = 0;
        ZuULong minWidth = 0;
        ZuULong minHeight = 0;
        bool hasColors = false;
        COLORREF foreColor = 0;
        COLORREF backColor = 0;
        HBITMAP image = nullptr;
        RECT area;
        RECT childArea;
    };
    std::vector<Band> bands;
};

// The record of one window. Read by the view on the window's thread.
struct ZuWindowRecord {
    HWND handle = 0;
    HWND parent = 0;
    HWND owner = 0;
    ZuString className;
    ZuString text;
    ZuULong style = 0;
    ZuULong exStyle = 0;
    ZuULong id = 0;
    // Position in the parent's client area (screen for a top-level window) and size, in pixels.
    RECT rect;
    WNDPROC proc = nullptr;
    LPARAM userData = 0;
    HMENU menu = 0;
    HFONT font = nullptr;
    HBITMAP icon = nullptr;
    std::vector<HWND> children;
    ZuControlState control;
    // Dialogs: the dialog procedure, the modal state and the result given to endDialog.
    WNDPROC dialogProc = nullptr;
    bool isDialog = false;
    bool modal = false;
    bool ended = false;
    LRESULT result = 0;
    bool visible = false;
    bool destroying = false;
    bool minimized = false;
    bool maximized = false;
    // The view's drawing context of the whole window while it paints the window's frame
    // (WM_NCPAINT); null otherwise.
    HDC frameDC = nullptr;
    // The view's own data for this window (its widget).
    void* viewData = nullptr;
};

class ZuWindowSystem {
public:
    // Window classes. A class name maps to a window procedure; the system classes "EDIT",
    // "BUTTON", "STATIC", "LISTBOX", "COMBOBOX", "RICHEDIT20A", "msctls_statusbar32",
    // "ToolbarWindow32", "SysListView32", "msctls_trackbar32", "msctls_progress32",
    // "SysTabControl32", "ReBarWindow32" and the dialog class "#32770" always exist.
    // Registering a name again replaces its procedure.
    static void registerClass(const char* className, WNDPROC proc);
    static bool isClassRegistered(const char* className);

    // Creates a window of the class: WM_NCCREATE and WM_CREATE are sent (lParam = createParam),
    // then the view is told and a WS_VISIBLE window is shown. Returns 0 when the class is unknown,
    // the parent is not a window, or WM_NCCREATE / WM_CREATE refused it (the window is then
    // destroyed).
    static HWND createWindow(const char* className, const char* title, ZuULong style,
                             ZuULong exStyle, int x, int y, int width, int height, HWND parent,
                             ZuULong id, void* createParam);
    // WM_DESTROY to the window, then its children are destroyed, then WM_NCDESTROY; its timers
    // and queued messages go with it. False when it is not a window.
    static bool destroyWindow(HWND window);
    static bool isWindow(HWND window);
    // True when the window belongs to the calling thread.
    static bool isWindowThread(HWND window);
    // The record of a live window, or null. Valid until the window is destroyed.
    static ZuWindowRecord* getRecord(HWND window);

    // Messages. sendMessage runs the procedure at once on the window's thread (from another
    // thread: queued for it, and the caller waits, serving messages sent to its own thread
    // meanwhile); 0 for a window that does not exist. postMessage queues for the window's thread
    // (window 0: the calling thread's queue); false when the window does not exist.
    static LRESULT sendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static bool postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Ends the calling thread's message loop once the messages posted before are read.
    static void postQuitMessage(int exitCode);
    // Waits for the calling thread's next message: messages sent from other threads are served
    // inside the wait; posted messages come in order, then WM_TIMER of a due timer. False for
    // WM_QUIT (out.wParam = the exit code).
    static bool getMessage(ZuMessage& out);
    // As getMessage, waiting at most timeoutMs: 1 for a message, 0 for WM_QUIT, -1 when none
    // came in time.
    static int getMessage(ZuMessage& out, int timeoutMs);
    // Takes a message without waiting; false when there is none (or only the quit request, which
    // stays). Serves messages sent from other threads first.
    static bool peekMessage(ZuMessage& out);
    // Calls the procedure of the message's window; 0 when the window is gone.
    static LRESULT dispatchMessage(const ZuMessage& message);
    // Runs the procedure of a window directly (no queue).
    static LRESULT callWindowProc(WNDPROC proc, HWND window, UINT message, WPARAM wParam,
                                  LPARAM lParam);
    // The default window procedure: text, show and enable messages act on the record.
    static LRESULT defWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    // Dialog keyboard handling for a message of the dialog or one of its children: Tab moves the
    // focus, Return presses the default button (or sends IDOK), Escape sends IDCANCEL, unless the
    // focused control claims the key (WM_GETDLGCODE with DLGC_WANTALLKEYS). Other messages of the
    // dialog's windows are dispatched. True when the message belonged to the dialog.
    static bool isDialogMessage(HWND dialog, const ZuMessage& message);

    // Timers: WM_TIMER (wParam = id) to the window every ms milliseconds (at least 1); setting an
    // id again restarts it.
    static bool setTimer(HWND window, ZuULong id, ZuULong ms);
    static bool killTimer(HWND window, ZuULong id);

    // Window words: GWL_WNDPROC, GWL_ID, GWL_STYLE, GWL_EXSTYLE, GWL_USERDATA. set returns the
    // previous value; both return 0 for a window that does not exist.
    static LPARAM getWindowLong(HWND window, int index);
    static LPARAM setWindowLong(HWND window, int index, LPARAM value);

    // Tree and state.
    static HWND getParent(HWND window);
    // Makes window a child of parent, placed at the same position in the new parent's client
    // area; returns the old parent (0 when either is not a window).
    static HWND setParent(HWND window, HWND parent);
    static HWND getDlgItem(HWND dialog, ZuULong id);
    // The next sibling in creation order, or 0.
    static HWND getNextWindow(HWND window);
    // The next child with WS_TABSTOP, visible and enabled, after control (0: the first), wrapping.
    static HWND getNextTabItem(HWND dialog, HWND control);
    static bool setWindowText(HWND window, const char* text);
    static ZuString getWindowText(HWND window);
    static bool showWindow(HWND window, bool show);
    static bool isWindowVisible(HWND window);
    static bool enableWindow(HWND window, bool enable);
    static bool isWindowEnabled(HWND window);
    // Moves and sizes (WM_MOVE, WM_SIZE with SIZE_RESTORED).
    static bool moveWindow(HWND window, int x, int y, int width, int height);
    // Minimise, maximise or restore a top-level window (WM_SIZE with the kind).
    static bool setShowState(HWND window, unsigned sizeKind);
    static bool getWindowRect(HWND window, RECT& out);
    static bool getClientRect(HWND window, RECT& out);
    static bool setTopmost(HWND window, bool topmost);
    static bool bringToFront(HWND window);
    static void invalidate(HWND window);
    // Focus of the calling thread: WM_KILLFOCUS to the old, WM_SETFOCUS to the new window.
    static HWND setFocus(HWND window);
    static HWND getFocus();
    // Tells the view that the window's state changed (for control procedures).
    static void notifyView(HWND window, int change);

    // The mouse cursor. setCursor: the shape the pointer shows now over the window it is in (0:
    // the window's own, the arrow); returns the one set before. Any thread.
    static HCURSOR setCursor(HCURSOR cursor);
    static HCURSOR getCursor();
    // The pointer's position in screen pixels: the view's, or headless the last one set.
    static bool getCursorPos(POINT& out);
    static bool setCursorPos(int x, int y);

    // The keyboard state of the calling thread: a key is down from its WM_KEYDOWN (or
    // WM_SYSKEYDOWN) to its WM_KEYUP as the thread takes them from its queue, or as the view sets
    // it for the key it is handing over. getKeyState has the high bit (0x8000) set for a key
    // that is down.
    static short getKeyState(unsigned key);
    static void setKeyState(unsigned key, bool down);

    // Accelerator tables, registered by resource id (a new one replaces the old).
    static void addAcceleratorTable(ZuULong resourceId, const std::vector<ZuAccelerator>& table);
    static const std::vector<ZuAccelerator>* findAcceleratorTable(ZuULong resourceId);
    // A key-down (virtual-key entries, the modifiers as getKeyState tells them) or character
    // (character entries) of the table: WM_COMMAND (MAKEWPARAM(command, 1), 0) is sent to
    // window and the result is true. False for other messages, a null table or no match.
    static bool translateAccelerator(HWND window, const std::vector<ZuAccelerator>* table,
                                     const ZuMessage& message);
    // The calling thread's input filter: the view offers it a key it is about to hand to a
    // control directly (not through the queue); true consumes the key. ZuSystem::messageLoop
    // installs its accelerators so. setInputFilter returns the filter installed before (the
    // filter is not copied: it must stay valid while installed); filterInput is false without one.
    using InputFilter = std::function<bool(const ZuMessage& message)>;
    static const InputFilter* setInputFilter(const InputFilter* filter);
    static bool filterInput(const ZuMessage& message);
    // Installs a filter for the calling thread while it lives, then the one before again.
    class InputFilterScope {
    public:
        explicit InputFilterScope(const InputFilter* filter) : outer(setInputFilter(filter)) {}
        ~InputFilterScope() { setInputFilter(outer); }
        InputFilterScope(const InputFilterScope&) = delete;
        InputFilterScope& operator=(const InputFilterScope&) = delete;

    private:
        const InputFilter* outer;
    };

    // WM_NCPAINT: the drawing context of the whole window while the view paints its frame
    // (null otherwise, and always headless); releaseDC gives it back.
    static HDC getWindowDC(HWND window);
    static void releaseDC(HWND window, HDC dc);

    // Dialogs. Templates are registered by resource id; a new one replaces the old.
    static void addDialogTemplate(ZuULong resourceId, const ZuDialogTemplate& dialog);
    static const ZuDialogTemplate* findDialogTemplate(ZuULong resourceId);
    // Builds the dialog (class "#32770") and its items, sends WM_INITDIALOG (lParam = param) to
    // dialogProc and shows it when the template says WS_VISIBLE. 0 when there is no template.
    static HWND createDialog(ZuULong resourceId, HWND owner, WNDPROC dialogProc, LPARAM param);
    // Creates the dialog, disables the owner and runs a modal loop until endDialog; then destroys
    // the dialog and returns the result. -1 when it cannot be created. A WM_QUIT read by the
    // loop ends it and is posted again for the outer loop.
    static LRESULT dialogBox(ZuULong resourceId, HWND owner, WNDPROC dialogProc, LPARAM param);
    static bool endDialog(HWND dialog, LRESULT result);
    // Pixel size of dialog units for the font (view metrics, or 6 by 13 per 8 points headless).
    static void dialogBaseUnits(const char* fontName, ZuULong points, int& cx, int& cy);

    // The view: null runs headless. Set once before the first window; not owned.
    static void setView(ZuWindowView* view);
    static ZuWindowView* getView();

    ZuWindowSystem() = delete;
};

// The largest prefix of text, at most maxBytes long, that ends on a UTF-8 character boundary.
ZuULong zuUtf8Prefix(const char* text, ZuULong length, ZuULong maxBytes);
// The number of UTF-8 characters in the bytes.
ZuULong zuUtf8Count(const char* text, ZuULong length);
