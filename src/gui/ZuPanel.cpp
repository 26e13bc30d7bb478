/*
 * Turns raw window messages into overridable calls on panels, dialogs and scrollable child panels,
 * and wraps the desktop's file choosers and opener. Messages enter through onWindowMessage, which
 * finds the child control by its handle and passes the event to onPanelCommand or onPanelNotify;
 * dialogs forward to that same path, while a scroll panel takes its scroll messages first. The
 * brush, image and colours set beforehand are read when erase, paint and colour messages arrive. A
 * dialog's handle enters the dialog registry at creation and leaves it at destruction.
 */
#include "ZuPanel.h"

#include "OsProcess.h"
#include "ZuBitmap.h"
#include "ZuControls.h"
#include "ZuException.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"
#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <algorithm>

namespace {

// Opens a link of a rich-text child with the desktop's browser; a "www." name is a web address.
void openLink(const ZuString& text)
{
    ZuString url(text);
    if (ZuString(text).toLowerCase().startsWith("www.")) {
        url = "http://";
        url.append(text);
    }
    zuOpenWithDesktop(url);
}

}  // namespace

// ---- ZuPanel ----

ZuPanel::~ZuPanel()
{
    replaceBrush(nullptr);
}

// backBrush is a heap ZuBrush behind the HBRUSH type, owned by the panel. New brushes must come
// through here so the former one is freed; a handle taken earlier from getBackBrush is dead
// afterwards. Deleting null is harmless, which covers the first call.
void ZuPanel::replaceBrush(HBRUSH brush)
{
    delete static_cast<ZuBrush*>(backBrush);
    backBrush = brush;
}

void ZuPanel::setColor(unsigned long text, unsigned long back)
{
    // Replaces a tile brush as well; an image kept in backImage stays and is still painted over
    // the new colour.
    replaceBrush(new ZuBrush{static_cast<COLORREF>(back), nullptr});
    textColor = static_cast<COLORREF>(text);
    eraseBackground = true;
    invalidateWindow();
}

void ZuPanel::setBackgroundImage(const ZuBitmap& image, BkMode mode, bool erase)
{
    backMode = mode;
    eraseBackground = erase;
    if (mode == BK_TILE) {
        // The brush refers to the image, so a tiled image must stay alive too. Clearing backImage
        // keeps onWindowRestore from painting an earlier image over the tiles.
        replaceBrush(new ZuBrush{0, &image});
        backImage = nullptr;
    } else {
        backImage = &image;
    }
    invalidateWindow();
}

void ZuPanel::onPanelCommand(unsigned long, unsigned long, ZuControl*) {}

long ZuPanel::onPanelNotify(unsigned long, unsigned long, ZuControl*, const NMHDR*)
{
    return 0;
}

long ZuPanel::onNotify(const NMHDR* header)
{
    ZuControl* control = ZuControlManager::getControl(header->hwndFrom);
    unsigned long id = static_cast<unsigned long>(header->idFrom);
    // A control whose numeric id is 0 is identified by its name id instead, so handlers can still
    // tell it apart; WM_COMMAND does the same.
    if (id == 0 && control != nullptr)
        id = control->getNameId();
    if (header->code == EN_LINK) {
        const auto* link = reinterpret_cast<const ZuLinkNotify*>(header);
        auto* rich = dynamic_cast<ZuControlRichText*>(control);
        // A link opens on the left button press alone. Other link messages are dropped and, like
        // tab changes below, do not reach onPanelNotify.
        if (rich != nullptr && link->message == WM_LBUTTONDOWN) {
            ZuString url;
            rich->getTextRange(url, link->from, link->to);
            openLink(url);
        }
        return 0;
    }
    if (header->code == TCN_SELCHANGE) {
        if (tabControl != nullptr)
            tabControl->setFocusPage(tabControl->getSelectedIndex());
        return 0;
    }
    return onPanelNotify(id, static_cast<unsigned long>(header->code), control, header);
}

long ZuPanel::onWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_COMMAND: {
        // lParam is the control's handle, or 0 for a menu or accelerator. wParam packs the id into
        // its low word and the code into its high word: 0x00020065 gives id 101 and code 2.
        ZuControl* control = ZuControlManager::getControl(static_cast<HWND>(lParam));
        unsigned long id = LOWORD(wParam);
        if (id == 0 && control != nullptr)
            id = control->getNameId();
        onPanelCommand(id, HIWORD(wParam), control);
        return 1;
    }
    case WM_NOTIFY:
        return lParam != 0 ? onNotify(reinterpret_cast<const NMHDR*>(lParam)) : 0;
    case WM_ERASEBKGND:
        return eraseBackgroundWith(reinterpret_cast<HDC>(wParam));
    case WM_CTLCOLOREDIT: {
        // wParam, when set, takes the text colour (what the device context would be given).
        auto* edit = dynamic_cast<ZuControlEdit*>(ZuControlManager::getControl(static_cast<HWND>(lParam)));
        // Returning 0 supplies no brush; the text colour behind wParam is then left untouched as
        // well.
        if (edit == nullptr || !edit->isTextControl() || edit->getBackColorBrush() == nullptr)
            return 0;
        if (wParam != 0)
            *reinterpret_cast<COLORREF*>(wParam) = edit->getTextColor();
        return reinterpret_cast<long>(edit->getBackColorBrush());
    }
    case WM_CTLCOLORDLG:
    case WM_CTLCOLORSTATIC:
        return reinterpret_cast<long>(backBrush);
    default:
        return 0;
    }
}

long ZuPanel::eraseBackgroundWith(HDC dc)
{
    // 0 reports that nothing was erased. Dialogs start in this state, until setColor or
    // setBackgroundImage turns erasing on.
    if (!eraseBackground)
        return 0;
    // The stock light grey brush stands in when there is no brush of the panel's own.
    static const ZuBrush LIGHT_GRAY{RGB(192, 192, 192), nullptr};
    RECT area;
    getClientArea(area);
    (backBrush != nullptr ? *static_cast<const ZuBrush*>(backBrush) : LIGHT_GRAY).fill(dc, area);
    return 1;
}

void ZuPanel::onWindowRestore(HDC dc, const RECT& area)
{
    if (backImage == nullptr)
        return;
    if (backMode == BK_TOPLEFT) {
        // With one rectangle as both source and target, image pixel (x, y) lands on window pixel
        // (x, y), and only the area to restore is drawn.
        backImage->toDevice(dc, area, area);
    } else if (backMode == BK_CENTER) {
        long width = static_cast<long>(backImage->getWidth());
        long height = static_cast<long>(backImage->getHeight());
        // The sizes are made signed because an image larger than the window needs a negative
        // origin: a 400 wide image in a 300 wide window starts at -50 and loses 50 pixels on each
        // side; a 100 wide one starts at 100.
        long x = (static_cast<long>(getWindowWidth()) - width) / 2;
        long y = (static_cast<long>(getWindowHeight()) - height) / 2;
        RECT source{0, 0, static_cast<int>(width), static_cast<int>(height)};
        RECT target{static_cast<int>(x), static_cast<int>(y), static_cast<int>(x + width),
                    static_cast<int>(y + height)};
        backImage->toDevice(dc, source, target);
    }
}

void ZuPanel::onWindowResize(unsigned long width, unsigned long height)
{
    if (tabControl == nullptr)
        return;
    RECT display{0, 0, static_cast<int>(width), static_cast<int>(height)};
    // Reduces the full client rectangle to the page area, where the current page's content window
    // is placed below. The control itself takes the full size.
    tabControl->adjustRect(display, false);
    tabControl->resizeWindow(width, height, false);
    HWND content = tabControl->getContentWindow(tabControl->getPage());
    if (content != 0)
        ZuWindowSystem::moveWindow(content, display.left, display.top, display.right - display.left,
                                   display.bottom - display.top);
}

// ---- ZuDialog ----

ZuDialog::ZuDialog(ZuWindowContext* context, unsigned long id) : resourceId(id), owner(context)
{
    eraseBackground = false;
}

ZuDialog::ZuDialog()
{
    eraseBackground = false;
}

ZuDialog::~ZuDialog()
{
    // Once this body ends, virtual calls no longer reach ZuDialog, so a later destruction would
    // bypass onWindowDestroy and leave the handle in the dialog registry.
    ZuWindow::destroy();
}

void ZuDialog::init(ZuWindowContext* context, unsigned long id)
{
    owner = context;
    resourceId = id;
}

int ZuDialog::show(bool isModal)
{
    creation.window = this;
    creation.handler = this;
    // Must be set before the window is made: onDialogInit can run before dialogBox returns, and a
    // close called from there chooses its branch by this flag.
    modal = isModal;
    HWND ownerWindow = owner != nullptr ? owner->getWindowHandle() : 0;
    LPARAM param = reinterpret_cast<LPARAM>(&creation);
    if (modal) {
        LRESULT result = ZuWindowSystem::dialogBox(static_cast<ZuULong>(resourceId), ownerWindow,
                                                   zuLibraryWindowProc, param);
        // The dialog is over by now, so its handle is cleared before anything can throw. -1 is
        // reserved for failure: closing a modal dialog with -1 ends in the exception too.
        setWindowHandle(0);
        if (result == -1)
            throw ZuDialogException("Cannot create modal dialog.", -1);
        return static_cast<int>(result);
    }
    HWND window = ZuWindowSystem::createDialog(static_cast<ZuULong>(resourceId), ownerWindow,
                                               zuLibraryWindowProc, param);
    if (window == 0)
        throw ZuDialogException("Cannot create non modal dialog.", -1);
    setWindowHandle(window);
    return 1;
}

void ZuDialog::close(int result)
{
    HWND window = getWindowHandle();
    if (window == 0)
        return;
    // endDialog lets the dialogBox call waiting inside show return with result. A modeless dialog
    // has no waiting call, so result is ignored there.
    if (modal)
        ZuWindowSystem::endDialog(window, result);
    else
        ZuWindowSystem::destroyWindow(window);
    setWindowHandle(0);
}

void ZuDialog::onWindowCreate()
{
    registeredWindow = getWindowHandle();
    // Registration comes before onDialogInit, so the subclass's own setup already runs as a
    // registered dialog.
    ZuSystem::addDialogWindow(registeredWindow);
    onDialogInit();
}

void ZuDialog::onWindowClose()
{
    // The subclass hears of a close request only while the registry still holds the window.
    if (ZuSystem::isDialogWindow(registeredWindow))
        onDialogClose();
}

void ZuDialog::onWindowDestroy()
{
    ZuSystem::removeDialogWindow(registeredWindow);
    registeredWindow = 0;
}

long ZuDialog::onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return ZuPanel::onWindowMessage(window, message, wParam, lParam);
}

// ---- ZuPanelClient ----

void ZuPanelClient::create(ZuWindowContext* parent, ZuWindow::EventHandler* handler)
{
    RECT area;
    if (parent != nullptr)
        parent->getClientArea(area);
    ZuWindowStyle style(g_systemInfo.getProgramName(), WS_CHILD | WS_CLIPCHILDREN | WS_VISIBLE,
                        WS_EX_CONTROLPARENT | WS_EX_CLIENTEDGE);
    // The window class carries the program's name and serves both create overloads, so it is
    // registered only when not yet there.
    if (!ZuWindowSystem::isClassRegistered(style.className))
        ZuWindowSystem::registerClass(style.className, zuLibraryWindowProc);
    ZuWindow::create(parent, "", handler, style, 0, 0, static_cast<unsigned long>(area.right),
                     static_cast<unsigned long>(area.bottom));
    // No window is smaller than a content size of 0, so fitAxis keeps both bars hidden until a
    // larger size is set.
    setContentSize(0, 0);
    setColor(0, RGB(204, 204, 204));
}

void ZuPanelClient::create(ZuWindowContext* parent, ZuWindow::EventHandler* handler,
                           unsigned long width, unsigned long height)
{
    ZuWindowStyle style(g_systemInfo.getProgramName(),
                        WS_CHILD | WS_CLIPCHILDREN | WS_VSCROLL | WS_VISIBLE,
                        WS_EX_CONTROLPARENT | WS_EX_CLIENTEDGE);
    if (!ZuWindowSystem::isClassRegistered(style.className))
        ZuWindowSystem::registerClass(style.className, zuLibraryWindowProc);
    ZuWindow::create(parent, "", handler, style, 0, 0, width, height);
    setContentSize(width, height);
    setColor(0, RGB(204, 204, 204));
}

void ZuPanelClient::setContentSize(unsigned long width, unsigned long height)
{
    // Only stores the size; the scroll bars follow at the next onWindowResize.
    contentWidth = width;
    contentHeight = height;
}

void ZuPanelClient::scrollChildren(int dx, int dy)
{
    ZuWindowRecord* record = ZuWindowSystem::getRecord(getWindowHandle());
    if (record == nullptr)
        return;
    // Children keep their size and move from where they are now. Their unscrolled places are not
    // stored, so callers must add each move to scrollX or scrollY to be able to undo it.
    for (HWND child : record->children) {
        ZuWindowRecord* c = ZuWindowSystem::getRecord(child);
        ZuWindowSystem::moveWindow(child, c->rect.left + dx, c->rect.top + dy,
                                   c->rect.right - c->rect.left, c->rect.bottom - c->rect.top);
    }
}

long ZuPanelClient::onWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message != WM_HSCROLL && message != WM_VSCROLL)
        return ZuPanel::onWindowMessage(window, message, wParam, lParam);
    bool vertical = message == WM_VSCROLL;
    ScrollBar& bar = vertical ? vBar : hBar;
    int old = bar.position;
    int pos = old;
    switch (LOWORD(wParam)) {
    case SB_LINEUP: pos -= 1; break;
    case SB_LINEDOWN: pos += 1; break;
    case SB_PAGEUP: pos -= bar.page; break;
    case SB_PAGEDOWN: pos += bar.page; break;
    case SB_THUMBTRACK: pos = static_cast<int>(HIWORD(wParam)); break;
    // The jumps to top and bottom act on the vertical bar alone; horizontally pos stays at old and
    // nothing moves.
    case SB_TOP: if (vertical) pos = bar.minimum; break;
    case SB_BOTTOM: if (vertical) pos = bar.maximum; break;
    default: break;
    }
    // The position is clamped as a scroll bar does: the page must fit before the maximum.
    int highest = std::max(bar.minimum, bar.maximum - std::max(bar.page, 1) + 1);
    // Children move against the bar. With maximum 500, page 200 and position 0, a page down asks
    // for 200, below the limit of 301; delta is -200, the children go up by 200 and scrollY
    // becomes -200. A request for 500 is held at 301.
    bar.position = std::clamp(pos, bar.minimum, highest);
    int delta = old - bar.position;
    if (delta != 0) {
        scrollChildren(vertical ? 0 : delta, vertical ? delta : 0);
        (vertical ? scrollY : scrollX) += delta;
    }
    return 0;
}

void ZuPanelClient::fitAxis(unsigned long size, unsigned long content, int& scroll, ScrollBar& bar,
                            bool vertical)
{
    // scroll is zero or negative, so subtracting it adds the scrolled distance, even though the
    // cast wraps: size 200 and scroll -100 give 300, which is less than a content of 500, and the
    // bar becomes 0 to 500, page 200, position 100.
    if (size < content && size - static_cast<unsigned long>(scroll) < content) {
        bar = ScrollBar{0, static_cast<int>(content), static_cast<int>(size), -scroll, true};
        return;
    }
    // Moving the children by the opposite of the accumulated scroll returns them to their
    // unscrolled places: -120 is undone by +120.
    if (scroll != 0) {
        scrollChildren(vertical ? 0 : -scroll, vertical ? -scroll : 0);
        scroll = 0;
    }
    bar.visible = false;
    bar.position = 0;
}

void ZuPanelClient::onWindowResize(unsigned long width, unsigned long height)
{
    fitAxis(width, contentWidth, scrollX, hBar, false);
    fitAxis(height, contentHeight, scrollY, vBar, true);
    ZuPanel::onWindowResize(width, height);
}

// ---- ZuFileSelectDialog ----

ZuFileSelectDialog::ZuFileSelectDialog(ZuWindowContext* owner, const char* filterList)
    : context(owner), filter(filterList != nullptr ? filterList : "")
{
}

bool ZuFileSelectDialog::run(int mode, const char* title)
{
    ZuWindowView* view = ZuWindowSystem::getView();
    if (view == nullptr)
        return false;
    ZuString directory;
    ZuSystem::getCurrentDirectory(directory);
    ZuString chosen;
    // An initial path wins over the filename; without one, the last choice or preset name is the
    // starting point.
    const char* start = initialPath.length() != 0 ? static_cast<const char*>(initialPath)
                                                  : static_cast<const char*>(filename);
    bool ok = view->chooseFile(context != nullptr ? context->getWindowHandle() : 0, mode, title,
                               start, chosen);
    // An empty string means the directory could not be read, so there is nothing to go back to.
    if (directory.length() != 0)
        ZuSystem::setCurrentDirectory(directory);
    // After a cancel, getFilename still returns the earlier name.
    if (ok)
        filename = chosen;
    return ok;
}

bool ZuFileSelectDialog::showOpenDialog(const char* title)
{
    // The mode passed to the view is 0 for open, 1 for save and 2 for a folder.
    return run(0, title);
}

bool ZuFileSelectDialog::showSaveDialog(const char* title)
{
    return run(1, title);
}

bool ZuFileSelectDialog::showFolderDialog(const char* title)
{
    return run(2, title);
}

bool zuOpenWithDesktop(const char* target)
{
    if (target == nullptr || *target == 0)
        return false;
    // The list is the whole argument vector, so the program's name comes first; target stays one
    // argument even with spaces in it.
    return os::spawnInBackground("xdg-open", {"xdg-open", target});
}
