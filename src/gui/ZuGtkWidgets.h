#pragma once
// The GTK view's parts (private to the view): the record of one window's widgets and the helpers
// they share. ZuGtkView.cpp builds and updates the windows and the common controls;
// ZuGtkControlViews.cpp the rich text, list view, toolbar, rebar and the trackbar's movement. Everything here runs on the
// view's thread.

#include "ZuException.h"
#include "ZuSystem.h"
#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <gtk/gtk.h>

#include <exception>
#include <string>

namespace zugtk {

// The widgets of one window.
struct Widgets {
    HWND window = 0;
    GtkWidget* outer = nullptr;   // placed in the parent (or the top-level GtkWindow)
    GtkWidget* inner = nullptr;   // the control itself
    GtkWidget* fixed = nullptr;   // where children are placed (containers)
    GtkListStore* store = nullptr;
    GtkWidget* menuBar = nullptr;   // top-level windows
    bool updating = false;        // the view is changing the widget: its signals are not input
    bool dead = false;
    ZuULong style = 0;            // the window's style as the view last showed it
};

// Runs a GTK callback's work: no exception may cross into GTK's C code.
template <class F>
void guarded(const char* where, F f)
{
    try {
        f();
    } catch (const ZuException& e) {
        ZuSystem::logMessage(ZuFormattedString("%s: %s", where, e.toString()));
    } catch (const std::exception& e) {
        ZuSystem::logMessage(ZuFormattedString("%s: %s", where, e.what()));
    } catch (...) {
        ZuSystem::logMessage(ZuFormattedString("%s: unknown exception", where));
    }
}

// Input from a widget: sent on the window's own thread, posted to another thread's window (the
// view thread never waits for another thread, which may itself be waiting for the view).
void deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The top-level window of a window.
HWND topLevelOf(HWND window);
// A byte offset in UTF-8 text as a character offset.
int charOffset(const char* text, ZuULong bytes);
// Replaces the widget's style sheet kept under key (none when sheet is empty).
void setStyleSheet(GtkWidget* widget, const char* key, const std::string& sheet);
// A colour in style-sheet form, "rgb(r,g,b)".
std::string cssColor(COLORREF c);
// The window's font (WM_SETFONT) on its widget: the library's default font is the desktop's
// own; another font is shown by its face, size (scaled as the dialogs are), weight and style.
void updateFont(Widgets& w, const ZuWindowRecord& r);
// True when the view's signals of the widget are the user's input (not the view's own change).
inline bool isInput(const Widgets* w)
{
    return !w->dead && !w->updating;
}

// Rich text ("RICHEDIT20A"): a text view showing the runs' formats and the links, reporting
// clicks on characters (ZU_WM_VIEWCLICK).
void buildRichText(Widgets& w);
void updateRichText(Widgets& w, const ZuWindowRecord& r, ZuWindowView::Change change);

// List view ("SysListView32"): an icon view (LVS_ICON, with the large images) or a tree view
// (the other views, with the small images in the first column) over its rows, with the
// background image. buildListView leaves inner to be connected by the caller when it is a
// tree view.
bool buildListView(Widgets& w, const ZuWindowRecord& r);
void fillListView(Widgets& w, const ZuWindowRecord& r);
// Its colours and background image (a change of its state).
void updateListLook(Widgets& w, const ZuWindowRecord& r);

// Toolbar ("ToolbarWindow32"): clipped to its window's rectangle, buttons with the image list's images (the hot list's while the
// mouse is over one) and their texts; a click is WM_COMMAND of the button to the parent.
void buildToolbar(Widgets& w);
void fillToolbar(Widgets& w, const ZuWindowRecord& r);

// Trackbar ("msctls_trackbar32"): the page keys and a click in the channel beside the thumb move
// the scale by its page increment.
void connectTrackbar(Widgets& w);

// Rebar ("ReBarWindow32"): a client area whose bands (background, grip, text, borders) are drawn
// under its children.
void connectRebar(Widgets& w);

}  // namespace zugtk
