#pragma once
// The thirteen control classes on top of ZuControl: edit, button, combo box, list box, static
// text, status bar, toolbar, list view, rich text, trackbar, progress bar, tab and rebar. Each
// binds to an item of a dialog template (binding constructor or create with an id) or creates its
// own window (the kind's create with a Style). Edits, buttons, lists, combo boxes and statics work
// through their window messages; the other kinds keep their model in the window record and tell
// the view. Every operation runs on the control's thread; without a window it does nothing.

#include "ZuControl.h"
#include "ZuRichText.h"

#include <utility>
#include <vector>

class ZuFont;

// Notification codes of WM_NOTIFY the panel handles itself (and EN_LINK, ZuRichText.h).
constexpr int TCN_SELCHANGE = -551;

class ZuControlEdit : public ZuControl {
public:
    enum Style { STYLE_TEXT = 0, STYLE_PASSWORD = 1, STYLE_MULTILINE = 2 };
    ZuControlEdit() = default;
    ZuControlEdit(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlEdit(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                  unsigned long height, Style style, bool clientEdge);
    ~ZuControlEdit() override;
    using ZuControl::create;
    // Height 0: the default font's size in points + 16.
    void create(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                unsigned long height, Style style, bool clientEdge);
    void destroy() override;

    // text := the whole text (grown as needed).
    void getText(ZuString& text) const;
    void setText(const char* text);
    void setFont(const ZuFont& font);
    void setReadOnly(bool readOnly);
    void setLowercase(bool on);
    void setUppercase(bool on);
    // At most count characters can be typed (0: no limit); cuts never split a UTF-8 character.
    void setTextLimit(unsigned long count);
    void setColor(unsigned long textColor, unsigned long backColor);
    unsigned long getTextColor() const { return textColor; }
    unsigned long getBackColor() const { return backColor; }
    HBRUSH getBackColorBrush() const { return backBrush; }
    // The current text trimmed of spaces, tabs and CRs at both ends; true.
    bool formatText(ZuString& text) const override;
    bool isTextControl() const override { return true; }

private:
    void setStyleBit(ZuULong bit, bool on);
    HBRUSH backBrush = nullptr;
    COLORREF textColor = 0;
    COLORREF backColor = 0xFFFFFF;
};

class ZuControlButton : public ZuControl {
public:
    enum Style { STYLE_PUSHBUTTON = 0, STYLE_RADIOBUTTON = 1, STYLE_CHECKBOX = 2 };
    ZuControlButton() = default;
    ZuControlButton(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlButton(ZuWindowContext* context, const char* name, const char* text, int x, int y,
                    unsigned long width, unsigned long height, Style style);
    using ZuControl::create;
    void create(ZuWindowContext* context, const char* name, const char* text, int x, int y,
                unsigned long width, unsigned long height, Style style);
    void setChecked(bool checked);
    bool isChecked() const;
    void setPushed(bool pushed);
    // The state compared as a whole: false when pushed and also focused.
    bool isPushed() const;
    void setText(const char* text);
    void setFont(const ZuFont& font);
};

// List box and combo box share their implementation through the message set of their kind.
class ZuControlListBox : public ZuControl, public ZuControlListInterface {
public:
    ZuControlListBox();
    ZuControlListBox(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlListBox(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                     unsigned long height, unsigned long style);
    using ZuControl::create;
    void create(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                unsigned long height, unsigned long style);
    unsigned long addItem(const char* text, void* data) override;
    void setItemText(unsigned long index, const char* text) override;
    void setItemData(unsigned long index, void* data) override;
    void* getItemData(unsigned long index) const override;
    void* getItemData() const override;
    bool getItemText(unsigned long index, ZuString& text) const override;
    bool getItemText(ZuString& text) const override;
    unsigned long getItemIdx(const char* text) const override;
    unsigned long getItemIdx() const override;
    void selectItem(unsigned long index) override;
    void removeItem(unsigned long index) override;
    void removeAll() override;
    unsigned long getItemCount() const override;
    void setFont(const ZuFont& font);

protected:
    // The messages of the kind, in the order of ListMessage.
    explicit ZuControlListBox(const UINT* messages) : messages(messages) {}
    enum ListMessage { ADD, INSERT, SETDATA, GETDATA, GETLEN, GETTEXT, FIND, GETSEL, SETSEL,
                       DELETE, RESET, COUNT };
    const UINT* messages;
};

class ZuControlComboBox : public ZuControlListBox {
public:
    ZuControlComboBox();
    ZuControlComboBox(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlComboBox(ZuWindowContext* context, const char* name, int x, int y,
                      unsigned long width, unsigned long height, unsigned long style);
    void create(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    void create(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                unsigned long height, unsigned long style);
};

class ZuControlStatic : public ZuControl {
public:
    ZuControlStatic() = default;
    ZuControlStatic(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlStatic(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                    unsigned long height, unsigned long exStyle);
    using ZuControl::create;
    void create(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                unsigned long height, unsigned long exStyle);
    void setText(const char* text);
    void setFont(const ZuFont& font);
};

class ZuControlStatusbar : public ZuControl {
public:
    // The Style value is the extended window style.
    enum Style : unsigned long { STYLE_PLAIN = 0 };
    ZuControlStatusbar() = default;
    ZuControlStatusbar(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlStatusbar(ZuWindowContext* context, const char* name, Style style);
    void create(ZuWindowContext* context, const char* name, Style style);
    void setParts(unsigned long count, const unsigned long* rightEdges);
    void setText(const char* text, unsigned long part);
    const char* getText(unsigned long part) const;
    // Along the bottom of the context's client area.
    void adjust();
};

class ZuControlToolbar : public ZuControl {
public:
    ZuControlToolbar() = default;
    ZuControlToolbar(ZuWindowContext* context, const char* name, unsigned long style);
    void create(ZuWindowContext* context, const char* name, unsigned long style);
    void addButton(unsigned long commandId, unsigned long imageIndex, const char* text);
    void addSeparator(unsigned long width);
    void setImageList(HIMAGELIST normal, HIMAGELIST hot);
    unsigned long getButtonCount() const;
    // Always 40 (what a rebar band gets).
    unsigned long getControlHeight() const override { return 40; }
};

class ZuControlListView : public ZuControl {
public:
    enum Style { STYLE_REPORT = 0, STYLE_REPORT_SORTHEADER = 1, STYLE_ICON = 2 };
    using CompareFunction = int (*)(LPARAM a, LPARAM b, LPARAM data);
    ZuControlListView() = default;
    ZuControlListView(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlListView(ZuWindowContext* context, const char* name, int x, int y,
                      unsigned long width, unsigned long height, Style style);
    using ZuControl::create;
    void create(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                unsigned long height, Style style);
    void insertColumn(unsigned long index, unsigned long width, const char* text, bool rightAligned);
    void removeColumn(unsigned long index);
    unsigned long getColumnCount() const { return columnCount; }
    void setImageListLarge(HIMAGELIST list);
    void setImageListSmall(HIMAGELIST list);
    void setDefaultImage(unsigned long image) { defaultImage = image; }
    unsigned long addItem(unsigned long index, const char* text, void* data);
    void setItem(unsigned long index, unsigned long subItem, const char* text);
    void setItemImage(unsigned long index, unsigned long image);
    bool getItemText(unsigned long index, unsigned long subItem, ZuString& text) const;
    void* getItemData(unsigned long index) const;
    void setItemData(unsigned long index, void* data);
    unsigned long getItemCount() const;
    unsigned long getItemIdx() const;
    // After row start (-1: from the beginning); all bits set when not found.
    unsigned long getItemIdx(const char* text, long start) const;
    unsigned long getItemIdx(void* data, long start) const;
    unsigned long getNextItemIdx(unsigned long index) const;
    unsigned long getPrevItemIdx(unsigned long index) const;
    void selectItem(unsigned long index);
    bool isSelected(unsigned long index) const;
    bool isSelected() const;
    void removeItem(unsigned long index);
    void removeItem();
    void removeAll();
    // Sorts the rows by compare (a, b, data) on their data words.
    void sortItems(CompareFunction compare, LPARAM data);
    void setTextColor(unsigned long color);
    void setTextBkColor(unsigned long color);
    void setBkColor(unsigned long color);
    void setBkImage(const char* url, bool tile);
    void setExStyle(unsigned long bits, bool set) override;
    unsigned long getListExStyle() const;

    // Extended list-view style: full-row selection.
    static constexpr unsigned long LVS_EX_FULLROWSELECT = 0x20;

private:
    unsigned long columnCount = 0;
    unsigned long defaultImage = 0;
};

class ZuControlRichText : public ZuControl {
public:
    enum Style { STYLE_EDIT = 0, STYLE_READONLY = 1, STYLE_PLAIN = 2 };
    ZuControlRichText() = default;
    ZuControlRichText(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlRichText(ZuWindowContext* context, const char* name, int x, int y,
                      unsigned long width, unsigned long height, Style style, bool clientEdge);
    ~ZuControlRichText() override;
    using ZuControl::create;
    void create(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                unsigned long height, Style style, bool clientEdge);
    // Replaces the text; it takes the format last set for the whole text.
    void setText(const char* text);
    void getText(ZuString& text) const;
    unsigned long getTextLength() const;
    // The font's face, size, colour, weight (bold from 600 on: 600, 700, 800, 900) and style bits
    // for the whole text (all) or the selection; an empty selection sets the format of the text
    // next inserted there.
    void setFont(const ZuFont& font, bool all);
    void setBackColor(unsigned long color);
    // Offsets are bytes of the UTF-8 text.
    void getSelection(unsigned long& from, unsigned long& to) const;
    void setSelection(unsigned long from, unsigned long to);
    void replaceSelection(const char* text);
    // Hides (true) or shows the selection's highlight.
    void hideSelection(bool hide);
    void getTextSelected(ZuString& text) const;
    // Bytes from..to of the text.
    void getTextRange(ZuString& text, unsigned long from, unsigned long to) const;
    // Rich text mode (the default) keeps formats per run; plain text mode one format for all.
    void setRichTextMode();
    void setPlainTextMode();
    // Links in the text are shown as links; a click on one sends EN_LINK to the parent, whose
    // panel opens it.
    void setURLDetection(bool on);
    // Replaces the text by the file's content: with rtf the file is read as RTF into formatted
    // text (ZuRtfReader), else as plain text. Throws the ZuFile exceptions when it cannot be
    // opened; a read error keeps what was read before it.
    void loadFile(const char* path, bool rtf);
    bool formatText(ZuString& text) const override;

private:
    void setEventMask(unsigned long mask);
};

class ZuControlTrackbar : public ZuControl {
public:
    ZuControlTrackbar() = default;
    ZuControlTrackbar(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlTrackbar(ZuWindowContext* context, const char* name, const char* text, int x, int y,
                      unsigned long width, unsigned long height, unsigned long style);
    using ZuControl::create;
    void create(ZuWindowContext* context, const char* name, const char* text, int x, int y,
                unsigned long width, unsigned long height, unsigned long style);
    void setRange(int min, int max, unsigned long tickFrequency);
    void setPos(int pos);
    int getPos() const;
    void setTickFreq(unsigned long frequency);
    void setPageSize(unsigned long size);
};

class ZuControlProgressBar : public ZuControl {
public:
    ZuControlProgressBar() = default;
    ZuControlProgressBar(ZuWindowContext* context, const char* name, unsigned long dialogItemId);
    ZuControlProgressBar(ZuWindowContext* context, const char* name, int x, int y,
                         unsigned long width, unsigned long height, unsigned long style);
    using ZuControl::create;
    void create(ZuWindowContext* context, const char* name, int x, int y, unsigned long width,
                unsigned long height, unsigned long style);
    // 16-bit minimum and maximum.
    void setRange(unsigned long min, unsigned long max);
    void setStepSize(unsigned long step);
    void setPos(unsigned long pos);
    // Advances by the step, wrapping to the minimum past the maximum.
    void nextStep();
    unsigned long getPos() const;
};

class ZuControlTab : public ZuControl {
public:
    ZuControlTab() = default;
    ZuControlTab(ZuWindowContext* context, const char* name, unsigned long style);
    // Placed over the whole client area of the context.
    void create(ZuWindowContext* context, const char* name, unsigned long style);
    unsigned long addPage(unsigned long index, const char* text, HWND content);
    void removePage(unsigned long index);
    HWND getContentWindow(unsigned long index) const;
    unsigned long getPage() const { return currentPage; }
    // The tab the user (or setFocusPage) selected.
    unsigned long getSelectedIndex() const;
    void setFocusPage(unsigned long page);
    void setAutoFit(bool fit, int offset) { autoFit = fit; pageOffset = offset; }
    // Turns a window rectangle into the display area (toWindow false) or back.
    void adjustRect(RECT& rect, bool toWindow) const;
    void calcWindowRect(unsigned long width, unsigned long height, RECT& out) const;

    // Height of the tab row in pixels.
    static constexpr int TAB_HEIGHT = 24;

private:
    unsigned long currentPage = 0;
    std::vector<std::pair<unsigned long, HWND>> pages;
    bool autoFit = true;
    int pageOffset = 0;
};

class ZuControlRebar : public ZuControl {
public:
    ZuControlRebar() = default;
    ZuControlRebar(ZuWindowContext* context, unsigned long style);
    void create(ZuWindowContext* context, unsigned long style);
    // A band with the text and the control (which moves into the rebar), as wide as width (0:
    // the control's client width) and at least minWidth, as high as the control's
    // getControlHeight. It takes the colours and background image set before.
    void addControl(const ZuControl& control, const char* text, unsigned long width,
                    unsigned long minWidth);
    // The background image of the bands added from now on (tiled; not owned: it must outlive
    // the bands).
    void setBackgroundImage(HBITMAP image) { bandImage = image; }
    // The text and background colours of the bands added from now on.
    void setColor(unsigned long fore, unsigned long back);
    void adjust(int y);
    // Gives the band controls back to the rebar's parent, then destroys the rebar.
    void destroy() override;
    // Tab moves to the next tab stop after the control inside the rebar; Return is not taken.
    bool setFocusNextControl(ZuControl& control, bool enter) override;
    unsigned long getBandCount() const;

    // Pixels of a band: the grip at its left, the border above and below the child, the gap after
    // its text.
    static constexpr int BAND_GRIP = 10;
    static constexpr int BAND_BORDER = 2;
    static constexpr int BAND_GAP = 4;

private:
    // Places the bands and their children (one row, left to right).
    void layoutBands();

    HBITMAP bandImage = nullptr;
    bool hasColors = false;
    COLORREF foreColor = 0;
    COLORREF backColor = 0;
};
