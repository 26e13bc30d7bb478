// The GTK view of the controls with a model of their own to show: rich text with formats and
// links, the list view with its image lists and background image, the toolbar's image buttons,
// the rebar's bands, and the trackbar's paging as the system's.

#include "ZuBitmap.h"
#include "ZuControls.h"
#include "ZuGtkWidgets.h"
#include "ZuSystemControls.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace zugtk {

void deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (ZuWindowSystem::isWindowThread(window)) {
        ZuWindowSystem::sendMessage(window, message, wParam, lParam);
        return;
    }
    if (!ZuWindowSystem::postMessage(window, message, wParam, lParam) && message == ZU_WM_VIEWINPUT && lParam != 0)
        delete reinterpret_cast<ZuString*>(lParam);
}

HWND topLevelOf(HWND window)
{
    HWND w = window;
    for (ZuWindowRecord* r = ZuWindowSystem::getRecord(w); r != nullptr && r->parent != 0;
         r = ZuWindowSystem::getRecord(w))
        w = r->parent;
    return w;
}

int charOffset(const char* text, ZuULong bytes)
{
    return static_cast<int>(zuUtf8Count(text, bytes));
}

std::string cssColor(COLORREF c)
{
    return "rgb(" + std::to_string(c & 0xFF) + "," + std::to_string((c >> 8) & 0xFF) + ","
        + std::to_string((c >> 16) & 0xFF) + ")";
}

void setStyleSheet(GtkWidget* widget, const char* key, const std::string& sheet)
{
    GtkStyleContext* style = gtk_widget_get_style_context(widget);
    if (auto* old = static_cast<GtkStyleProvider*>(g_object_get_data(G_OBJECT(widget), key))) {
        gtk_style_context_remove_provider(style, old);
        g_object_set_data(G_OBJECT(widget), key, nullptr);
    }
    if (sheet.empty())
        return;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, sheet.c_str(), -1, nullptr);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_set_data_full(G_OBJECT(widget), key, provider, g_object_unref);
}

namespace {

void setSource(cairo_t* cr, COLORREF c)
{
    cairo_set_source_rgb(cr, (c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0);
}

GdkRGBA rgba(COLORREF c)
{
    return GdkRGBA{(c & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0, ((c >> 16) & 0xFF) / 255.0, 1.0};
}

// ---- rich text ----

// Sizes in the text scale as the dialogs do: the library's 8 points are the desktop font's size.
double fontScale()
{
    gchar* name = nullptr;
    g_object_get(gtk_settings_get_default(), "gtk-font-name", &name, nullptr);
    PangoFontDescription* font = pango_font_description_from_string(name != nullptr ? name : "Sans 10");
    g_free(name);
    int size = pango_font_description_get_size(font);
    pango_font_description_free(font);
    return size > 0 ? size / static_cast<double>(PANGO_SCALE) / 8.0 : 1.25;
}

// The buffer's tag of a format, made once per look and kept in the buffer's tag table.
GtkTextTag* formatTag(GtkTextBuffer* buffer, const ZuCharFormat& f)
{
    bool autoColor = (f.effects & CFE_AUTOCOLOR) != 0;
    std::string name = "zu-format-" + std::to_string(f.effects) + "-" + std::to_string(f.height) + "-"
        + std::to_string(autoColor ? 0 : f.color) + "-" + f.face;
    GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
    if (GtkTextTag* tag = gtk_text_tag_table_lookup(table, name.c_str()))
        return tag;
    GtkTextTag* tag = gtk_text_buffer_create_tag(
        buffer, name.c_str(), "weight", (f.effects & CFE_BOLD) != 0 ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL,
        "style", (f.effects & CFE_ITALIC) != 0 ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL, "underline",
        (f.effects & CFE_UNDERLINE) != 0 ? PANGO_UNDERLINE_SINGLE : PANGO_UNDERLINE_NONE, "strikethrough",
        (f.effects & CFE_STRIKEOUT) != 0 ? TRUE : FALSE, nullptr);
    if (f.height != 0)
        g_object_set(tag, "size-points", f.height / 20.0 * fontScale(), nullptr);
    if (f.face[0] != 0)
        g_object_set(tag, "family", f.face, nullptr);
    if (!autoColor) {
        GdkRGBA color = rgba(f.color);
        g_object_set(tag, "foreground-rgba", &color, nullptr);
    }
    return tag;
}

GtkTextTag* linkTag(GtkTextBuffer* buffer)
{
    GtkTextTagTable* table = gtk_text_buffer_get_tag_table(buffer);
    if (GtkTextTag* tag = gtk_text_tag_table_lookup(table, "zu-link"))
        return tag;
    return gtk_text_buffer_create_tag(buffer, "zu-link", "underline", PANGO_UNDERLINE_SINGLE, "foreground", "#0000EE", nullptr);
}

// The iterator at a byte offset of the model's text (clamped to the buffer).
GtkTextIter iterAt(GtkTextBuffer* buffer, const ZuString& text, ZuULong bytes)
{
    GtkTextIter iter;
    gtk_text_buffer_get_iter_at_offset(buffer, &iter, charOffset(text, std::min(bytes, text.length())));
    return iter;
}

void applyFormats(GtkTextBuffer* buffer, const ZuWindowRecord& r)
{
    GtkTextIter start;
    GtkTextIter end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_remove_all_tags(buffer, &start, &end);
    const ZuRichText& rich = r.control.rich;
    ZuULong at = 0;
    for (const ZuTextRun& run : rich.getRuns()) {
        GtkTextIter from = iterAt(buffer, r.text, at);
        GtkTextIter to = iterAt(buffer, r.text, at + run.length);
        gtk_text_buffer_apply_tag(buffer, formatTag(buffer, run.format), &from, &to);
        at += run.length;
    }
    for (const ZuTextLink& link : rich.getLinks()) {
        GtkTextIter from = iterAt(buffer, r.text, link.from);
        GtkTextIter to = iterAt(buffer, r.text, link.to);
        gtk_text_buffer_apply_tag(buffer, linkTag(buffer), &from, &to);
    }
}

void applyRichLook(Widgets& w, const ZuWindowRecord& r)
{
    const ZuControlState& c = r.control;
    setStyleSheet(w.inner, "zu-rich-background",
                  c.backColor != 0xFFFFFF ? "textview text { background-color: " + cssColor(c.backColor) + "; }" : "");
    setStyleSheet(w.inner, "zu-rich-selection",
                  c.rich.hideSelection ? "textview text selection { background-color: transparent; color: inherit; }" : "");
}

void applyRichSelection(Widgets& w, const ZuWindowRecord& r)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.inner));
    GtkTextIter from = iterAt(buffer, r.text, std::min(r.control.selStart, r.control.selEnd));
    GtkTextIter to = iterAt(buffer, r.text, std::max(r.control.selStart, r.control.selEnd));
    gtk_text_buffer_select_range(buffer, &to, &from);
}

// The byte offset of the character under a point of the text view's text window; false where
// there is none.
bool byteOffsetAt(GtkTextView* view, double x, double y, ZuULong& offset)
{
    int bufferX = 0;
    int bufferY = 0;
    gtk_text_view_window_to_buffer_coords(view, GTK_TEXT_WINDOW_TEXT, static_cast<int>(x), static_cast<int>(y), &bufferX, &bufferY);
    GtkTextIter iter;
    if (!gtk_text_view_get_iter_at_location(view, &iter, bufferX, bufferY))
        return false;
    GtkTextIter start;
    gtk_text_buffer_get_start_iter(gtk_text_view_get_buffer(view), &start);
    gchar* before = gtk_text_iter_get_text(&start, &iter);
    offset = static_cast<ZuULong>(std::strlen(before));
    g_free(before);
    return true;
}

gboolean onRichButton(GtkWidget* widget, GdkEventButton* event, gpointer p)
{
    auto* w = static_cast<Widgets*>(p);
    GtkTextView* view = GTK_TEXT_VIEW(widget);
    if (!isInput(w) || event->window != gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT))
        return FALSE;
    bool left = event->button == 1;
    UINT message = event->type == GDK_2BUTTON_PRESS ? (left ? WM_LBUTTONDBLCLK : 0)
        : event->type == GDK_BUTTON_PRESS           ? (left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN)
        : event->type == GDK_BUTTON_RELEASE         ? (left ? WM_LBUTTONUP : WM_RBUTTONUP)
                                                    : 0;
    ZuULong offset = 0;
    if (message != 0 && byteOffsetAt(view, event->x, event->y, offset))
        guarded("rich text click", [&] { deliver(w->window, ZU_WM_VIEWCLICK, offset, static_cast<LPARAM>(message)); });
    // The text view places its caret and selection as well.
    return FALSE;
}

// The hand over a link, where the control reports clicks on it.
gboolean onRichMotion(GtkWidget* widget, GdkEventMotion* event, gpointer p)
{
    auto* w = static_cast<Widgets*>(p);
    GtkTextView* view = GTK_TEXT_VIEW(widget);
    GdkWindow* text = gtk_text_view_get_window(view, GTK_TEXT_WINDOW_TEXT);
    if (!isInput(w) || event->window != text || !ZuWindowSystem::isWindowThread(w->window))
        return FALSE;
    ZuWindowRecord* r = ZuWindowSystem::getRecord(w->window);
    ZuULong offset = 0;
    bool onLink = r != nullptr && (r->control.rich.eventMask & ENM_LINK) != 0
        && byteOffsetAt(view, event->x, event->y, offset) && r->control.rich.linkAt(offset) != nullptr;
    GdkCursor* cursor = gdk_cursor_new_for_display(gdk_window_get_display(text), onLink ? GDK_HAND2 : GDK_XTERM);
    gdk_window_set_cursor(text, cursor);
    g_object_unref(cursor);
    return FALSE;
}

// A font's look in style-sheet form; "" for none or the library's default font, which shows as
// the desktop's own font.
std::string fontSheet(const ZuFontDescription* f)
{
    auto* standard = static_cast<const ZuFontDescription*>(static_cast<ZuFontHandle>(ZuFont::getDefaultFont()));
    if (f == nullptr || f == standard
        || (standard != nullptr && f->face.equals(standard->face) && f->points == standard->points
            && f->style == standard->style && f->weight == standard->weight))
        return "";
    std::string face;
    for (const char* p = f->face; *p != 0; ++p) {
        if (*p != '"' && *p != '\\' && *p != '\n' && *p != '\r')
            face += *p;
    }
    std::string sheet = "* {";
    if (!face.empty())
        sheet += " font-family: \"" + face + "\";";
    if (f->points != 0) {
        // The number in the style sheet's own form, whatever the locale.
        char size[G_ASCII_DTOSTR_BUF_SIZE];
        sheet += std::string(" font-size: ") + g_ascii_formatd(size, sizeof size, "%.1f", f->points * fontScale()) + "pt;";
    }
    unsigned long weight = std::clamp((f->weight + 50) / 100 * 100, 100UL, 900UL);
    sheet += " font-weight: " + std::to_string(weight) + ";";
    sheet += (f->style & ZuFont::STYLE_ITALIC) != 0 ? " font-style: italic;" : " font-style: normal;";
    std::string lines = std::string((f->style & ZuFont::STYLE_UNDERLINE) != 0 ? " underline" : "")
        + ((f->style & ZuFont::STYLE_STRIKEOUT) != 0 ? " line-through" : "");
    sheet += " text-decoration-line:" + (lines.empty() ? std::string(" none") : lines) + "; }";
    return sheet;
}

// ---- list view ----

// The text's own background on the text cells of a report view's column or of the icon view.
void setTextBackground(GtkCellLayout* layout, COLORREF colour)
{
    GdkRGBA back = rgba(colour);
    GList* cells = gtk_cell_layout_get_cells(layout);
    for (GList* cell = cells; cell != nullptr; cell = cell->next) {
        if (!GTK_IS_CELL_RENDERER_TEXT(cell->data))
            continue;
        if (colour != 0xFFFFFF)
            g_object_set(cell->data, "cell-background-rgba", &back, nullptr);
        else
            g_object_set(cell->data, "cell-background-set", FALSE, nullptr);
    }
    g_list_free(cells);
}

// The list view's colours: its text and background through the style sheet, the text's own
// background on the text cells. A colour left at its first value is the theme's.
void applyListColors(Widgets& w, const ZuControlState& c)
{
    std::string rules;
    if (c.textColor != 0)
        rules += " color: " + cssColor(c.textColor) + ";";
    if (c.backColor != 0xFFFFFF)
        rules += " background-color: " + cssColor(c.backColor) + ";";
    setStyleSheet(w.inner, "zu-list-colors", rules.empty() ? "" : "treeview.view, iconview {" + rules + " }");
    if (GTK_IS_ICON_VIEW(w.inner)) {
        setTextBackground(GTK_CELL_LAYOUT(w.inner), c.textBackColor);
    } else if (GTK_IS_TREE_VIEW(w.inner)) {
        GList* columns = gtk_tree_view_get_columns(GTK_TREE_VIEW(w.inner));
        for (GList* column = columns; column != nullptr; column = column->next)
            setTextBackground(GTK_CELL_LAYOUT(column->data), c.textBackColor);
        g_list_free(columns);
    }
    gtk_widget_queue_draw(w.inner);
}

GdkPixbuf* imageOf(HIMAGELIST list, int index)
{
    return index < 0 ? nullptr : static_cast<GdkPixbuf*>(ZuImageList::getImage(list, static_cast<unsigned long>(index)));
}

void onIconSelectionChanged(GtkIconView* view, gpointer p)
{
    auto* w = static_cast<Widgets*>(p);
    if (!isInput(w) || !ZuWindowSystem::isWindowThread(w->window))
        return;
    guarded("list view", [&] {
        ZuWindowRecord* r = ZuWindowSystem::getRecord(w->window);
        GList* selected = gtk_icon_view_get_selected_items(view);
        if (r != nullptr && selected != nullptr) {
            size_t index = static_cast<size_t>(gtk_tree_path_get_indices(static_cast<GtkTreePath*>(selected->data))[0]);
            if (index < r->control.rows.size()) {
                for (auto& row : r->control.rows)
                    row.selected = false;
                r->control.rows[index].selected = true;
                r->control.selectionMark = static_cast<LRESULT>(index);
            }
        }
        g_list_free_full(selected, reinterpret_cast<GDestroyNotify>(gtk_tree_path_free));
    });
}

void fillIconView(Widgets& w, const ZuControlState& c)
{
    // Columns: the text, the large image.
    w.store = gtk_list_store_new(2, G_TYPE_STRING, GDK_TYPE_PIXBUF);
    for (const auto& row : c.rows) {
        GtkTreeIter iter;
        gtk_list_store_append(w.store, &iter);
        gtk_list_store_set(w.store, &iter, 0, row.cells.empty() ? "" : static_cast<const char*>(row.cells[0]), 1,
                           imageOf(c.largeImages, row.image), -1);
    }
    gtk_icon_view_set_model(GTK_ICON_VIEW(w.inner), GTK_TREE_MODEL(w.store));
    g_object_unref(w.store);
}

void fillReportView(Widgets& w, const ZuControlState& c)
{
    GtkTreeView* view = GTK_TREE_VIEW(w.inner);
    while (gtk_tree_view_get_n_columns(view) > 0)
        gtk_tree_view_remove_column(view, gtk_tree_view_get_column(view, 0));
    // Columns: one text a column, then the small image of the row.
    size_t columns = std::max<size_t>(1, c.columns.size());
    std::vector<GType> types(columns, G_TYPE_STRING);
    types.push_back(GDK_TYPE_PIXBUF);
    gint imageColumn = static_cast<gint>(columns);
    w.store = gtk_list_store_newv(static_cast<gint>(types.size()), types.data());
    gtk_tree_view_set_model(view, GTK_TREE_MODEL(w.store));
    g_object_unref(w.store);
    gtk_tree_view_set_headers_visible(view, !c.columns.empty());
    for (size_t i = 0; i < columns; ++i) {
        GtkTreeViewColumn* column = gtk_tree_view_column_new();
        gtk_tree_view_column_set_title(column, i < c.columns.size() ? static_cast<const char*>(c.columns[i].text) : "");
        if (i == 0 && c.smallImages != nullptr) {
            GtkCellRenderer* picture = gtk_cell_renderer_pixbuf_new();
            gtk_tree_view_column_pack_start(column, picture, FALSE);
            gtk_tree_view_column_add_attribute(column, picture, "pixbuf", imageColumn);
        }
        GtkCellRenderer* cell = gtk_cell_renderer_text_new();
        if (i < c.columns.size() && c.columns[i].rightAligned)
            g_object_set(cell, "xalign", 1.0, nullptr);
        gtk_tree_view_column_pack_start(column, cell, TRUE);
        gtk_tree_view_column_add_attribute(column, cell, "text", static_cast<gint>(i));
        if (i < c.columns.size() && c.columns[i].width > 0)
            gtk_tree_view_column_set_fixed_width(column, c.columns[i].width);
        gtk_tree_view_append_column(view, column);
    }
    for (const auto& row : c.rows) {
        GtkTreeIter iter;
        gtk_list_store_append(w.store, &iter);
        for (size_t i = 0; i < columns && i < row.cells.size(); ++i)
            gtk_list_store_set(w.store, &iter, static_cast<gint>(i), static_cast<const char*>(row.cells[i]), -1);
        gtk_list_store_set(w.store, &iter, imageColumn, imageOf(c.smallImages, row.image), -1);
    }
}

// ---- toolbar ----

void onToolClicked(GtkToolButton* item, gpointer p)
{
    auto* w = static_cast<Widgets*>(p);
    if (!isInput(w))
        return;
    guarded("toolbar", [&] {
        // As a button's click: the command and BN_CLICKED, from the toolbar.
        WPARAM command = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "zu-command"));
        deliver(ZuWindowSystem::getParent(w->window), WM_COMMAND, MAKEWPARAM(static_cast<unsigned>(command), BN_CLICKED),
                static_cast<LPARAM>(w->window));
    });
}

// The hot image while the mouse is over a button, the normal one again after.
gboolean onToolCrossing(GtkWidget*, GdkEventCrossing* event, gpointer p)
{
    auto* image = static_cast<GtkWidget*>(p);
    auto* picture = static_cast<GdkPixbuf*>(g_object_get_data(G_OBJECT(image), event->type == GDK_ENTER_NOTIFY ? "zu-hot" : "zu-normal"));
    if (picture != nullptr)
        gtk_image_set_from_pixbuf(GTK_IMAGE(image), picture);
    return FALSE;
}

GtkToolItem* toolButton(Widgets& w, const ZuControlState& c, const ZuControlState::ToolButton& b)
{
    GdkPixbuf* normal = imageOf(c.toolImages, static_cast<int>(b.image));
    GdkPixbuf* hot = imageOf(c.hotToolImages, static_cast<int>(b.image));
    GtkWidget* image = normal != nullptr ? gtk_image_new_from_pixbuf(normal) : nullptr;
    GtkToolItem* item = gtk_tool_button_new(image, b.text.length() != 0 ? static_cast<const char*>(b.text) : nullptr);
    // A button with a text shows it beside its image.
    gtk_tool_item_set_is_important(item, b.text.length() != 0 ? TRUE : FALSE);
    g_object_set_data(G_OBJECT(item), "zu-command", GUINT_TO_POINTER(b.command));
    g_signal_connect(item, "clicked", G_CALLBACK(onToolClicked), &w);
    if (image != nullptr && hot != nullptr) {
        // The pictures belong to the image lists, which outlive the toolbar's use of them.
        g_object_set_data(G_OBJECT(image), "zu-normal", normal);
        g_object_set_data(G_OBJECT(image), "zu-hot", hot);
        GtkWidget* button = gtk_bin_get_child(GTK_BIN(item));
        g_signal_connect(button, "enter-notify-event", G_CALLBACK(onToolCrossing), image);
        g_signal_connect(button, "leave-notify-event", G_CALLBACK(onToolCrossing), image);
    }
    return item;
}

// ---- rebar ----

void drawGrip(cairo_t* cr, const RECT& band)
{
    for (int x : {band.left + 3, band.left + 6}) {
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, x, band.top + 3, 1, band.bottom - band.top - 6);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
        cairo_rectangle(cr, x + 1, band.top + 3, 1, band.bottom - band.top - 6);
        cairo_fill(cr);
    }
}

void drawBand(GtkWidget* widget, cairo_t* cr, const ZuControlState::Band& band, bool last)
{
    const RECT& a = band.area;
    cairo_save(cr);
    cairo_rectangle(cr, a.left, a.top, a.right - a.left, a.bottom - a.top);
    cairo_clip(cr);
    if (band.image != nullptr) {
        gdk_cairo_set_source_pixbuf(cr, static_cast<GdkPixbuf*>(band.image), a.left, a.top);
        cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_REPEAT);
        cairo_paint(cr);
    } else if (band.hasColors) {
        setSource(cr, band.backColor);
        cairo_paint(cr);
    }
    drawGrip(cr, a);
    if (band.text.length() != 0) {
        PangoLayout* layout = gtk_widget_create_pango_layout(widget, band.text);
        int width = 0;
        int height = 0;
        pango_layout_get_pixel_size(layout, &width, &height);
        GdkRGBA theme;
        gtk_style_context_get_color(gtk_widget_get_style_context(widget), GTK_STATE_FLAG_NORMAL, &theme);
        if (band.hasColors)
            setSource(cr, band.foreColor);
        else
            gdk_cairo_set_source_rgba(cr, &theme);
        cairo_move_to(cr, a.left + ZuControlRebar::BAND_GRIP, a.top + (a.bottom - a.top - height) / 2.0);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
    cairo_restore(cr);
    if (!last) {
        // The etched border between two bands.
        cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
        cairo_rectangle(cr, a.right - 2, a.top, 1, a.bottom - a.top);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_rectangle(cr, a.right - 1, a.top, 1, a.bottom - a.top);
        cairo_fill(cr);
    }
}

gboolean onRebarDraw(GtkWidget* widget, cairo_t* cr, gpointer p)
{
    auto* w = static_cast<Widgets*>(p);
    guarded("rebar", [&] {
        ZuWindowRecord* r = ZuWindowSystem::getRecord(w->window);
        if (w->dead || r == nullptr || !ZuWindowSystem::isWindowThread(w->window))
            return;
        const auto& bands = r->control.bands;
        for (size_t i = 0; i < bands.size(); ++i)
            drawBand(widget, cr, bands[i], i + 1 == bands.size());
        if ((r->style & WS_BORDER) != 0) {
            cairo_set_source_rgb(cr, 0.5, 0.5, 0.5);
            cairo_rectangle(cr, 0.5, 0.5, gtk_widget_get_allocated_width(widget) - 1, gtk_widget_get_allocated_height(widget) - 1);
            cairo_set_line_width(cr, 1);
            cairo_stroke(cr);
        }
    });
    return FALSE;
}

// ---- trackbar ----

// Moves the thumb one page towards direction (1 on, -1 back) within the range.
void pageScale(GtkRange* range, int direction)
{
    GtkAdjustment* a = gtk_range_get_adjustment(range);
    double value = gtk_adjustment_get_value(a) + direction * gtk_adjustment_get_page_increment(a);
    gtk_range_set_value(range, std::clamp(value, gtk_adjustment_get_lower(a), gtk_adjustment_get_upper(a)));
}

bool isPage(GtkScrollType scroll)
{
    switch (scroll) {
    case GTK_SCROLL_PAGE_BACKWARD:
    case GTK_SCROLL_PAGE_FORWARD:
    case GTK_SCROLL_PAGE_UP:
    case GTK_SCROLL_PAGE_DOWN:
    case GTK_SCROLL_PAGE_LEFT:
    case GTK_SCROLL_PAGE_RIGHT: return true;
    default: return false;
    }
}

// A press of the mouse button in a trackbar's channel: the thumb pages towards the place
// pressed while the button stays down, as the system's trackbar does, first at once and after a
// moment every REPEAT_MS until it reaches that place.
struct ChannelPress {
    static constexpr guint REPEAT_MS = 100;
    static constexpr int WAIT_TICKS = 4;  // ticks before the first repeat
    double target = 0;
    int direction = 0;
    int ticks = 0;
    guint timer = 0;
};

constexpr const char* CHANNEL_PRESS = "zu-channel-press";

void endChannelPress(gpointer p)
{
    auto* press = static_cast<ChannelPress*>(p);
    if (press->timer != 0)
        g_source_remove(press->timer);
    delete press;
}

gboolean onChannelHeld(gpointer p)
{
    auto* range = static_cast<GtkRange*>(p);
    auto* press = static_cast<ChannelPress*>(g_object_get_data(G_OBJECT(range), CHANNEL_PRESS));
    if (++press->ticks <= ChannelPress::WAIT_TICKS)
        return G_SOURCE_CONTINUE;
    double now = gtk_range_get_value(range);
    if (press->direction > 0 ? now >= press->target : now <= press->target) {
        press->timer = 0;
        return G_SOURCE_REMOVE;
    }
    pageScale(range, press->direction);
    return G_SOURCE_CONTINUE;
}

// The trackbar moves as the system's does where GTK's scale would not:
// - a page key moves the thumb by the page size (the scale would stop at each mark on the way);
// - a press in the channel beside the thumb pages it towards the pointer (ChannelPress), and
//   moving the mouse with the button still down moves nothing (the scale would jump to the
//   pointer and drag the thumb from there). The scale tells that jump by the button press it
//   handles; a drag of the thumb itself comes with motion events and stays the scale's.
gboolean onScaleChangeValue(GtkRange* range, GtkScrollType scroll, gdouble value, gpointer)
{
    GdkEvent* event = gtk_get_current_event();
    bool pressed = event != nullptr && event->type == GDK_BUTTON_PRESS;
    bool held = event != nullptr && event->type == GDK_MOTION_NOTIFY;
    if (event != nullptr)
        gdk_event_free(event);
    bool channel = g_object_get_data(G_OBJECT(range), CHANNEL_PRESS) != nullptr;
    if (scroll == GTK_SCROLL_JUMP && held && channel)
        return TRUE;
    if (!isPage(scroll) && !(scroll == GTK_SCROLL_JUMP && pressed))
        return FALSE;
    // The scale's own value tells the direction (its marks never reverse it).
    double now = gtk_range_get_value(range);
    int direction = value > now ? 1 : value < now ? -1 : 0;
    if (scroll == GTK_SCROLL_JUMP) {
        auto* press = new ChannelPress{value, direction, 0, 0};
        g_object_set_data_full(G_OBJECT(range), CHANNEL_PRESS, press, endChannelPress);
        if (direction != 0)
            press->timer = g_timeout_add(ChannelPress::REPEAT_MS, onChannelHeld, range);
    }
    if (direction != 0)
        pageScale(range, direction);
    return TRUE;
}

// A press or release of a button ends what a press in the channel began, as does the scale
// leaving the screen (before it is destroyed).
gboolean onScaleButton(GtkWidget* widget, GdkEventButton*, gpointer)
{
    g_object_set_data(G_OBJECT(widget), CHANNEL_PRESS, nullptr);
    return FALSE;
}

void onScaleUnmap(GtkWidget* widget, gpointer)
{
    g_object_set_data(G_OBJECT(widget), CHANNEL_PRESS, nullptr);
}

}  // namespace

void buildRichText(Widgets& w)
{
    w.outer = gtk_scrolled_window_new(nullptr, nullptr);
    w.inner = gtk_text_view_new();
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(w.inner), GTK_WRAP_WORD_CHAR);
    gtk_container_add(GTK_CONTAINER(w.outer), w.inner);
    gtk_widget_show(w.inner);
    gtk_widget_add_events(w.inner, GDK_POINTER_MOTION_MASK);
    g_signal_connect(w.inner, "button-press-event", G_CALLBACK(onRichButton), &w);
    g_signal_connect(w.inner, "button-release-event", G_CALLBACK(onRichButton), &w);
    g_signal_connect(w.inner, "motion-notify-event", G_CALLBACK(onRichMotion), &w);
}

void updateRichText(Widgets& w, const ZuWindowRecord& r, ZuWindowView::Change change)
{
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(w.inner));
    if (change == ZuWindowView::CHANGE_TEXT || change == ZuWindowView::CHANGE_STATE)
        applyFormats(buffer, r);
    if (change == ZuWindowView::CHANGE_STATE || change == ZuWindowView::CHANGE_SELECTION)
        applyRichLook(w, r);
    if (change == ZuWindowView::CHANGE_SELECTION)
        applyRichSelection(w, r);
}

bool buildListView(Widgets& w, const ZuWindowRecord& r)
{
    if ((r.style & LVS_TYPEMASK) != LVS_ICON)
        return false;
    w.outer = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(w.outer), GTK_SHADOW_IN);
    w.inner = gtk_icon_view_new();
    gtk_icon_view_set_text_column(GTK_ICON_VIEW(w.inner), 0);
    gtk_icon_view_set_pixbuf_column(GTK_ICON_VIEW(w.inner), 1);
    gtk_icon_view_set_selection_mode(GTK_ICON_VIEW(w.inner), GTK_SELECTION_SINGLE);
    gtk_container_add(GTK_CONTAINER(w.outer), w.inner);
    gtk_widget_show(w.inner);
    g_signal_connect(w.inner, "selection-changed", G_CALLBACK(onIconSelectionChanged), &w);
    return true;
}

void fillListView(Widgets& w, const ZuWindowRecord& r)
{
    if (GTK_IS_ICON_VIEW(w.inner))
        fillIconView(w, r.control);
    else
        fillReportView(w, r.control);
    applyListColors(w, r.control);
}

void updateListLook(Widgets& w, const ZuWindowRecord& r)
{
    const ZuControlState& c = r.control;
    applyListColors(w, c);
    std::string sheet;
    if (c.backImage.length() != 0) {
        gchar* uri = g_filename_to_uri(c.backImage, nullptr, nullptr);
        if (uri != nullptr) {
            sheet = std::string("treeview.view, iconview { background-image: url(\"") + uri
                + "\"); background-repeat: " + (c.backImageTiled ? "repeat" : "no-repeat")
                + "; background-position: left top; }";
            g_free(uri);
        }
    }
    setStyleSheet(w.inner, "zu-list-background", sheet);
}

void buildToolbar(Widgets& w)
{
    // The toolbar shows within its window's rectangle only (its buttons clipped, as the style
    // bit for hidden clipped buttons asks): one made without a rebar has no size and shows
    // nothing, where GTK would draw its overflow arrow over the neighbours.
    w.outer = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(w.outer), GTK_POLICY_EXTERNAL, GTK_POLICY_EXTERNAL);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(w.outer), GTK_SHADOW_NONE);
    w.inner = gtk_toolbar_new();
    GtkWidget* viewport = gtk_viewport_new(nullptr, nullptr);
    gtk_viewport_set_shadow_type(GTK_VIEWPORT(viewport), GTK_SHADOW_NONE);
    gtk_container_add(GTK_CONTAINER(viewport), w.inner);
    gtk_container_add(GTK_CONTAINER(w.outer), viewport);
    gtk_widget_show(w.inner);
    gtk_widget_show(viewport);
}

void updateFont(Widgets& w, const ZuWindowRecord& r)
{
    // Top-level windows keep the desktop's font; their controls get their own.
    if (!GTK_IS_WINDOW(w.inner))
        setStyleSheet(w.inner, "zu-font", fontSheet(static_cast<const ZuFontDescription*>(r.font)));
}

void fillToolbar(Widgets& w, const ZuWindowRecord& r)
{
    GtkToolbar* bar = GTK_TOOLBAR(w.inner);
    while (gtk_toolbar_get_n_items(bar) > 0)
        gtk_widget_destroy(GTK_WIDGET(gtk_toolbar_get_nth_item(bar, 0)));
    // Texts beside the images (the list style of the toolbar's window style).
    gtk_toolbar_set_style(bar, GTK_TOOLBAR_BOTH_HORIZ);
    for (const auto& b : r.control.buttons) {
        GtkToolItem* item = nullptr;
        if (b.separator) {
            item = gtk_separator_tool_item_new();
            if (b.width != 0)
                gtk_widget_set_size_request(GTK_WIDGET(item), static_cast<gint>(b.width), -1);
        } else {
            item = toolButton(w, r.control, b);
        }
        gtk_widget_show_all(GTK_WIDGET(item));
        gtk_toolbar_insert(bar, item, -1);
    }
}

void connectTrackbar(Widgets& w)
{
    g_signal_connect(w.inner, "change-value", G_CALLBACK(onScaleChangeValue), &w);
    g_signal_connect(w.inner, "button-press-event", G_CALLBACK(onScaleButton), &w);
    g_signal_connect(w.inner, "button-release-event", G_CALLBACK(onScaleButton), &w);
    g_signal_connect(w.inner, "unmap", G_CALLBACK(onScaleUnmap), &w);
}

void connectRebar(Widgets& w)
{
    g_signal_connect(w.fixed, "draw", G_CALLBACK(onRebarDraw), &w);
}

}  // namespace zugtk
