/*
 * Shows the program's windows and controls as GTK widgets and turns GTK's signals back into window
 * messages. The window system calls the view's overrides; onView takes their work to the one
 * thread that may touch GTK, where a window's record is read and its Widgets entry brought in line
 * with it. Input travels the other way: static signal handlers receive that same entry as their
 * data and send, post or record what the person did. The entry's updating flag keeps the two
 * directions apart, so that what the view sets itself is not taken for input. A window must be
 * created here before its changes have an effect.
 */
#include "ZuGtkView.h"

#include "ZuBitmap.h"
#include "ZuGtkWidgets.h"
#include "ZuControls.h"
#include "ZuException.h"
#include "ZuMenu.h"
#include "ZuSystem.h"
#include "ZuSystemControls.h"
#include "ZuWindowSystem.h"

#include <gtk/gtk.h>
#include <dlfcn.h>
#include <glib/gstdio.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using zugtk::charOffset;
using zugtk::deliver;
using zugtk::guarded;
using zugtk::topLevelOf;
using zugtk::Widgets;

// Knows just the keys that steer a dialog; the result 0 tells onKeyPress that the key belongs to
// the control. Shift+Tab arrives from GDK as GDK_KEY_ISO_Left_Tab and becomes the same VK_TAB, so
// the result alone does not tell the direction of the move.
unsigned virtualKey(guint keyval)
{
    switch (keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab: return VK_TAB;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter: return VK_RETURN;
    case GDK_KEY_Escape: return VK_ESCAPE;
    default: return 0;
    }
}

// The thread that constructs the view becomes the view thread for good, so it must be the one that
// later calls wait. In a window's Widgets entry, outer is the widget that is placed, sized, shown
// and destroyed, while inner is the one that holds the text, state and focus; they differ where a
// scrolled window wraps the control. A non-null fixed means that children can be placed in it.
class GtkView : public ZuWindowView {
public:
    GtkView() : viewThread(std::this_thread::get_id()) {}

    void created(HWND window) override
    {
        onView([&] { build(window); });
    }

    void destroyed(HWND window) override
    {
        // The order matters. The entry is marked dead and leaves the map before
        // gtk_widget_destroy, because tearing down a widget can emit signals whose handlers still
        // get this entry as their data; they see dead and return. The entry itself is deleted
        // last, when its widget can no longer signal. A window without an entry is ignored, so a
        // second call does nothing.
        onView([&] {
            auto it = widgets.find(window);
            if (it == widgets.end())
                return;
            Widgets* w = it->second;
            w->dead = true;
            if (pointerOver == w)
                pointerOver = nullptr;
            widgets.erase(it);
            trays.erase(window);
            if (w->outer != nullptr)
                gtk_widget_destroy(w->outer);
            delete w;
        });
    }

    void changed(HWND window, Change change) override
    {
        onView([&] {
            auto it = widgets.find(window);
            ZuWindowRecord* record = ZuWindowSystem::getRecord(window);
            // A change can arrive for a window that has no widget yet or whose record is already
            // gone; it is dropped.
            if (it == widgets.end() || record == nullptr)
                return;
            Widgets& w = *it->second;
            // Setting a widget's text, selection or value emits the same signals as the person's
            // input would. Handlers that ask isInput stay silent while this flag is set; without
            // it each programmatic change would come back as an input message.
            w.updating = true;
            update(w, *record, change);
            w.updating = false;
        });
    }

    bool isViewThread() const override { return std::this_thread::get_id() == viewThread; }

    // Runs one iteration of the main context, which blocks until something is ready. It can return
    // for a source of another kind long before the timeout, so the caller has to check its own
    // condition again. A negative timeout sets no limit; 0 still goes through a timer, which is
    // due at once.
    void wait(int timeoutMs) override
    {
        guint source = 0;
        // The timer gets the address of the local variable source. If it fires, timeoutFired sets
        // the variable to 0 and removes the timer by its return value; if another event ended the
        // wait, the id is still there and is removed below. So the timer does not outlive this
        // stack frame, and an id that is already gone is not removed twice.
        if (timeoutMs >= 0)
            source = g_timeout_add(static_cast<guint>(timeoutMs), timeoutFired, &source);
        g_main_context_iteration(nullptr, TRUE);
        if (source != 0)
            g_source_remove(source);
    }

    // Needs no onView: g_main_context_wakeup may be called from another thread, and it is what
    // ends a blocking iteration in wait.
    void wake() override { g_main_context_wakeup(nullptr); }

    void dialogBaseUnits(const char*, ZuULong points, int& cx, int& cy) override
    {
        onView([&] {
            PangoContext* context = gdk_pango_context_get();
            PangoLayout* layout = pango_layout_new(context);
            // Controls show the desktop's own font, so the units come from it; a template
            // written for another size than the usual 8 points scales with it.
            gchar* name = nullptr;
            g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
            PangoFontDescription* font = pango_font_description_from_string(name != nullptr ? name : "Sans 10");
            g_free(name);
            // Pango reports size 0 for a font description without a size, such as a bare family
            // name. Scaling 0 would leave it at 0, so 10 points stand in first.
            if (pango_font_description_get_size(font) <= 0)
                pango_font_description_set_size(font, 10 * PANGO_SCALE);
            // With a desktop font of 10 points, a template written for 8 points gives scale 1.0
            // and is measured at 10 points; one written for 12 points gives 1.5 and is measured at
            // 15. Points of 0 count as 8.
            double scale = (points == 0 ? 8 : points) / 8.0;
            pango_font_description_set_size(
                font, static_cast<gint>(pango_font_description_get_size(font) * scale));
            pango_layout_set_font_description(layout, font);
            // The sample holds 52 letters, so width / 26 is twice the average width, and adding 1
            // before halving rounds it. A width of 364 pixels gives 364 / 26 = 14, then (14 + 1) /
            // 2 = 7; a width of 390 gives 15, then 16 / 2 = 8. Both results stay at least 1, so
            // that a caller can divide by them.
            pango_layout_set_text(layout, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", -1);
            int width = 0;
            int height = 0;
            pango_layout_get_pixel_size(layout, &width, &height);
            // The average character width as the dialog manager rounds it.
            cx = std::max(1, (width / 26 + 1) / 2);
            cy = std::max(1, height);
            pango_font_description_free(font);
            g_object_unref(layout);
            g_object_unref(context);
        });
    }

    void screenSize(int& width, int& height) override
    {
        onView([&] {
            GdkDisplay* display = gdk_display_get_default();
            GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
            // A display need not name a primary monitor; the first one is used then. With no
            // monitor at all the area keeps its preset 1024 by 768, so the caller gets a usable
            // size in each case.
            if (monitor == nullptr)
                monitor = gdk_display_get_monitor(display, 0);
            GdkRectangle area{0, 0, 1024, 768};
            if (monitor != nullptr)
                gdk_monitor_get_geometry(monitor, &area);
            width = area.width;
            height = area.height;
        });
    }

    int screenDpi() override
    {
        int dpi = 96;
        onView([&] {
            double resolution = gdk_screen_get_resolution(gdk_screen_get_default());
            // GDK returns -1 when no resolution is set, and the usual 96 stays. Adding 0.5 rounds
            // to the nearest whole number: 95.6 becomes 96, not 95.
            if (resolution > 0)
                dpi = static_cast<int>(resolution + 0.5);
        });
        return dpi;
    }

    bool messageBox(HWND owner, const char* text, const char* caption, int kind) override
    {
        // The texts are copied at once because the path for other threads returns before the box
        // is built, when the caller's pointers may no longer be valid. A null pointer becomes an
        // empty text.
        std::string body = text != nullptr ? text : "";
        std::string title = caption != nullptr ? caption : "";
        // Kind 2 is the question with Yes and No. Its answer is the return value, so a thread that
        // asks one has to wait through onView; for the other kinds the result true says only that
        // the notice was queued.
        if (!isViewThread() && kind != 2) {
            // A notice from another thread (a server thread's error) is shown without waiting:
            // that thread must not stop until the GUI thread is free, which may be waiting for it.
            onViewLater([this, owner, body, title, kind] {
                GtkWidget* box = newMessageBox(owner, body, title, kind);
                g_signal_connect(box, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
                gtk_widget_show_all(box);
            });
            return true;
        }
        bool result = false;
        onView([&] {
            GtkWidget* box = newMessageBox(owner, body, title, kind);
            gint answer = gtk_dialog_run(GTK_DIALOG(box));
            // Closing the box by its frame or with Escape gives another response than OK or YES,
            // so it counts as false, the same as No.
            result = answer == GTK_RESPONSE_OK || answer == GTK_RESPONSE_YES;
            gtk_widget_destroy(box);
        });
        return result;
    }

    bool chooseFile(HWND owner, int mode, const char* title, const char* initialPath,
                    ZuString& path) override
    {
        bool chosen = false;
        onView([&] {
            GtkFileChooserAction action = mode == 1 ? GTK_FILE_CHOOSER_ACTION_SAVE
                : mode == 2                         ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
            GtkWidget* chooser = gtk_file_chooser_dialog_new(
                title != nullptr ? title : "", windowOf(owner), action, "_Cancel", GTK_RESPONSE_CANCEL,
                mode == 1 ? "_Save" : mode == 2 ? "_Select" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
            // GTK asks by itself before an existing file is chosen for saving; the caller gets a
            // path only after that was confirmed.
            if (mode == 1)
                gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser), TRUE);
            if (initialPath != nullptr && *initialPath != 0) {
                // An existing folder is opened as the place to start. Otherwise saving puts the
                // text into the name field, since the file need not exist yet, while the other
                // modes select an existing file by its path.
                if (g_file_test(initialPath, G_FILE_TEST_IS_DIR))
                    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), initialPath);
                else if (mode == 1)
                    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), initialPath);
                else
                    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(chooser), initialPath);
            }
            if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
                gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser));
                // The chooser gives null for a choice that has no local path. Then, as after a
                // cancel, path keeps what the caller had in it and the result is false. The name
                // GTK returns is a fresh copy and is freed here.
                if (name != nullptr) {
                    path = name;
                    chosen = true;
                    g_free(name);
                }
            }
            gtk_widget_destroy(chooser);
        });
        return chosen;
    }

    void popupMenu(HMENU menu, HWND owner) override
    {
        onView([&] {
            // Popping up a menu returns at once, while the person is still choosing, so the menu
            // cannot be destroyed at the end of this call. It is kept in lastPopup and goes when
            // the next one is about to open.
            if (lastPopup != nullptr)
                gtk_widget_destroy(lastPopup);
            lastPopup = buildMenu(menu, owner);
            gtk_widget_show_all(lastPopup);
            showPopup(GTK_MENU(lastPopup), owner);
        });
    }

    bool trayAdd(HWND window, ZuULong id, UINT callbackMessage, HBITMAP icon, const char* tip,
                 HMENU menu) override
    {
        bool added = false;
        onView([&] { added = addTray(window, id, callbackMessage, icon, tip, menu); });
        return added;
    }

    void traySetTip(HWND window, ZuULong, const char* tip) override
    {
        onView([&] {
            auto it = trays.find(window);
            if (it == trays.end())
                return;
            // Only a status icon has a tool tip here; a tray entry shown through an indicator is
            // left as it is.
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (it->second.statusIcon != nullptr)
                gtk_status_icon_set_tooltip_text(it->second.statusIcon, tip);
            G_GNUC_END_IGNORE_DEPRECATIONS
        });
    }

    void trayRemove(HWND window, ZuULong) override
    {
        onView([&] { trays.erase(window); });
    }

    void setCursor(HCURSOR cursor) override
    {
        onView([&] {
            shape = cursor;
            if (pointerOver != nullptr && pointerOver->fixed != nullptr)
                applyCursor(gtk_widget_get_window(pointerOver->fixed), cursor);
        });
    }

    void showCursor(bool shown) override
    {
        onView([&] {
            // A repeated call with the same state must do nothing. Unlike the Windows function of
            // this name, there is no counter: one call with true shows the cursor again after
            // several with false.
            if (cursorHidden == !shown)
                return;
            // The flag changes before the cursors do, since applyCursor goes by it to decide
            // whether a new shape is shown now or stored for later.
            cursorHidden = !shown;
            if (shown) {
                restoreCursors();
                return;
            }
            // Starting at the top-level windows is enough, because hideCursorIn goes down through
            // their child windows by itself.
            for (const auto& entry : widgets) {
                if (GTK_IS_WINDOW(entry.second->outer))
                    hideCursorIn(gtk_widget_get_window(entry.second->outer));
            }
        });
    }

    bool cursorPosition(POINT& out) override
    {
        bool known = false;
        onView([&] {
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
            // Without a pointer device the result is false and out is left as the caller passed
            // it. The coordinates are those of the whole screen, not of a window.
            if (pointer == nullptr)
                return;
            gdk_device_get_position(pointer, nullptr, &out.x, &out.y);
            known = true;
        });
        return known;
    }

    bool moveCursor(int x, int y) override
    {
        bool moved = false;
        onView([&] {
            GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
            if (pointer == nullptr)
                return;
            gdk_device_warp(pointer, gdk_screen_get_default(), x, y);
            moved = true;
        });
        return moved;
    }

    // A widget of a window, for tests of the view.
    GtkWidget* widgetOf(HWND window)
    {
        auto it = widgets.find(window);
        return it != widgets.end() ? it->second->inner : nullptr;
    }

private:
    // One tray icon of a window, shown either by statusIcon or by indicator. The signal handlers
    // hold the address of this object; it stays valid because a std::map does not move its
    // elements, and it ends when the entry is erased. The destructor removes the icon, so erasing
    // the entry is all that trayRemove has to do.
    struct Tray {
        HWND window = 0;
        ZuULong id = 0;
        UINT message = 0;
        GtkStatusIcon* statusIcon = nullptr;
        void* indicator = nullptr;
        GtkWidget* menu = nullptr;
        // The last context click, until a menu pops up for it.
        bool clickPending = false;
        guint clickButton = 0;
        guint32 clickTime = 0;
        ~Tray()
        {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            if (statusIcon != nullptr) {
                // Hidden first, so that the icon leaves the tray now even if something else still
                // holds a reference to it.
                gtk_status_icon_set_visible(statusIcon, FALSE);
                g_object_unref(statusIcon);
            }
            G_GNUC_END_IGNORE_DEPRECATIONS
            if (indicator != nullptr)
                g_object_unref(indicator);
            if (menu != nullptr)
                gtk_widget_destroy(menu);
        }
    };

    static gboolean timeoutFired(gpointer data)
    {
        *static_cast<guint*>(data) = 0;
        return G_SOURCE_REMOVE;
    }

    GtkWidget* newMessageBox(HWND owner, const std::string& text, const std::string& caption, int kind)
    {
        GtkMessageType type = kind == 1 ? GTK_MESSAGE_WARNING : kind == 2 ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO;
        // The text is passed as an argument of "%s" and not as the format itself: a percent sign
        // in a message, as in "50% done", would otherwise be read as a conversion.
        GtkWidget* box = gtk_message_dialog_new(windowOf(owner), GTK_DIALOG_MODAL, type,
                                                kind == 2 ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                                text.c_str());
        gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
        return box;
    }

    // Runs f on the view thread later, without waiting.
    void onViewLater(std::function<void()> f)
    {
        // The function is moved to the heap because this call returns before it runs. GLib calls
        // the last lambda when the source is removed, and that one deletes it. What the function
        // captures must be held by value for the same reason.
        g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer data) -> gboolean {
            auto* call = static_cast<std::function<void()>*>(data);
            guarded("view call", [call] { (*call)(); });
            return G_SOURCE_REMOVE;
        }, new std::function<void()>(std::move(f)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        g_main_context_wakeup(nullptr);
    }

    // Runs f on the view thread and waits for it.
    void onView(const std::function<void()>& f)
    {
        // A call from the view thread runs directly. Queuing it and waiting would lock up, since
        // the thread that waits is the one that would have to run it; nested calls, such as
        // changed inside build, depend on this.
        if (isViewThread()) {
            f();
            return;
        }
        // The call lives on the waiting thread's stack, and f is referred to rather than copied.
        // Both stay valid because the waiting thread does not leave before finished is set.
        struct Call {
            const std::function<void()>* f;
            std::mutex lock;
            std::condition_variable done;
            bool finished = false;
        } call{&f, {}, {}, false};
        // An idle source always runs on the thread that iterates the context (the view thread);
        // g_main_context_invoke could run it here when that thread is between iterations.
        g_idle_add_full(G_PRIORITY_HIGH_IDLE, [](gpointer data) -> gboolean {
            auto* c = static_cast<Call*>(data);
            guarded("view call", [c] { (*c->f)(); });
            // The flag is set and the signal given while the lock is held. The waiting thread can
            // wake only after the lock is released; otherwise it might return and destroy the
            // condition variable while notify_all is still using it.
            std::lock_guard<std::mutex> guard(c->lock);
            c->finished = true;
            c->done.notify_all();
            return G_SOURCE_REMOVE;
        }, &call, nullptr);
        g_main_context_wakeup(nullptr);
        std::unique_lock<std::mutex> guard(call.lock);
        // The predicate covers both a call that finished before the wait began and a wake-up
        // without cause. A caller must not hold a lock that the view thread needs to get here, or
        // both would wait forever.
        call.done.wait(guard, [&call] { return call.finished; });
    }

    // Goes from a control to its top-level window, since GTK wants a real window as the parent of
    // a dialog. Null, for an unknown window or owner 0 without an entry, is accepted by the GTK
    // calls that use it and means no parent.
    GtkWindow* windowOf(HWND window)
    {
        auto it = widgets.find(topLevelOf(window));
        if (it == widgets.end() || !GTK_IS_WINDOW(it->second->outer))
            return nullptr;
        return GTK_WINDOW(it->second->outer);
    }

    static Widgets* data(gpointer p) { return static_cast<Widgets*>(p); }

    // True when a signal comes from the person and may be passed on: the window still lives and
    // the view is not changing the widget itself at the moment.
    static bool isInput(Widgets* w) { return !w->dead && !w->updating; }

    // ---- the mouse cursor ----

    // The view's cursor of a system cursor's number: the arrow, the hand, the west-east arrows;
    // null (the window's parent's, the arrow) for none.
    GdkCursor* cursorOf(HCURSOR cursor)
    {
        GdkCursorType type = cursor == ZuSystem::ARROW_CURSOR ? GDK_LEFT_PTR
            : cursor == ZuSystem::HAND_CURSOR                 ? GDK_HAND2
            : cursor == ZuSystem::SIZEWE_CURSOR               ? GDK_SB_H_DOUBLE_ARROW
                                                              : GDK_BLANK_CURSOR;
        // GDK_BLANK_CURSOR serves only as the mark for a number that is not known here. It is not
        // shown: null makes the GDK window take its parent's cursor.
        if (type == GDK_BLANK_CURSOR)
            return nullptr;
        // The reference points into the map, so the new cursor is stored by the assignment below
        // and made once for each number. The map keeps the reference; callers that hold the cursor
        // longer must take their own.
        GdkCursor*& made = cursors[cursor];
        if (made == nullptr)
            made = gdk_cursor_new_for_display(gdk_display_get_default(), type);
        return made;
    }

    void applyCursor(GdkWindow* window, HCURSOR cursor)
    {
        if (window == nullptr)
            return;
        // While the cursor is hidden, a new shape must not make it visible. It replaces the shape
        // saved for this window, and restoreCursors shows it later. The saved cursor holds its own
        // reference, so the old one is released and a new one is taken.
        if (cursorHidden) {
            // Shown again later, when the cursor is.
            auto it = hiddenCursors.find(window);
            if (it != hiddenCursors.end()) {
                if (it->second != nullptr)
                    g_object_unref(it->second);
                it->second = cursorOf(cursor) != nullptr ? GDK_CURSOR(g_object_ref(cursorOf(cursor))) : nullptr;
            }
            return;
        }
        gdk_window_set_cursor(window, cursorOf(cursor));
    }

    // Every window of the tree shows no cursor; what each showed comes back with restoreCursors.
    void hideCursorIn(GdkWindow* window)
    {
        if (window == nullptr)
            return;
        // The first visit saves the old cursor; a second one would save the blank cursor, and the
        // real one would be lost. The window is referenced too, so that restoreCursors still has a
        // valid object if its widget has been destroyed in the meantime.
        if (hiddenCursors.count(window) == 0) {
            GdkCursor* old = gdk_window_get_cursor(window);
            hiddenCursors[window] = old != nullptr ? GDK_CURSOR(g_object_ref(old)) : nullptr;
            g_object_ref(window);
        }
        if (blankCursor == nullptr)
            blankCursor = gdk_cursor_new_for_display(gdk_display_get_default(), GDK_BLANK_CURSOR);
        gdk_window_set_cursor(window, blankCursor);
        GList* children = gdk_window_get_children(window);
        for (GList* c = children; c != nullptr; c = c->next)
            hideCursorIn(GDK_WINDOW(c->data));
        g_list_free(children);
    }

    void restoreCursors()
    {
        // Gives back exactly the two references taken for an entry: that of the saved cursor, if
        // there was one, and that of the window. A null cursor restores the state in which the
        // window inherits its parent's.
        for (auto& entry : hiddenCursors) {
            gdk_window_set_cursor(entry.first, entry.second);
            if (entry.second != nullptr)
                g_object_unref(entry.second);
            g_object_unref(entry.first);
        }
        hiddenCursors.clear();
    }

    // ---- building ----

    void build(HWND window)
    {
        ZuWindowRecord* r = ZuWindowSystem::getRecord(window);
        if (r == nullptr)
            return;
        auto* w = new Widgets;
        w->window = window;
        const ZuString& cls = r->className;
        if (r->parent == 0)
            buildTopLevel(*w, *r);
        else if (cls.equals("EDIT"))
            buildEdit(*w, *r);
        else if (cls.equals("RICHEDIT20A"))
            buildRichText(*w);
        else if (cls.equals("BUTTON"))
            buildButton(*w, *r);
        else if (cls.equals("STATIC") || cls.equals("msctls_statusbar32"))
            buildLabel(*w, *r);
        else if (cls.equals("SysListView32"))
            buildListView(*w, *r);
        else if (cls.equals("LISTBOX"))
            buildList(*w);
        else if (cls.equals("COMBOBOX"))
            buildCombo(*w);
        else if (cls.equals("msctls_progress32"))
            w->inner = w->outer = gtk_progress_bar_new();
        else if (cls.equals("msctls_trackbar32"))
            buildScale(*w);
        else if (cls.equals("SysTabControl32"))
            buildTabs(*w);
        else if (cls.equals("ToolbarWindow32"))
            zugtk::buildToolbar(*w);
        else if (cls.equals("ReBarWindow32"))
            buildRebar(*w);
        else
            buildContainer(*w);
        // Must come before the calls of changed below, which find the entry through this map and
        // would otherwise do nothing.
        widgets[window] = w;
        if (r->parent != 0) {
            auto parent = widgets.find(r->parent);
            // A parent without an entry or without a client area leaves the widget unplaced;
            // CHANGE_PARENT can place it later.
            if (parent != widgets.end() && parent->second->fixed != nullptr) {
                gtk_fixed_put(GTK_FIXED(parent->second->fixed), w->outer, r->rect.left, r->rect.top);
                requestSize(*w, *r);
            }
            g_signal_connect(w->inner, "focus-in-event", G_CALLBACK(onFocusIn), w);
            g_signal_connect(w->inner, "key-press-event", G_CALLBACK(onKeyPress), w);
        }
        // The record may have been filled before the widget existed, so its text, state, items and
        // value are applied now. CHANGE_VISIBLE is not among them: the widget stays hidden until
        // that change arrives.
        for (Change c : {CHANGE_TEXT, CHANGE_ENABLED, CHANGE_STATE, CHANGE_ITEMS, CHANGE_VALUE})
            changed(window, c);
    }

    void buildTopLevel(Widgets& w, const ZuWindowRecord& r)
    {
        GtkWidget* top = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(top), r.text);
        // GTK needs a positive size, and a record may hold an empty rectangle, so both sides are
        // at least 1. The size is requested for the client area rather than the window, so the
        // menu bar and the frame come on top of it.
        int width = std::max(1, r.rect.right - r.rect.left);
        int height = std::max(1, r.rect.bottom - r.rect.top);
        // A menu bar (shown once the window has a menu) above the client area.
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        w.menuBar = gtk_menu_bar_new();
        gtk_box_pack_start(GTK_BOX(box), w.menuBar, FALSE, FALSE, 0);
        w.fixed = newClientArea(w);
        gtk_widget_set_size_request(w.fixed, width, height);
        gtk_box_pack_start(GTK_BOX(box), w.fixed, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(top), box);
        gtk_widget_show(box);
        gtk_widget_show(w.fixed);
        gtk_window_move(GTK_WINDOW(top), r.rect.left, r.rect.top);
        // A window that cannot be resized follows the size its content requests; this is how a
        // dialog gets exactly the area its record names.
        if (r.isDialog || (r.style & WS_THICKFRAME) == 0)
            gtk_window_set_resizable(GTK_WINDOW(top), FALSE);
        if (r.owner != 0)
            gtk_window_set_transient_for(GTK_WINDOW(top), windowOf(r.owner));
        g_signal_connect(top, "delete-event", G_CALLBACK(onDeleteEvent), &w);
        connectFrame(top, w);
        w.outer = top;
        w.inner = top;
    }

    // A top-level window paints its frame (WM_NCPAINT) before its content, and sees every key
    // before the control that has the focus, for its accelerators.
    static void connectFrame(GtkWidget* top, Widgets& w)
    {
        g_signal_connect(top, "draw", G_CALLBACK(onFrameDraw), &w);
        g_signal_connect(top, "key-press-event", G_CALLBACK(onTopLevelKeyPress), &w);
    }

    static gboolean onFrameDraw(GtkWidget*, cairo_t* cr, gpointer p)
    {
        Widgets* w = data(p);
        guarded("frame", [&] {
            ZuWindowRecord* r = ZuWindowSystem::getRecord(w->window);
            // The procedure may run only on the window's own thread, so for another thread's
            // window no frame is painted.
            if (w->dead || r == nullptr || !ZuWindowSystem::isWindowThread(w->window))
                return;
            // The cairo context is valid only during this draw signal. It is lent to the record
            // for the one message and taken back afterwards; the record is looked up again for
            // that, because the procedure that ran in between can have removed it.
            r->frameDC = cr;
            ZuWindowSystem::sendMessage(w->window, WM_NCPAINT, 1, 0);
            if ((r = ZuWindowSystem::getRecord(w->window)) != nullptr)
                r->frameDC = nullptr;
        });
        // FALSE lets GTK go on and draw the content over what was painted here.
        return FALSE;
    }

    // The virtual key of a key the view reports: letters and digits as their upper-case
    // characters, the function, editing and cursor keys as the system numbers them; 0 for others.
    static unsigned virtualKeyOf(guint keyval)
    {
        // Works on the upper-case value, so "a" and "A" both give 'A'. F5 gives VK_F1 + 4, as the
        // function keys are numbered in sequence on both sides. A letter outside A to Z falls
        // through to virtualKey and gives 0.
        guint upper = gdk_keyval_to_upper(keyval);
        if ((upper >= 'A' && upper <= 'Z') || (upper >= '0' && upper <= '9'))
            return upper;
        if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24)
            return VK_F1 + (keyval - GDK_KEY_F1);
        switch (keyval) {
        case GDK_KEY_BackSpace: return VK_BACK;
        case GDK_KEY_space: return VK_SPACE;
        case GDK_KEY_Page_Up: return VK_PRIOR;
        case GDK_KEY_Page_Down: return VK_NEXT;
        case GDK_KEY_End: return VK_END;
        case GDK_KEY_Home: return VK_HOME;
        case GDK_KEY_Left: return VK_LEFT;
        case GDK_KEY_Up: return VK_UP;
        case GDK_KEY_Right: return VK_RIGHT;
        case GDK_KEY_Down: return VK_DOWN;
        case GDK_KEY_Insert: return VK_INSERT;
        case GDK_KEY_Delete: return VK_DELETE;
        default: return virtualKey(keyval);
        }
    }

    // A key in a top-level window of this thread: offered to the running message loop's
    // accelerators, for the focused window (or the top-level window itself), with the
    // modifiers the event tells.
    static gboolean onTopLevelKeyPress(GtkWidget*, GdkEventKey* event, gpointer p)
    {
        Widgets* w = data(p);
        if (!isInput(w) || !ZuWindowSystem::isWindowThread(w->window))
            return FALSE;
        gboolean consumed = FALSE;
        guarded("accelerator", [&] {
            unsigned key = virtualKeyOf(event->keyval);
            if (key == 0)
                return;
            // The modifier state is set before the message is offered, because an accelerator is
            // matched by the key together with Shift, Control and Alt, and the message itself
            // carries only the key.
            ZuWindowSystem::setKeyState(VK_SHIFT, (event->state & GDK_SHIFT_MASK) != 0);
            ZuWindowSystem::setKeyState(VK_CONTROL, (event->state & GDK_CONTROL_MASK) != 0);
            ZuWindowSystem::setKeyState(VK_MENU, (event->state & GDK_MOD1_MASK) != 0);
            HWND focus = ZuWindowSystem::getFocus();
            // The focus counts only if it lies in this top-level window; a focus in another window
            // must not receive this one's keys.
            HWND target = focus != 0 && topLevelOf(focus) == w->window ? focus : w->window;
            ZuMessage message{target, WM_KEYDOWN, key, 0};
            // A key that filterInput takes ends here: TRUE stops the signal, and the focused
            // control does not see it. Otherwise the result stays FALSE and GTK passes the key on
            // to that control, where onKeyPress gets it.
            if (ZuWindowSystem::filterInput(message)) {
                consumed = TRUE;
                return;
            }
            // A window without a focused control of its own gets its keys itself.
            ZuWindowRecord* r = ZuWindowSystem::getRecord(w->window);
            if (target == w->window && r != nullptr && !r->isDialog)
                ZuWindowSystem::sendMessage(w->window, WM_KEYDOWN, key, 0);
        });
        return consumed;
    }

    void buildContainer(Widgets& w)
    {
        w.fixed = newClientArea(w);
        w.outer = w.inner = w.fixed;
    }

    // The client area of a window: children are placed in it, it paints through the window's
    // procedure and reports the mouse to it.
    GtkWidget* newClientArea(Widgets& w)
    {
        GtkWidget* fixed = gtk_fixed_new();
        // A GtkFixed normally draws on its parent's GDK window. With one of its own it gets mouse
        // events in its own coordinates, can have its own cursor and clips its children. This must
        // be set before the widget is realized.
        gtk_widget_set_has_window(fixed, TRUE);
        gtk_widget_add_events(fixed, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK
                                         | GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
        g_signal_connect(fixed, "draw", G_CALLBACK(onDraw), &w);
        g_signal_connect(fixed, "button-press-event", G_CALLBACK(onMouseButton), &w);
        g_signal_connect(fixed, "button-release-event", G_CALLBACK(onMouseButton), &w);
        g_signal_connect(fixed, "motion-notify-event", G_CALLBACK(onMouseMove), &w);
        g_signal_connect(fixed, "leave-notify-event", G_CALLBACK(onMouseLeave), &w);
        return fixed;
    }

    void buildEdit(Widgets& w, const ZuWindowRecord& r)
    {
        // The two kinds report through different objects: a text view's changes come from its
        // buffer, an entry's from the widget itself. Both have an insert handler for the letter
        // case and a changed handler that sends the new text.
        if ((r.style & ES_MULTILINE) != 0) {
            w.outer = gtk_scrolled_window_new(nullptr, nullptr);
            w.inner = gtk_text_view_new();
            gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w.inner), GTK_WRAP_WORD_CHAR);
            gtk_container_add(GTK_CONTAINER(w.outer), w.inner);
            gtk_widget_show(w.inner);
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.inner));
            g_signal_connect(buffer, "insert-text", G_CALLBACK(onBufferInsert), &w);
            g_signal_connect(buffer, "changed", G_CALLBACK(onBufferChanged), &w);
        } else {
            w.outer = w.inner = gtk_entry_new();
            // The edit takes the size its window has: GTK's default minimum (room for about 150
            // pixels) would push a narrow edit, such as a port field, over its neighbours.
            gtk_entry_set_width_chars(GTK_ENTRY(w.inner), 1);
            g_signal_connect(w.inner, "insert-text", G_CALLBACK(onEntryInsert), &w);
            g_signal_connect(w.inner, "changed", G_CALLBACK(onEntryChanged), &w);
        }
    }

    void buildRichText(Widgets& w)
    {
        zugtk::buildRichText(w);
        g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.inner)), "changed",
                         G_CALLBACK(onBufferChanged), &w);
    }

    // An icon view, or the tree view of the other list views.
    void buildListView(Widgets& w, const ZuWindowRecord& r)
    {
        // Where the separate view part does not take the list view, it falls back to the
        // one-column list that LISTBOX uses.
        if (!zugtk::buildListView(w, r))
            buildList(w);
    }

    void buildRebar(Widgets& w)
    {
        buildContainer(w);
        zugtk::connectRebar(w);
    }

    void buildButton(Widgets& w, const ZuWindowRecord& r)
    {
        // The button type is a number in the low style bits and not a set of flags, so it is
        // masked out and compared as a whole. Types not named here become a push button.
        ZuULong type = r.style & BS_TYPEMASK;
        if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX)
            w.inner = gtk_check_button_new_with_label("");
        else if (type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON)
            w.inner = gtk_radio_button_new_with_label(nullptr, "");
        else
            w.inner = gtk_button_new_with_label("");
        w.outer = w.inner;
        g_signal_connect(w.inner, "clicked", G_CALLBACK(onClicked), &w);
    }

    void buildLabel(Widgets& w, const ZuWindowRecord& r)
    {
        w.outer = w.inner = gtk_label_new("");
        gtk_label_set_xalign(GTK_LABEL(w.inner), 0);
        updateLabelLines(w, r);
    }

    // The width of a character of the widget's font in pixels (at least 1), as GTK counts it
    // for a label's width in characters (the larger of the average character and digit).
    static int averageCharWidth(GtkWidget* widget)
    {
        PangoContext* context = gtk_widget_get_pango_context(widget);
        PangoFontMetrics* metrics = pango_context_get_metrics(context, pango_context_get_font_description(context),
                                                              pango_context_get_language(context));
        // Pango measures in units of 1 / PANGO_SCALE pixel. If the character is 7168 units wide
        // and the digit 6144, the larger one gives 7168 / 1024 = 7 pixels.
        int width = std::max(pango_font_metrics_get_approximate_char_width(metrics),
                             pango_font_metrics_get_approximate_digit_width(metrics)) / PANGO_SCALE;
        pango_font_metrics_unref(metrics);
        return std::max(1, width);
    }

    // A static text as tall as one line ends with an ellipsis when it is too long; a taller one
    // wraps its words (a long word at any character) from its top, as a dialog's static text
    // does.
    static void updateLabelLines(Widgets& w, const ZuWindowRecord& r)
    {
        if (!GTK_IS_LABEL(w.inner) || r.className.equals("msctls_statusbar32"))
            return;
        PangoLayout* sample = gtk_widget_create_pango_layout(w.inner, "Ag");
        int sampleWidth = 0;
        int lineHeight = 0;
        pango_layout_get_pixel_size(sample, &sampleWidth, &lineHeight);
        g_object_unref(sample);
        GtkLabel* label = GTK_LABEL(w.inner);
        // With a line height of 17 pixels, a label of 34 pixels or more wraps, while one of 33
        // stays a single line with an ellipsis. The height comes from the record, so this has to
        // run again after a size change.
        bool wrap = lineHeight > 0 && r.rect.bottom - r.rect.top >= 2 * lineHeight;
        gtk_label_set_line_wrap(label, wrap ? TRUE : FALSE);
        gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
        gtk_label_set_ellipsize(label, wrap ? PANGO_ELLIPSIZE_NONE : PANGO_ELLIPSIZE_END);
        // Wrapped text wants the width its window has, no more (its one long line would widen
        // the dialog) and no less (a narrow column would make it tall).
        gtk_label_set_max_width_chars(label, wrap ? std::max(1, (r.rect.right - r.rect.left) / averageCharWidth(w.inner)) : -1);
        gtk_label_set_yalign(label, wrap ? 0.0f : 0.5f);
    }

    void buildList(Widgets& w)
    {
        w.outer = gtk_scrolled_window_new(nullptr, nullptr);
        gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(w.outer), GTK_SHADOW_IN);
        w.store = gtk_list_store_new(1, G_TYPE_STRING);
        w.inner = gtk_tree_view_new_with_model(GTK_TREE_MODEL(w.store));
        // The tree view has taken its own reference to the model. Giving up the first one leaves
        // the view as the owner, so w.store is valid for as long as that widget keeps this model.
        g_object_unref(w.store);
        gtk_tree_view_set_headers_visible(GTK_TREE_VIEW(w.inner), FALSE);
        gtk_tree_view_append_column(GTK_TREE_VIEW(w.inner),
                                    gtk_tree_view_column_new_with_attributes("", gtk_cell_renderer_text_new(), "text", 0, nullptr));
        gtk_container_add(GTK_CONTAINER(w.outer), w.inner);
        gtk_widget_show(w.inner);
        g_signal_connect(gtk_tree_view_get_selection(GTK_TREE_VIEW(w.inner)), "changed",
                         G_CALLBACK(onSelectionChanged), &w);
    }

    void buildCombo(Widgets& w)
    {
        w.outer = w.inner = gtk_combo_box_text_new();
        // The field takes the width its window has and ends a longer text with an ellipsis: GTK
        // would widen it to its longest item, over its neighbours.
        GList* cells = gtk_cell_layout_get_cells(GTK_CELL_LAYOUT(w.inner));
        for (GList* cell = cells; cell != nullptr; cell = cell->next) {
            if (GTK_IS_CELL_RENDERER_TEXT(cell->data))
                g_object_set(cell->data, "ellipsize", PANGO_ELLIPSIZE_END, nullptr);
        }
        g_list_free(cells);
        g_signal_connect(w.inner, "changed", G_CALLBACK(onComboChanged), &w);
    }

    void buildScale(Widgets& w)
    {
        w.outer = w.inner = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 100, 1);
        gtk_scale_set_draw_value(GTK_SCALE(w.inner), FALSE);
        g_signal_connect(w.inner, "value-changed", G_CALLBACK(onScaleChanged), &w);
        // Connected after onScaleChanged, so for a signal they share onScaleChanged has already
        // put the new position into the record.
        zugtk::connectTrackbar(w);
    }

    void buildTabs(Widgets& w)
    {
        w.outer = w.inner = gtk_notebook_new();
        g_signal_connect(w.inner, "switch-page", G_CALLBACK(onSwitchPage), &w);
    }

    // ---- updating a widget from its window's record ----

    void update(Widgets& w, const ZuWindowRecord& r, Change change)
    {
        // Applies one kind of change. It is called from changed with the updating flag set, and it
        // reads the record without altering it.
        switch (change) {
        case CHANGE_TEXT: updateText(w, r); break;
        case CHANGE_VISIBLE:
            if (r.visible) {
                gtk_widget_show(w.outer);
                if (GTK_IS_WINDOW(w.outer))
                    gtk_window_present(GTK_WINDOW(w.outer));
            } else {
                gtk_widget_hide(w.outer);
            }
            break;
        case CHANGE_ENABLED: gtk_widget_set_sensitive(w.outer, (r.style & WS_DISABLED) == 0); break;
        case CHANGE_GEOMETRY: updateGeometry(w, r); break;
        case CHANGE_STATE: updateState(w, r); break;
        case CHANGE_ITEMS: updateItems(w, r); break;
        case CHANGE_SELECTION: updateSelection(w, r); break;
        case CHANGE_VALUE: updateValue(w, r); break;
        case CHANGE_FOCUS: gtk_widget_grab_focus(w.inner); break;
        case CHANGE_STACKING: updateStacking(w, r); break;
        case CHANGE_ICON:
            // A null icon leaves the one the window already shows.
            if (GTK_IS_WINDOW(w.outer) && r.icon != nullptr)
                gtk_window_set_icon(GTK_WINDOW(w.outer), static_cast<GdkPixbuf*>(r.icon));
            break;
        case CHANGE_MENU: updateMenuBar(w, r); break;
        case CHANGE_PARENT: updateParent(w, r); break;
        case CHANGE_FONT: zugtk::updateFont(w, r); break;
        }
        // Runs after the general part, so the separate view parts find the widget's text, state
        // and items already applied.
        updateControlViews(w, r, change);
    }

    // The controls whose models their own view parts show.
    void updateControlViews(Widgets& w, const ZuWindowRecord& r, Change change)
    {
        if (r.className.equals("RICHEDIT20A") && GTK_IS_TEXT_VIEW(w.inner))
            zugtk::updateRichText(w, r, change);
        else if (r.className.equals("SysListView32") && change == CHANGE_STATE)
            zugtk::updateListLook(w, r);
        else if (r.className.equals("ReBarWindow32") && w.fixed != nullptr)
            gtk_widget_queue_draw(w.fixed);
    }

    // The widget moves into its new parent's client area.
    void updateParent(Widgets& w, const ZuWindowRecord& r)
    {
        auto parent = widgets.find(r.parent);
        // A top-level window cannot be put into another widget, and a new parent without a client
        // area has no place for one; in both cases the widget stays where it is.
        if (parent == widgets.end() || parent->second->fixed == nullptr || GTK_IS_WINDOW(w.outer))
            return;
        // The old container holds the reference that keeps the widget alive. Without one of our
        // own, gtk_container_remove would destroy it before it gets to its new place.
        g_object_ref(w.outer);
        if (GtkWidget* old = gtk_widget_get_parent(w.outer))
            gtk_container_remove(GTK_CONTAINER(old), w.outer);
        gtk_fixed_put(GTK_FIXED(parent->second->fixed), w.outer, r.rect.left, r.rect.top);
        g_object_unref(w.outer);
    }

    void updateText(Widgets& w, const ZuWindowRecord& r)
    {
        const char* text = r.text;
        if (GTK_IS_WINDOW(w.inner))
            gtk_window_set_title(GTK_WINDOW(w.inner), text);
        else if (GTK_IS_ENTRY(w.inner)) {
            // Setting the text moves an entry's caret to the start, even if the text is the same.
            // What the person types comes back here as a text change, so equal text is left alone.
            if (std::strcmp(gtk_entry_get_text(GTK_ENTRY(w.inner)), text) != 0)
                gtk_entry_set_text(GTK_ENTRY(w.inner), text);
        } else if (GTK_IS_TEXT_VIEW(w.inner)) {
            GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.inner));
            // Text the view already shows (the person's own typing) keeps its caret.
            if (textOf(buffer).equals(text))
                return;
            gtk_text_buffer_set_text(buffer, text, -1);
            // A log view follows its end.
            GtkTextIter end;
            gtk_text_buffer_get_end_iter(buffer, &end);
            gtk_text_view_scroll_to_iter(GTK_TEXT_VIEW(w.inner), &end, 0, FALSE, 0, 0);
        } else if (GTK_IS_BUTTON(w.inner))
            gtk_button_set_label(GTK_BUTTON(w.inner), mnemonicFree(text));
        else if (GTK_IS_LABEL(w.inner) && !r.className.equals("msctls_statusbar32"))
            gtk_label_set_text(GTK_LABEL(w.inner), mnemonicFree(text));
    }

    // "&" marks a mnemonic in dialog texts; "&&" is a literal "&".
    static const char* mnemonicFree(const char* text)
    {
        // The result points into this buffer and is valid until the next call on the same thread,
        // so a caller must use it up before it converts another text.
        static thread_local ZuString out;
        out = "";
        // "Save && E&xit" becomes "Save & Exit": at a double sign the loop skips the first and
        // appends the second, and a single sign is dropped. A sign at the very end is dropped as
        // well, since the byte after it is the terminating 0.
        for (const char* p = text; *p != 0; ++p) {
            if (*p == '&' && p[1] == '&')
                ++p;
            else if (*p == '&')
                continue;
            out.append(static_cast<int>(*p));
        }
        return out;
    }

    void updateGeometry(Widgets& w, const ZuWindowRecord& r)
    {
        if (GTK_IS_WINDOW(w.outer)) {
            gtk_window_move(GTK_WINDOW(w.outer), r.rect.left, r.rect.top);
            gtk_widget_set_size_request(w.fixed, std::max(1, r.rect.right - r.rect.left), std::max(1, r.rect.bottom - r.rect.top));
            return;
        }
        auto parent = widgets.find(r.parent);
        if (parent != widgets.end() && parent->second->fixed != nullptr)
            gtk_fixed_move(GTK_FIXED(parent->second->fixed), w.outer, r.rect.left, r.rect.top);
        requestSize(w, r);
        // Comes after the new size, because whether a label wraps, and at how many characters,
        // depends on its height and width.
        updateLabelLines(w, r);
    }

    // A child takes its window's size. A combo box's height is the room of its drop-down list:
    // its field is one line at the top, as high as the theme makes it.
    static void requestSize(Widgets& w, const ZuWindowRecord& r)
    {
        int width = std::max(1, r.rect.right - r.rect.left);
        int height = std::max(1, r.rect.bottom - r.rect.top);
        // The size -1 lets GTK choose the natural height; the record's height would make the field
        // as tall as the opened list.
        gtk_widget_set_size_request(w.outer, width, GTK_IS_COMBO_BOX(w.inner) ? -1 : height);
    }

    void updateState(Widgets& w, const ZuWindowRecord& r)
    {
        // Kept in the entry so that insertInLetterCase can read the letter case without looking up
        // the record on each key.
        w.style = r.style;
        // When the state differs, GTK emits "clicked" from this call, just as for a real click.
        // The updating flag keeps onClicked from reporting it.
        if (GTK_IS_TOGGLE_BUTTON(w.inner))
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w.inner), r.control.check == BST_CHECKED);
        if (GTK_IS_ENTRY(w.inner)) {
            gtk_editable_set_editable(GTK_EDITABLE(w.inner), (r.style & ES_READONLY) == 0);
            gtk_entry_set_visibility(GTK_ENTRY(w.inner), (r.style & ES_PASSWORD) == 0);
        }
        if (GTK_IS_TEXT_VIEW(w.inner))
            gtk_text_view_set_editable(GTK_TEXT_VIEW(w.inner), (r.style & ES_READONLY) == 0);
        if (GTK_IS_ENTRY(w.inner) || GTK_IS_TEXT_VIEW(w.inner))
            updateEditColors(w, r);
        if (GTK_IS_WINDOW(w.outer))
            gtk_window_set_keep_above(GTK_WINDOW(w.outer), (r.exStyle & WS_EX_TOPMOST) != 0);
    }

    // An edit shows the colours its parent gives it for WM_CTLCOLOREDIT (a brush for the
    // background; the text colour through wParam, the stand-in of the device context's text
    // colour); without a brush the theme's. Only a window of this thread is asked.
    void updateEditColors(Widgets& w, const ZuWindowRecord& r)
    {
        if (r.parent == 0 || !ZuWindowSystem::isWindowThread(w.window))
            return;
        COLORREF text = 0;
        auto* brush = reinterpret_cast<ZuBrush*>(ZuWindowSystem::sendMessage(
            r.parent, WM_CTLCOLOREDIT, reinterpret_cast<WPARAM>(&text), static_cast<LPARAM>(w.window)));
        // A null result or a brush with a pattern cannot become a single CSS colour. The empty
        // style sheet then also removes colours set earlier, so the theme's come back.
        if (brush == nullptr || brush->pattern != nullptr) {
            zugtk::setStyleSheet(w.inner, "zu-colors", "");
            return;
        }
        std::string rule = " { background-color: " + zugtk::cssColor(brush->color) + "; background-image: none; color: "
            + zugtk::cssColor(text) + "; }";
        // CSS names the two widgets differently: an entry is one node, while a text view paints
        // its text area in the inner node "text".
        zugtk::setStyleSheet(w.inner, "zu-colors", (GTK_IS_ENTRY(w.inner) ? "entry" : "textview text") + rule);
    }

    void updateItems(Widgets& w, const ZuWindowRecord& r)
    {
        const ZuControlState& c = r.control;
        if (r.className.equals("SysListView32")) {
            zugtk::fillListView(w, r);
        } else if (w.store != nullptr) {
            gtk_list_store_clear(w.store);
            for (const ZuListItem& item : c.items)
                gtk_list_store_insert_with_values(w.store, nullptr, -1, 0, static_cast<const char*>(item.text), -1);
        } else if (GTK_IS_COMBO_BOX_TEXT(w.inner)) {
            gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(w.inner));
            for (const ZuListItem& item : c.items)
                gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(w.inner), item.text);
        } else if (GTK_IS_NOTEBOOK(w.inner)) {
            // Removes pages from the end, as -1 means the last one, until none is left. The pages
            // are empty labels: the notebook only shows the tabs, and the content is made of other
            // windows.
            while (gtk_notebook_get_n_pages(GTK_NOTEBOOK(w.inner)) > 0)
                gtk_notebook_remove_page(GTK_NOTEBOOK(w.inner), -1);
            for (const ZuListItem& item : c.items) {
                GtkWidget* page = gtk_label_new("");
                gtk_widget_show(page);
                gtk_notebook_append_page(GTK_NOTEBOOK(w.inner), page, gtk_label_new(item.text));
            }
        } else if (r.className.equals("msctls_statusbar32")) {
            ZuString text;
            for (size_t i = 0; i < c.partTexts.size(); ++i) {
                if (i > 0)
                    text.append(" | ");
                text.append(c.partTexts[i]);
            }
            gtk_label_set_text(GTK_LABEL(w.inner), text);
        } else if (GTK_IS_TOOLBAR(w.inner)) {
            zugtk::fillToolbar(w, r);
        }
        // Emptying the widget also loses its selection, so the record's is applied again once the
        // new items are in.
        updateSelection(w, r);
    }

    void updateSelection(Widgets& w, const ZuWindowRecord& r)
    {
        const ZuControlState& c = r.control;
        if (w.store != nullptr && r.className.equals("LISTBOX")) {
            GtkTreeSelection* selection = gtk_tree_view_get_selection(GTK_TREE_VIEW(w.inner));
            gtk_tree_selection_unselect_all(selection);
            if (c.selection >= 0) {
                GtkTreePath* path = gtk_tree_path_new_from_indices(static_cast<gint>(c.selection), -1);
                gtk_tree_selection_select_path(selection, path);
                gtk_tree_path_free(path);
            }
        } else if (GTK_IS_COMBO_BOX(w.inner)) {
            gtk_combo_box_set_active(GTK_COMBO_BOX(w.inner), static_cast<gint>(c.selection));
        } else if (GTK_IS_NOTEBOOK(w.inner) && c.selection >= 0) {
            gtk_notebook_set_current_page(GTK_NOTEBOOK(w.inner), static_cast<gint>(c.selection));
        } else if (GTK_IS_ENTRY(w.inner)) {
            // GTK counts positions in characters, while UTF-8 text can have several bytes for one,
            // so both ends are converted against the record's text first.
            gtk_editable_select_region(GTK_EDITABLE(w.inner), charOffset(r.text, c.selStart),
                                       charOffset(r.text, c.selEnd));
        }
    }

    void updateValue(Widgets& w, const ZuWindowRecord& r)
    {
        const ZuControlState& c = r.control;
        int span = c.rangeMax - c.rangeMin;
        if (GTK_IS_PROGRESS_BAR(w.inner))
            gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(w.inner),
                                          span > 0 ? static_cast<double>(c.position - c.rangeMin) / span : 0);
        else if (GTK_IS_SCALE(w.inner) && span > 0)
            updateScale(GTK_SCALE(w.inner), r);
    }

    // A trackbar: its range and position, a page key moves by its page size (a fifth of the
    // range while it has none), tick marks at both ends and, with TBS_AUTOTICKS, at every tick
    // frequency between (at most MAX_TICKS: more would merge into a bar anyway, and each mark
    // is a widget node of its own).
    static void updateScale(GtkScale* scale, const ZuWindowRecord& r)
    {
        const ZuControlState& c = r.control;
        int span = c.rangeMax - c.rangeMin;
        // The range is set before the value, because GTK clamps a value to the range in force:
        // with the old range of 0 to 100, a position of 500 would end up at 100.
        gtk_range_set_range(GTK_RANGE(scale), c.rangeMin, c.rangeMax);
        gtk_range_set_value(GTK_RANGE(scale), c.position);
        gtk_range_set_increments(GTK_RANGE(scale), 1, c.pageSize > 0 ? c.pageSize : std::max(1, span / 5));
        gtk_scale_clear_marks(scale);
        constexpr int MAX_TICKS = 256;
        int step = (r.style & TBS_AUTOTICKS) != 0 && c.tickFrequency > 0 ? c.tickFrequency : span;
        // Rounds up, so that the marks stay within the limit. For a range of 0 to 1000 and a tick
        // frequency of 1, (1000 + 255) / 256 = 4, and the marks stand at 0, 4, 8 up to 996, with
        // the last one at 1000. Without automatic ticks the step is the whole span, which leaves
        // only the two ends.
        step = std::max(step, (span + MAX_TICKS - 1) / MAX_TICKS);
        for (int at = c.rangeMin; at < c.rangeMax; at += step)
            gtk_scale_add_mark(scale, at, GTK_POS_BOTTOM, nullptr);
        gtk_scale_add_mark(scale, c.rangeMax, GTK_POS_BOTTOM, nullptr);
    }

    void updateStacking(Widgets& w, const ZuWindowRecord& r)
    {
        if (!GTK_IS_WINDOW(w.outer))
            return;
        GtkWindow* window = GTK_WINDOW(w.outer);
        gtk_window_set_keep_above(window, (r.exStyle & WS_EX_TOPMOST) != 0);
        // Minimized wins over maximized when a record holds both. Only a window that is neither is
        // brought back to its normal size, and it is presented only if it is visible, as
        // presenting would show a hidden one.
        if (r.minimized)
            gtk_window_iconify(window);
        else if (r.maximized)
            gtk_window_maximize(window);
        else {
            gtk_window_deiconify(window);
            gtk_window_unmaximize(window);
            if (r.visible)
                gtk_window_present(window);
        }
    }

    void updateMenuBar(Widgets& w, const ZuWindowRecord& r)
    {
        if (w.menuBar == nullptr)
            return;
        GList* old = gtk_container_get_children(GTK_CONTAINER(w.menuBar));
        for (GList* c = old; c != nullptr; c = c->next)
            gtk_widget_destroy(GTK_WIDGET(c->data));
        g_list_free(old);
        // The old items are gone by now, so a window whose menu was taken away, or whose menu no
        // longer exists, just hides the empty bar.
        if (r.menu == 0 || !ZuMenu::isMenu(r.menu)) {
            gtk_widget_hide(w.menuBar);
            return;
        }
        GtkWidget* items = buildMenu(r.menu, r.handle);
        // The items of the pop-up built for the menu move into the bar.
        GList* moved = gtk_container_get_children(GTK_CONTAINER(items));
        for (GList* c = moved; c != nullptr; c = c->next) {
            GtkWidget* item = GTK_WIDGET(c->data);
            // Removing an item from the pop-up drops the reference that keeps it alive. The extra
            // one carries it over to the menu bar, which takes its own.
            g_object_ref(item);
            gtk_container_remove(GTK_CONTAINER(items), item);
            gtk_menu_shell_append(GTK_MENU_SHELL(w.menuBar), item);
            g_object_unref(item);
        }
        g_list_free(moved);
        gtk_widget_destroy(items);
        gtk_widget_show_all(w.menuBar);
    }

    // ---- signals: user input back to the window system ----

    // The mouse in a client area: the window's own thread gets the message at once, another
    // thread's window by posting.
    static void mouse(Widgets* w, UINT message, double x, double y)
    {
        if (!isInput(w))
            return;
        // The coordinates lose their fraction and are packed as two 16-bit halves: x = 10.7 and y
        // = 20.2 give 0x0014000A. A negative one, as when dragging out to the left, keeps its low
        // 16 bits, so -1 becomes 0xFFFF and must be read as a signed value.
        LPARAM position = MAKELPARAM(static_cast<unsigned>(static_cast<int>(x)), static_cast<unsigned>(static_cast<int>(y)));
        guarded("mouse", [&] { deliver(w->window, message, 0, position); });
    }

    static gboolean onMouseButton(GtkWidget*, GdkEventButton* event, gpointer p)
    {
        bool left = event->button == 1;
        // GDK reports the second click of a double click as a plain press first and then as
        // GDK_2BUTTON_PRESS, so the window gets WM_LBUTTONDOWN, WM_LBUTTONUP, WM_LBUTTONDOWN,
        // WM_LBUTTONDBLCLK and WM_LBUTTONUP. The message 0 stands for events that are not passed
        // on, such as a double click of the right button.
        UINT message = event->type == GDK_2BUTTON_PRESS ? (left ? WM_LBUTTONDBLCLK : 0)
            : event->type == GDK_BUTTON_PRESS          ? (left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN)
            : event->type == GDK_BUTTON_RELEASE        ? (left ? WM_LBUTTONUP : WM_RBUTTONUP)
                                                       : 0;
        if (message != 0 && (left || event->button == 3))
            mouse(data(p), message, event->x, event->y);
        return FALSE;
    }

    static gboolean onMouseMove(GtkWidget*, GdkEventMotion* event, gpointer p)
    {
        Widgets* w = data(p);
        // The window chooses the pointer's shape first, as the system asks it on every move.
        pointerOver = w;
        if (isInput(w))
            guarded("cursor", [w] {
                deliver(w->window, WM_SETCURSOR, static_cast<WPARAM>(w->window), MAKELPARAM(HTCLIENT, WM_MOUSEMOVE));
            });
        mouse(w, WM_MOUSEMOVE, event->x, event->y);
        return FALSE;
    }

    static gboolean onMouseLeave(GtkWidget*, GdkEventCrossing*, gpointer p)
    {
        mouse(data(p), WM_MOUSELEAVE, 0, 0);
        return FALSE;
    }

    static gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer p)
    {
        Widgets* w = data(p);
        guarded("close", [w] { deliver(w->window, WM_CLOSE, 0, 0); });
        // TRUE stops GTK from destroying the window. Closing is left to the window's procedure,
        // and the widget goes when destroyed is called.
        return TRUE;
    }

    static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer p)
    {
        Widgets* w = data(p);
        guarded("paint", [&] {
            // The window's own procedure paints it, so only a window of this thread is asked; one
            // of another thread shows the theme's background (this thread never waits for it).
            if (w->dead || !ZuWindowSystem::isWindowThread(w->window))
                return;
            // The background first (the theme's stays where the window erases nothing), then
            // the content.
            (void)widget;
            ZuWindowSystem::sendMessage(w->window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(cr), 0);
            ZuWindowSystem::sendMessage(w->window, WM_PAINT, reinterpret_cast<WPARAM>(cr), 0);
        });
        return FALSE;
    }

    static void onEntryChanged(GtkEditable* editable, gpointer p)
    {
        Widgets* w = data(p);
        if (!isInput(w))
            return;
        guarded("edit", [&] {
            // The text is passed as a pointer inside the message and is not freed here, so
            // ownership goes along with it to whoever handles ZU_WM_VIEWINPUT. It is a copy, since
            // GTK's own buffer changes with the next key.
            auto* text = new ZuString(gtk_entry_get_text(GTK_ENTRY(editable)));
            deliver(w->window, ZU_WM_VIEWINPUT, 0, reinterpret_cast<LPARAM>(text));
        });
    }

    // Typed text takes the edit's letter case as it goes in, so the caret stays after it: insert
    // puts the converted text in its place, and the signal's own insertion is stopped.
    template <class Insert>
    static void insertInLetterCase(gpointer source, gpointer handler, gpointer p, const gchar* text, gint length, Insert insert)
    {
        Widgets* w = data(p);
        if (!isInput(w) || (w->style & (ES_UPPERCASE | ES_LOWERCASE)) == 0)
            return;
        guarded("edit", [&] {
            // GTK passes a negative length for text that ends with a 0 byte; otherwise the text
            // need not be terminated and the length decides.
            ZuString typed(text, static_cast<ZuULong>(length < 0 ? std::strlen(text) : static_cast<size_t>(length)));
            ZuString converted = typed;
            ZuSystemControls::applyLetterCase(w->style, converted);
            if (converted.equals(typed))
                return;
            // The insertion below emits "insert-text" again. With the handler blocked, the
            // converted text goes straight in; otherwise this handler would be entered a second
            // time for its own text. Stopping the outer emission then keeps the text as typed from
            // being added as well.
            g_signal_handlers_block_by_func(source, handler, p);
            insert(converted);
            g_signal_handlers_unblock_by_func(source, handler, p);
            g_signal_stop_emission_by_name(source, "insert-text");
        });
    }

    static void onEntryInsert(GtkEditable* editable, const gchar* text, gint length, gint* position, gpointer p)
    {
        // The inner call moves position past the converted text, and the outer caller uses that
        // value to place the caret.
        insertInLetterCase(editable, reinterpret_cast<gpointer>(onEntryInsert), p, text, length, [&](const ZuString& converted) {
            gtk_editable_insert_text(editable, converted, static_cast<gint>(converted.length()), position);
        });
    }

    static void onBufferInsert(GtkTextBuffer* buffer, GtkTextIter* location, const gchar* text, gint length, gpointer p)
    {
        // The inner insertion moves location after the converted text, as the outer one would have.
        insertInLetterCase(buffer, reinterpret_cast<gpointer>(onBufferInsert), p, text, length, [&](const ZuString& converted) {
            gtk_text_buffer_insert(buffer, location, converted, static_cast<gint>(converted.length()));
        });
    }

    // The text with the caret's place (wParam: its byte offset + 1).
    static void onBufferChanged(GtkTextBuffer* buffer, gpointer p)
    {
        Widgets* w = data(p);
        if (!isInput(w))
            return;
        guarded("edit", [&] {
            GtkTextIter caret;
            gtk_text_buffer_get_iter_at_mark(buffer, &caret, gtk_text_buffer_get_insert(buffer));
            // With the caret after "aé", three bytes precede it and the value is 4. Adding 1 keeps
            // a caret at the very start, which gives 1, apart from the 0 that an entry sends
            // because it reports no caret.
            WPARAM offset = textOf(buffer, &caret).length() + 1;
            deliver(w->window, ZU_WM_VIEWINPUT, offset, reinterpret_cast<LPARAM>(new ZuString(textOf(buffer))));
        });
    }

    // A text buffer's text up to until (null: its end).
    static ZuString textOf(GtkTextBuffer* buffer, const GtkTextIter* until = nullptr)
    {
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gchar* content = gtk_text_buffer_get_text(buffer, &start, until != nullptr ? until : &end, FALSE);
        ZuString text(content);
        g_free(content);
        return text;
    }

    static void onClicked(GtkButton*, gpointer p)
    {
        Widgets* w = data(p);
        if (isInput(w))
            guarded("click", [w] { deliver(w->window, ZU_WM_VIEWINPUT, 0, 0); });
    }

    static void onSelectionChanged(GtkTreeSelection* selection, gpointer p)
    {
        Widgets* w = data(p);
        if (!isInput(w))
            return;
        guarded("list", [&] {
            GtkTreeModel* model = nullptr;
            GtkTreeIter iter;
            // Nothing is selected, for instance after the selected row was removed; that is not
            // reported.
            if (!gtk_tree_selection_get_selected(selection, &model, &iter))
                return;
            GtkTreePath* path = gtk_tree_model_get_path(model, &iter);
            WPARAM index = static_cast<WPARAM>(gtk_tree_path_get_indices(path)[0]);
            gtk_tree_path_free(path);
            ZuWindowRecord* r = ZuWindowSystem::getRecord(w->window);
            // A list view is handled without a message: its selection lives in the record's rows,
            // so they are set directly, and only on the thread that owns the window. The old
            // selection is cleared first, which leaves one selected row. An index past the end
            // changes nothing.
            if (r != nullptr && r->className.equals("SysListView32")) {
                if (!ZuWindowSystem::isWindowThread(w->window))
                    return;
                if (index < r->control.rows.size()) {
                    for (auto& row : r->control.rows)
                        row.selected = false;
                    r->control.rows[index].selected = true;
                    r->control.selectionMark = static_cast<LRESULT>(index);
                }
                return;
            }
            deliver(w->window, ZU_WM_VIEWINPUT, index, 0);
        });
    }

    static void onComboChanged(GtkComboBox* combo, gpointer p)
    {
        Widgets* w = data(p);
        if (!isInput(w))
            return;
        gint index = gtk_combo_box_get_active(combo);
        // The index is -1 when no item is active, and that is not passed on.
        if (index >= 0)
            guarded("combo", [&] { deliver(w->window, ZU_WM_VIEWINPUT, static_cast<WPARAM>(index), 0); });
    }

    static void onScaleChanged(GtkRange* range, gpointer p)
    {
        Widgets* w = data(p);
        if (!isInput(w) || !ZuWindowSystem::isWindowThread(w->window))
            return;
        // The new position goes into the record without a message, so whoever reads the trackbar's
        // position from it finds the current value.
        if (ZuWindowRecord* r = ZuWindowSystem::getRecord(w->window))
            r->control.position = static_cast<int>(gtk_range_get_value(range));
    }

    static void onSwitchPage(GtkNotebook*, GtkWidget*, guint page, gpointer p)
    {
        Widgets* w = data(p);
        if (!isInput(w))
            return;
        guarded("tab", [&] {
            ZuWindowRecord* r = ZuWindowSystem::getRecord(w->window);
            if (r == nullptr)
                return;
            // The notification header lives on this stack: only the window's own thread gets it.
            if (!ZuWindowSystem::isWindowThread(w->window))
                return;
            // Stored before the notification is sent, because the parent typically asks for the
            // current tab while it handles TCN_SELCHANGE.
            r->control.selection = static_cast<LRESULT>(page);
            NMHDR header{w->window, r->id, TCN_SELCHANGE};
            ZuWindowSystem::sendMessage(r->parent, WM_NOTIFY, r->id, reinterpret_cast<LPARAM>(&header));
        });
    }

    static gboolean onFocusIn(GtkWidget*, GdkEvent*, gpointer p)
    {
        Widgets* w = data(p);
        // The comparison stops a circle: when the window system moved the focus itself through
        // CHANGE_FOCUS, the focus signal that follows finds it already there.
        if (isInput(w) && ZuWindowSystem::isWindowThread(w->window) && ZuWindowSystem::getFocus() != w->window)
            guarded("focus", [w] { ZuWindowSystem::setFocus(w->window); });
        return FALSE;
    }

    // Tab, Return and Escape take the dialog's keyboard road (the control may claim them);
    // other keys are offered to the control's context first.
    static gboolean onKeyPress(GtkWidget*, GdkEventKey* event, gpointer p)
    {
        Widgets* w = data(p);
        if (!isInput(w))
            return FALSE;
        gboolean consumed = FALSE;
        guarded("key", [&] {
            unsigned key = virtualKey(event->keyval);
            // The answer of another thread cannot be waited for, so a dialog key is posted and
            // taken away from GTK, while other keys go on to the widget as usual.
            if (!ZuWindowSystem::isWindowThread(w->window)) {
                // The window's own loop does the dialog keyboard handling.
                if (key != 0)
                    ZuWindowSystem::postMessage(w->window, WM_KEYDOWN, key, 0);
                consumed = key != 0 ? TRUE : FALSE;
                return;
            }
            ZuWindowRecord* r = ZuWindowSystem::getRecord(w->window);
            // Return in a multi-line edit makes a new line and must not press the dialog's default
            // button, so it takes the road of the other keys below.
            bool multiline = r != nullptr && (r->style & ES_MULTILINE) != 0 && key == VK_RETURN;
            if (key != 0 && !multiline) {
                ZuMessage message{w->window, WM_KEYDOWN, key, 0};
                consumed = ZuWindowSystem::isDialogMessage(topLevelOf(w->window), message) ? TRUE : FALSE;
                return;
            }
            unsigned code = gdk_keyval_to_upper(event->keyval);
            // Keys above 0xFF, such as the cursor keys, have GDK numbers that are not virtual keys
            // and are sent as 0. A result other than 0 means that the procedure used the key, and
            // then the widget does not get it.
            consumed = ZuWindowSystem::sendMessage(w->window, WM_KEYDOWN, code < 0x100 ? code : 0, 0) != 0 ? TRUE : FALSE;
        });
        return consumed;
    }

    // ---- menus and tray ----

    GtkWidget* buildMenu(HMENU menu, HWND owner)
    {
        // Calls itself for sub-menus, so the whole tree is built in one go with the same owner. It
        // is a snapshot: a later change to the menu shows only after it is built again.
        GtkWidget* shell = gtk_menu_new();
        for (const ZuMenuItem& item : ZuMenu::getItems(menu)) {
            GtkWidget* entry = nullptr;
            if (item.separator) {
                entry = gtk_separator_menu_item_new();
            } else if (item.subMenu != 0) {
                entry = gtk_menu_item_new_with_label(mnemonicFree(item.text));
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), buildMenu(item.subMenu, owner));
            } else {
                entry = item.checked ? gtk_check_menu_item_new_with_label(mnemonicFree(item.text))
                                     : gtk_menu_item_new_with_label(mnemonicFree(item.text));
                // Ticked before the handler is connected, because this call emits "activate" like
                // a click would. Connected earlier, building the menu would already post the
                // item's command.
                if (item.checked)
                    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), TRUE);
                gtk_widget_set_sensitive(entry, !item.grayed);
                // Each item carries its own window and command number. GLib calls the lambda when
                // the handler is disconnected, at the latest when the item is destroyed, and that
                // frees the pair.
                auto* target = new std::pair<HWND, ZuULong>(owner, item.id);
                g_signal_connect_data(entry, "activate", G_CALLBACK(onMenuActivate), target,
                                      [](gpointer d, GClosure*) { delete static_cast<std::pair<HWND, ZuULong>*>(d); },
                                      GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(shell), entry);
        }
        return shell;
    }

    static void onMenuActivate(GtkMenuItem*, gpointer p)
    {
        auto* target = static_cast<std::pair<HWND, ZuULong>*>(p);
        // Posted rather than sent, so it works for a window of another thread too, and the command
        // runs after GTK has finished handling the menu.
        ZuWindowSystem::postMessage(target->first, WM_COMMAND, target->second, 0);
    }

    // An XEmbed tray exists when some client owns the tray selection of the screen.
    static bool hasXEmbedTray()
    {
        using OpenDisplay = void* (*)(const char*);
        using InternAtom = unsigned long (*)(void*, const char*, int);
        using GetOwner = unsigned long (*)(void*, unsigned long);
        using CloseDisplay = int (*)(void*);
        // The X library is loaded at run time, and a system without it simply has no such tray.
        // The check opens a connection of its own and closes it again, so it does not depend on
        // which display backend GTK uses.
        void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
        if (x11 == nullptr)
            return false;
        auto open = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
        auto intern = reinterpret_cast<InternAtom>(dlsym(x11, "XInternAtom"));
        auto owner = reinterpret_cast<GetOwner>(dlsym(x11, "XGetSelectionOwner"));
        auto close = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
        bool found = false;
        if (open != nullptr && intern != nullptr && owner != nullptr && close != nullptr) {
            if (void* display = open(nullptr)) {
                found = owner(display, intern(display, "_NET_SYSTEM_TRAY_S0", 0)) != 0;
                close(display);
            }
        }
        dlclose(x11);
        return found;
    }

    // A StatusNotifier host (what AppIndicator needs) listens on the session bus.
    static bool hasStatusNotifierHost()
    {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr)
            return false;
        // Asks the bus whether somebody owns the watcher's name, and waits at most 2000
        // milliseconds for the answer. An error or a timeout gives no reply and counts as no host.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        gboolean owned = FALSE;
        if (reply != nullptr) {
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
        }
        g_object_unref(bus);
        return owned != FALSE;
    }

    bool addTray(HWND window, ZuULong id, UINT message, HBITMAP icon, const char* tip, HMENU menu)
    {
        // A window has at most one tray icon: adding another one removes the first with its
        // handlers. The id does not tell icons apart; it is just handed back in the messages.
        trays.erase(window);
        GdkPixbuf* picture = static_cast<GdkPixbuf*>(icon != nullptr ? icon : ZuBitmap::findIconResource(ZuBitmap::PROGRAM_ICON));
        Tray& tray = trays[window];
        tray.window = window;
        tray.id = id;
        tray.message = message;
        // The status icon is tried first, because it can report clicks to the window. The
        // indicator is the second choice and shows a menu that is built in advance.
        if (hasXEmbedTray()) {
            G_GNUC_BEGIN_IGNORE_DEPRECATIONS
            tray.statusIcon = gtk_status_icon_new_from_pixbuf(picture);
            gtk_status_icon_set_tooltip_text(tray.statusIcon, tip);
            gtk_status_icon_set_visible(tray.statusIcon, TRUE);
            G_GNUC_END_IGNORE_DEPRECATIONS
            g_signal_connect(tray.statusIcon, "activate", G_CALLBACK(onTrayActivate), &tray);
            g_signal_connect(tray.statusIcon, "popup-menu", G_CALLBACK(onTrayPopup), &tray);
            return true;
        }
        if (hasStatusNotifierHost() && addIndicator(tray, picture, menu))
            return true;
        // Drops the entry that was made above, so that a failed attempt leaves no empty tray icon
        // behind for traySetTip or showPopup to find.
        trays.erase(window);
        return false;
    }

    bool addIndicator(Tray& tray, GdkPixbuf* picture, HMENU menu)
    {
        void* library = dlopen("libayatana-appindicator3.so.1", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return false;
        using NewWithPath = void* (*)(const gchar*, const gchar*, int, const gchar*);
        using SetStatus = void (*)(void*, int);
        using SetMenu = void (*)(void*, GtkMenu*);
        // The library is looked up by name at run time, so the program also starts where it is not
        // installed. On success it stays loaded, because the indicator runs its code for as long
        // as it lives.
        auto create = reinterpret_cast<NewWithPath>(dlsym(library, "app_indicator_new_with_path"));
        auto status = reinterpret_cast<SetStatus>(dlsym(library, "app_indicator_set_status"));
        auto setMenu = reinterpret_cast<SetMenu>(dlsym(library, "app_indicator_set_menu"));
        if (create == nullptr || status == nullptr || setMenu == nullptr)
            return false;
        // The indicator takes its icon by name from a folder: our own private one.
        if (iconFolder.length() == 0) {
            gchar* folder = g_dir_make_tmp("corvane-tray-XXXXXX", nullptr);
            if (folder == nullptr)
                return false;
            iconFolder = folder;
            g_free(folder);
            ZuString file(iconFolder);
            file.append("/corvane-tray.png");
            gdk_pixbuf_save(picture, file, "png", nullptr, nullptr);
        }
        tray.indicator = create("corvane", "corvane-tray", 0, iconFolder);
        if (tray.indicator == nullptr)
            return false;
        // A menu whose first item opens a sub-menu is taken as a mere holder, and the sub-menu is
        // shown; otherwise the menu itself is.
        HMENU shown = ZuMenu::getSubMenu(menu, 0) != 0 ? ZuMenu::getSubMenu(menu, 0) : menu;
        tray.menu = buildMenu(shown, tray.window);
        gtk_widget_show_all(tray.menu);
        setMenu(tray.indicator, GTK_MENU(tray.menu));
        status(tray.indicator, 1);
        return true;
    }

    static void onTrayActivate(GtkStatusIcon*, gpointer p)
    {
        auto* tray = static_cast<Tray*>(p);
        // Follows the tray convention of Windows: the callback message carries the icon's id in
        // wParam and the mouse message in lParam. GTK reports only an activation here, which is
        // passed on as a double click.
        ZuWindowSystem::postMessage(tray->window, tray->message, tray->id, WM_LBUTTONDBLCLK);
    }

    static void onTrayPopup(GtkStatusIcon*, guint button, guint time, gpointer p)
    {
        auto* tray = static_cast<Tray*>(p);
        // The window opens its menu once it has the message, after this event: the menu then
        // needs the click's button and time to take the pointer.
        tray->clickPending = true;
        tray->clickButton = button;
        tray->clickTime = time;
        ZuWindowSystem::postMessage(tray->window, tray->message, tray->id, WM_RBUTTONDOWN);
    }

    // A menu opened while GTK handles an input event pops up at that event. One opened later
    // (the window got the tray icon's click as a message) pops up at the tray icon with the
    // click's button and time, any other at the pointer.
    void showPopup(GtkMenu* menu, HWND owner)
    {
        // GTK returns a copy of the event, which has to be freed. With the event at hand the menu
        // gets the right place and can take the pointer.
        if (GdkEvent* trigger = gtk_get_current_event()) {
            gtk_menu_popup_at_pointer(menu, trigger);
            gdk_event_free(trigger);
            return;
        }
        auto tray = trays.find(owner);
        bool fromTray = tray != trays.end() && tray->second.statusIcon != nullptr
                        && tray->second.clickPending;
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        if (fromTray) {
            // Used up here, so that the next menu of this window opens at the pointer unless a new
            // click comes first.
            tray->second.clickPending = false;
            gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu,
                           tray->second.statusIcon, tray->second.clickButton,
                           tray->second.clickTime);
        } else {
            gtk_menu_popup(menu, nullptr, nullptr, nullptr, nullptr, 0,
                           gtk_get_current_event_time());
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
    }

    std::thread::id viewThread;
    // The client area the pointer was last reported in, and the shape it shows there.
    static inline Widgets* pointerOver = nullptr;
    HCURSOR shape = 0;
    std::map<HCURSOR, GdkCursor*> cursors;
    // While the cursor is hidden: the windows it is hidden in, with what each showed before.
    bool cursorHidden = false;
    GdkCursor* blankCursor = nullptr;
    std::map<GdkWindow*, GdkCursor*> hiddenCursors;
    std::map<HWND, Widgets*> widgets;
    std::map<HWND, Tray> trays;
    GtkWidget* lastPopup = nullptr;
    ZuString iconFolder;
};

}  // namespace

std::unique_ptr<ZuWindowView> zuCreateGtkView()
{
    // Fails without ending the program when there is no display to connect to; null tells the
    // caller that this view is not available. On success the calling thread becomes the view
    // thread.
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    return std::make_unique<GtkView>();
}
