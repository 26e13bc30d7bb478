/*
 * Implements the concrete controls on top of ZuControl, in two ways. Edits, buttons, list boxes,
 * combo boxes, static texts and rich texts mostly send window messages, while status bars,
 * toolbars, list views, trackbars, progress bars, tabs and rebars change the ZuControlState in the
 * window's record directly and then notify the view. A styled create picks the window class and
 * style bits and lets ZuControl create and register the window; fonts, texts and model changes
 * come after that, because they need the window. Methods that use the model look it up anew and do
 * nothing, or return an empty value, when there is no record.
 */
#include "ZuControls.h"

#include "ZuBitmap.h"
#include "ZuException.h"
#include "ZuFile.h"
#include "ZuSystemInfo.h"
#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace {

constexpr unsigned long NOT_FOUND = 0xFFFFFFFFUL;

// The pointer leads into the window's record and is good only while that record lives, so callers
// fetch it for each operation and do not store it. Null means that the control has no record, for
// instance before create.
ZuControlState* model(const ZuControl& control)
{
    ZuWindowRecord* record = ZuWindowSystem::getRecord(control.getWindowHandle());
    return record != nullptr ? &record->control : nullptr;
}

// Direct edits of the model bypass the window messages, so this call is how the view hears of
// them. The change kind tells it what was touched: items, selection, value or other state.
void changed(const ZuControl& control, ZuWindowView::Change change)
{
    ZuWindowSystem::notifyView(control.getWindowHandle(), change);
}

// Reads WM_GETTEXT into text, grown as needed.
void readText(const ZuControl& control, ZuString& text)
{
    // The length leaves out the terminating NUL, so the buffer needs one byte more: a text of 5
    // bytes needs a capacity of 6, and WM_GETTEXT is told 6.
    ZuULong length = static_cast<ZuULong>(control.send(WM_GETTEXTLENGTH));
    if (length != 0 && text.getBufLength() < length + 1)
        text.resize(length);
    // An empty text needs no second message, and the string may not have a buffer yet; only its
    // old content has to go.
    if (length == 0) {
        text.truncate(0);
        return;
    }
    LRESULT n = control.send(WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.getBuf()));
    // Goes by the count really copied, not the length asked for before, and keeps the last byte of
    // the buffer for the NUL.
    text.truncate(std::min(static_cast<ZuULong>(n), text.getBufLength() - 1));
}

// Turns a message result or a stored selection into the index form of the interface: 0 and 3 stay
// as they are, while -1 and other negative error values become NOT_FOUND.
unsigned long asIndex(LRESULT value)
{
    return value < 0 ? NOT_FOUND : static_cast<unsigned long>(value);
}

// Accepts null as the empty text, so callers need not check before setting a text.
void setTextOf(const ZuControl& control, const char* text)
{
    control.send(WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : ""));
}

void setFontOf(const ZuControl& control, const ZuFont& font)
{
    // The last argument asks the control to redraw at once with the new font.
    control.send(WM_SETFONT, reinterpret_cast<WPARAM>(static_cast<HFONT>(font)), 1);
}

void setDefaultFont(const ZuControl& control)
{
    setFontOf(control, ZuFont::getDefaultFont());
}

// A height of 0 means one line of the default font plus 16 for the surroundings: with a font
// height of 13 the control becomes 29 high.
unsigned long defaultHeight(unsigned long height)
{
    return height != 0 ? height : ZuFont::getDefaultFont().getHeight() + 16;
}

// ZuControlListBox picks its messages from this table by position, through ADD, INSERT, SETDATA
// and so on. Both tables must therefore keep the same order; a message inserted in only one of
// them would shift all later operations of that control kind.
const UINT LIST_BOX_MESSAGES[] = {LB_ADDSTRING, LB_INSERTSTRING, LB_SETITEMDATA, LB_GETITEMDATA,
                                  LB_GETTEXTLEN, LB_GETTEXT, LB_FINDSTRINGEXACT, LB_GETCURSEL,
                                  LB_SETCURSEL, LB_DELETESTRING, LB_RESETCONTENT, LB_GETCOUNT};
// Besides holding the messages, the address of this table marks an object as a combo box:
// ZuControlListBox::create compares against it to choose the window class.
const UINT COMBO_BOX_MESSAGES[] = {CB_ADDSTRING, CB_INSERTSTRING, CB_SETITEMDATA, CB_GETITEMDATA,
                                   CB_GETLBTEXTLEN, CB_GETLBTEXT, CB_FINDSTRINGEXACT, CB_GETCURSEL,
                                   CB_SETCURSEL, CB_DELETESTRING, CB_RESETCONTENT, CB_GETCOUNT};

}  // namespace

// ---- ZuControlEdit ----

ZuControlEdit::ZuControlEdit(ZuWindowContext* context, const char* name, unsigned long id)
{
    // The base create has to be named in full, because the create of this class hides the
    // overloads it inherits. A bound dialog item keeps the font and style of its dialog.
    ZuControl::create(context, name, id);
}

ZuControlEdit::ZuControlEdit(ZuWindowContext* context, const char* name, int x, int y,
                             unsigned long width, unsigned long height, Style style, bool clientEdge)
{
    create(context, name, x, y, width, height, style, clientEdge);
}

ZuControlEdit::~ZuControlEdit()
{
    // Needed although destroy frees the brush too: by the time ~ZuControl calls destroy, the
    // override of this class can no longer run. After an explicit destroy the pointer is null and
    // the delete does nothing.
    delete static_cast<ZuBrush*>(backBrush);
}

void ZuControlEdit::create(ZuWindowContext* context, const char* name, int x, int y,
                           unsigned long width, unsigned long height, Style style, bool clientEdge)
{
    // ZuControl::create would return quietly as well, but the steps after it would still run and
    // give the existing window the default font again.
    if (getWindowHandle() != 0)
        return;
    // A style other than the three below gets just these two bits. Single-line kinds scroll
    // sideways, the multi-line kind scrolls down, and ES_WANTRETURN lets Enter start a new line
    // when the context has not taken the key.
    ZuULong bits = WS_CHILD | WS_VISIBLE;
    if (style == STYLE_TEXT)
        bits |= ES_AUTOHSCROLL;
    else if (style == STYLE_PASSWORD)
        bits |= ES_AUTOHSCROLL | ES_PASSWORD;
    else if (style == STYLE_MULTILINE)
        bits |= ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL;
    ZuControl::create(context, name, ZuWindowStyle("EDIT", bits, clientEdge ? ZuULong{WS_EX_CLIENTEDGE} : ZuULong{0}),
                      x, y, width, defaultHeight(height));
    // Comes after creation because the font travels as a message to the window.
    setDefaultFont(*this);
}

void ZuControlEdit::destroy()
{
    delete static_cast<ZuBrush*>(backBrush);
    // Nulled before the window goes, so neither a message handled during destruction nor the
    // destructor meets a freed brush.
    backBrush = nullptr;
    ZuControl::destroy();
    // Back to black on white, so that a window created later with this object does not start with
    // the old colours.
    textColor = 0;
    backColor = 0xFFFFFF;
}

void ZuControlEdit::getText(ZuString& text) const
{
    readText(*this, text);
}

void ZuControlEdit::setText(const char* text)
{
    setTextOf(*this, text);
}

void ZuControlEdit::setFont(const ZuFont& font)
{
    setFontOf(*this, font);
}

void ZuControlEdit::setReadOnly(bool readOnly)
{
    send(EM_SETREADONLY, readOnly ? 1 : 0);
}

void ZuControlEdit::setStyleBit(ZuULong bit, bool on)
{
    // Reads the whole style word, changes one bit and writes it back, so the other style bits
    // survive: clearing 0x8 in 0x5008 leaves 0x5000.
    LPARAM style = ZuWindowSystem::getWindowLong(getWindowHandle(), GWL_STYLE);
    style = on ? (style | static_cast<LPARAM>(bit)) : (style & ~static_cast<LPARAM>(bit));
    ZuWindowSystem::setWindowLong(getWindowHandle(), GWL_STYLE, style);
}

void ZuControlEdit::setLowercase(bool on)
{
    // Touches this one bit only; ES_UPPERCASE stays as it was, so a caller going from one case to
    // the other has to switch the old one off.
    setStyleBit(ES_LOWERCASE, on);
}

void ZuControlEdit::setUppercase(bool on)
{
    setStyleBit(ES_UPPERCASE, on);
}

void ZuControlEdit::setTextLimit(unsigned long count)
{
    send(EM_SETLIMITTEXT, count);
}

void ZuControlEdit::setColor(unsigned long text, unsigned long back)
{
    // The control owns its brush and makes a new one for every colour change, so a brush handle
    // taken earlier is invalid after this call.
    delete static_cast<ZuBrush*>(backBrush);
    backBrush = new ZuBrush{static_cast<COLORREF>(back), nullptr};
    textColor = static_cast<COLORREF>(text);
    // The colour is kept both here and in the brush, and the two must be set together to agree.
    backColor = static_cast<COLORREF>(back);
    changed(*this, ZuWindowView::CHANGE_STATE);
}

// The window procedure asks for this when a text control loses the focus. It returns true even
// when trimming changed nothing, so the text is then written back in any case.
bool ZuControlEdit::formatText(ZuString& text) const
{
    getText(text);
    text.trim();
    return true;
}

// ---- ZuControlButton ----

ZuControlButton::ZuControlButton(ZuWindowContext* context, const char* name, unsigned long id)
{
    ZuControl::create(context, name, id);
}

ZuControlButton::ZuControlButton(ZuWindowContext* context, const char* name, const char* text,
                                 int x, int y, unsigned long width, unsigned long height, Style style)
{
    create(context, name, text, x, y, width, height, style);
}

void ZuControlButton::create(ZuWindowContext* context, const char* name, const char* text, int x,
                             int y, unsigned long width, unsigned long height, Style style)
{
    // Without this check a second call would give the existing button the new text and the default
    // font, although no window is created.
    if (getWindowHandle() != 0)
        return;
    // Any other style value ends as a push button. The check box and radio button are the kinds
    // that, by their Win32 meaning, do not toggle on a click; the program sets the mark with
    // setChecked.
    ZuULong kind = style == STYLE_RADIOBUTTON ? BS_RADIOBUTTON
        : style == STYLE_CHECKBOX              ? BS_CHECKBOX
                                               : BS_PUSHBUTTON;
    ZuControl::create(context, name, ZuWindowStyle("BUTTON", WS_CHILD | WS_VISIBLE | kind, 0), x, y,
                      width, height);
    setDefaultFont(*this);
    setText(text);
}

void ZuControlButton::setChecked(bool checked)
{
    send(BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED);
}

bool ZuControlButton::isChecked() const
{
    // Only the full check mark counts; an indeterminate state gives false.
    return send(BM_GETCHECK) == BST_CHECKED;
}

void ZuControlButton::setPushed(bool pushed)
{
    send(BM_SETSTATE, pushed ? 1 : 0);
}

bool ZuControlButton::isPushed() const
{
    return send(BM_GETSTATE) == BST_PUSHED;
}

void ZuControlButton::setText(const char* text)
{
    setTextOf(*this, text);
}

void ZuControlButton::setFont(const ZuFont& font)
{
    setFontOf(*this, font);
}

// ---- ZuControlListBox and ZuControlComboBox ----

ZuControlListBox::ZuControlListBox() : messages(LIST_BOX_MESSAGES) {}

// The table is set in the initialiser list because every item operation indexes through it, also
// for a control that is only bound to a dialog item.
ZuControlListBox::ZuControlListBox(ZuWindowContext* context, const char* name, unsigned long id)
    : messages(LIST_BOX_MESSAGES)
{
    ZuControl::create(context, name, id);
}

ZuControlListBox::ZuControlListBox(ZuWindowContext* context, const char* name, int x, int y,
                                   unsigned long width, unsigned long height, unsigned long style)
    : messages(LIST_BOX_MESSAGES)
{
    create(context, name, x, y, width, height, style);
}

void ZuControlListBox::create(ZuWindowContext* context, const char* name, int x, int y,
                              unsigned long width, unsigned long height, unsigned long style)
{
    if (getWindowHandle() != 0)
        return;
    // The same create serves both classes; the message table given to the constructor decides
    // which window is made. The addresses are compared, not the contents.
    const char* cls = messages == COMBO_BOX_MESSAGES ? "COMBOBOX" : "LISTBOX";
    ZuControl::create(context, name,
                      ZuWindowStyle(cls, static_cast<ZuULong>(style) | WS_CHILD | WS_VISIBLE | WS_VSCROLL,
                                    WS_EX_CLIENTEDGE),
                      x, y, width, height);
    setDefaultFont(*this);
}

unsigned long ZuControlListBox::addItem(const char* text, void* data)
{
    // The returned index is where the item landed, which in a sorting control need not be the end,
    // so the data word is set at that index.
    LRESULT index = send(messages[ADD], 0, reinterpret_cast<LPARAM>(text != nullptr ? text : ""));
    // LB_ERR serves for combo boxes too, since CB_ERR has the same value of -1. Null data sends no
    // second message.
    if (index != LB_ERR && data != nullptr)
        send(messages[SETDATA], static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(data));
    return asIndex(index);
}

void ZuControlListBox::setItemText(unsigned long index, const char* text)
{
    // Later items move up by one: with A and B, inserting X at index 1 gives A, X, B.
    send(messages[INSERT], index, reinterpret_cast<LPARAM>(text != nullptr ? text : ""));
}

void ZuControlListBox::setItemData(unsigned long index, void* data)
{
    send(messages[SETDATA], index, reinterpret_cast<LPARAM>(data));
}

void* ZuControlListBox::getItemData(unsigned long index) const
{
    return reinterpret_cast<void*>(send(messages[GETDATA], index));
}

void* ZuControlListBox::getItemData() const
{
    // Goes by the current selection, so the caller should have made sure that there is one.
    return getItemData(getItemIdx());
}

bool ZuControlListBox::getItemText(unsigned long index, ZuString& text) const
{
    // Asking for the length first does two jobs: an error reveals a bad index before text is
    // touched, and the length, which leaves out the NUL, tells how large the buffer must be.
    LRESULT length = send(messages[GETLEN], index);
    if (length == LB_ERR)
        return false;
    if (text.getBufLength() < static_cast<ZuULong>(length) + 1)
        text.resize(static_cast<ZuULong>(length));
    LRESULT n = send(messages[GETTEXT], index, reinterpret_cast<LPARAM>(text.getBuf()));
    // An error from the second message gives an empty text, and the length never exceeds the
    // capacity minus the NUL.
    text.truncate(std::min(static_cast<ZuULong>(n < 0 ? 0 : n), text.getBufLength() - 1));
    return true;
}

bool ZuControlListBox::getItemText(ZuString& text) const
{
    // Without a selection NOT_FOUND goes on as the index, and the length message has to refuse it
    // for the result to be false.
    return getItemText(getItemIdx(), text);
}

unsigned long ZuControlListBox::getItemIdx(const char* text) const
{
    // The search starts after the index given, so -1 covers the list from its first item.
    return asIndex(send(messages[FIND], static_cast<WPARAM>(-1),
                        reinterpret_cast<LPARAM>(text != nullptr ? text : "")));
}

unsigned long ZuControlListBox::getItemIdx() const
{
    return asIndex(send(messages[GETSEL]));
}

void ZuControlListBox::selectItem(unsigned long index)
{
    // NOT_FOUND clears the selection. The message expects -1 in the full width of WPARAM, hence
    // the translation instead of passing the number on.
    send(messages[SETSEL], index == NOT_FOUND ? static_cast<WPARAM>(-1) : index);
}

void ZuControlListBox::removeItem(unsigned long index)
{
    send(messages[DELETE], index);
}

void ZuControlListBox::removeAll()
{
    send(messages[RESET]);
}

unsigned long ZuControlListBox::getItemCount() const
{
    return asIndex(send(messages[COUNT]));
}

void ZuControlListBox::setFont(const ZuFont& font)
{
    setFontOf(*this, font);
}

// Hands its table to the base constructor; from there the inherited item methods send combo box
// messages without being overridden.
ZuControlComboBox::ZuControlComboBox() : ZuControlListBox(COMBO_BOX_MESSAGES) {}

ZuControlComboBox::ZuControlComboBox(ZuWindowContext* context, const char* name, unsigned long id)
    : ZuControlListBox(COMBO_BOX_MESSAGES)
{
    ZuControl::create(context, name, id);
}

ZuControlComboBox::ZuControlComboBox(ZuWindowContext* context, const char* name, int x, int y,
                                     unsigned long width, unsigned long height, unsigned long style)
    : ZuControlListBox(COMBO_BOX_MESSAGES)
{
    ZuControlListBox::create(context, name, x, y, width, height, style);
}

// Declared here again because the other create of this class would hide the inherited one.
void ZuControlComboBox::create(ZuWindowContext* context, const char* name, unsigned long id)
{
    ZuControl::create(context, name, id);
}

void ZuControlComboBox::create(ZuWindowContext* context, const char* name, int x, int y,
                               unsigned long width, unsigned long height, unsigned long style)
{
    ZuControlListBox::create(context, name, x, y, width, height, style);
}

// ---- ZuControlStatic ----

ZuControlStatic::ZuControlStatic(ZuWindowContext* context, const char* name, unsigned long id)
{
    ZuControl::create(context, name, id);
}

ZuControlStatic::ZuControlStatic(ZuWindowContext* context, const char* name, int x, int y,
                                 unsigned long width, unsigned long height, unsigned long exStyle)
{
    create(context, name, x, y, width, height, exStyle);
}

void ZuControlStatic::create(ZuWindowContext* context, const char* name, int x, int y,
                             unsigned long width, unsigned long height, unsigned long exStyle)
{
    if (getWindowHandle() != 0)
        return;
    // The caller's bits go to the extended style only; the normal style is fixed. A height of 0 is
    // replaced by one fitting the default font.
    ZuControl::create(context, name,
                      ZuWindowStyle("STATIC", WS_CHILD | WS_VISIBLE, static_cast<ZuULong>(exStyle)),
                      x, y, width, defaultHeight(height));
    setDefaultFont(*this);
}

void ZuControlStatic::setText(const char* text)
{
    setTextOf(*this, text);
}

void ZuControlStatic::setFont(const ZuFont& font)
{
    setFontOf(*this, font);
}

// ---- ZuControlStatusbar ----

ZuControlStatusbar::ZuControlStatusbar(ZuWindowContext* context, const char* name, unsigned long id)
{
    ZuControl::create(context, name, id);
}

ZuControlStatusbar::ZuControlStatusbar(ZuWindowContext* context, const char* name, Style style)
{
    create(context, name, style);
}

void ZuControlStatusbar::create(ZuWindowContext* context, const char* name, Style style)
{
    if (getWindowHandle() != 0)
        return;
    // Created without a size; adjust moves it to the lower edge of its context.
    ZuControl::create(context, name,
                      ZuWindowStyle("msctls_statusbar32", WS_CHILD | WS_VISIBLE,
                                    static_cast<ZuULong>(style)),
                      0, 0, 0, 0);
}

void ZuControlStatusbar::setParts(unsigned long count, const unsigned long* rightEdges)
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return;
    // rightEdges must point to count values; they are copied, so the caller's array may go
    // afterwards.
    m->partEdges.assign(rightEdges, rightEdges + count);
    // Parts that remain keep their texts and new ones start empty: going from 3 parts to 2 drops
    // the third text.
    m->partTexts.resize(count);
    changed(*this, ZuWindowView::CHANGE_ITEMS);
}

void ZuControlStatusbar::setText(const char* text, unsigned long part)
{
    ZuControlState* m = model(*this);
    // The low byte is the part index; the rest are drawing flags.
    unsigned long index = part & 0xFF;
    if (m == nullptr)
        return;
    // A text may be set before setParts. Setting part 2 on an empty bar makes three texts, the
    // first two empty, and leaves the edges alone.
    if (m->partTexts.size() <= index)
        m->partTexts.resize(index + 1);
    m->partTexts[index] = text != nullptr ? text : "";
    changed(*this, ZuWindowView::CHANGE_ITEMS);
}

const char* ZuControlStatusbar::getText(unsigned long part) const
{
    // Here part is the plain index without the drawing flags that setText accepts. The pointer
    // returned belongs to the model and should not be kept across a change of that text.
    ZuControlState* m = model(*this);
    if (m == nullptr || part >= m->partTexts.size())
        return "";
    return m->partTexts[part];
}

void ZuControlStatusbar::adjust()
{
    ZuWindowContext* context = getWindowContext();
    if (context == nullptr)
        return;
    RECT client;
    context->getClientArea(client);
    // The bar's own height decides its top edge: in a client area 400 high, a bar of 20 goes to y
    // 380. The position is worked out once, so a resized context needs another call.
    long height = static_cast<long>(getWindowHeight());
    setWindowPos(0, static_cast<int>(client.bottom - height), static_cast<unsigned long>(client.right),
                 static_cast<unsigned long>(client.bottom), false);
}

// ---- ZuControlToolbar ----

ZuControlToolbar::ZuControlToolbar(ZuWindowContext* context, const char* name, unsigned long style)
{
    create(context, name, style);
}

void ZuControlToolbar::create(ZuWindowContext* context, const char* name, unsigned long)
{
    if (getWindowHandle() != 0)
        return;
    ZuControl::create(context, name, ZuWindowStyle("ToolbarWindow32", 0x50009946, 0), 0, 0, 0, 0);
}

void ZuControlToolbar::addButton(unsigned long commandId, unsigned long imageIndex, const char* text)
{
    if (ZuControlState* m = model(*this)) {
        // Buttons go to the end in the order of the calls. Only the low 16 bits of the image index
        // are kept: 0x10003 becomes 3.
        m->buttons.push_back(ZuControlState::ToolButton{static_cast<ZuULong>(commandId),
                                                        static_cast<ZuULong>(imageIndex & 0xFFFF),
                                                        ZuString(text), false, 0});
        changed(*this, ZuWindowView::CHANGE_ITEMS);
    }
}

void ZuControlToolbar::addSeparator(unsigned long width)
{
    if (ZuControlState* m = model(*this)) {
        // A separator shares the list with the buttons; the true marks it and the last value is
        // its width, where a button has false and 0.
        m->buttons.push_back(ZuControlState::ToolButton{0, 0, ZuString(), true,
                                                        static_cast<ZuULong>(width)});
        changed(*this, ZuWindowView::CHANGE_ITEMS);
    }
}

void ZuControlToolbar::setImageList(HIMAGELIST normal, HIMAGELIST hot)
{
    if (ZuControlState* m = model(*this)) {
        m->toolImages = normal;
        // A null hot list keeps the one set earlier, whereas a null normal list replaces the old
        // one.
        if (hot != nullptr)
            m->hotToolImages = hot;
        changed(*this, ZuWindowView::CHANGE_ITEMS);
    }
}

unsigned long ZuControlToolbar::getButtonCount() const
{
    ZuControlState* m = model(*this);
    // Separators are counted as well, since they are entries of the same list.
    return m != nullptr ? static_cast<unsigned long>(m->buttons.size()) : 0;
}

// ---- ZuControlListView ----

ZuControlListView::ZuControlListView(ZuWindowContext* context, const char* name, unsigned long id)
{
    ZuControl::create(context, name, id);
}

ZuControlListView::ZuControlListView(ZuWindowContext* context, const char* name, int x, int y,
                                     unsigned long width, unsigned long height, Style style)
{
    create(context, name, x, y, width, height, style);
}

void ZuControlListView::create(ZuWindowContext* context, const char* name, int x, int y,
                               unsigned long width, unsigned long height, Style style)
{
    if (getWindowHandle() != 0)
        return;
    // The two report styles differ only in LVS_NOSORTHEADER, which by its Win32 meaning makes the
    // column headers unclickable. Any other style gets no list bits at all.
    ZuULong bits = WS_CHILD | WS_VISIBLE;
    if (style == STYLE_REPORT)
        bits |= LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER;
    else if (style == STYLE_REPORT_SORTHEADER)
        bits |= LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS;
    ZuControl::create(context, name, ZuWindowStyle("SysListView32", bits, WS_EX_CLIENTEDGE), x, y,
                      width, height);
    // Has to follow the creation: these bits live in the model, which does not exist before the
    // window does.
    if (style == STYLE_REPORT || style == STYLE_REPORT_SORTHEADER)
        setExStyle(LVS_EX_FULLROWSELECT, true);
}

void ZuControlListView::insertColumn(unsigned long index, unsigned long width, const char* text,
                                     bool rightAligned)
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return;
    // An index past the end appends: with 2 columns, index 9 inserts at 2.
    size_t at = std::min<size_t>(index, m->columns.size());
    m->columns.insert(m->columns.begin() + static_cast<long>(at),
                      ZuControlState::Column{ZuString(text), static_cast<int>(width), rightAligned});
    // A row may hold fewer cells than there are columns, and the missing ones read as empty. Only
    // rows reaching the new column need a blank cell: inserting at 1 turns A, B, C into A, blank,
    // B, C and leaves a row with only A unchanged.
    for (auto& row : m->rows) {
        if (row.cells.size() > at)
            row.cells.insert(row.cells.begin() + static_cast<long>(at), ZuString());
    }
    // Counted apart from the model's column list, so each path that changes that list must change
    // this number too.
    ++columnCount;
    changed(*this, ZuWindowView::CHANGE_ITEMS);
}

void ZuControlListView::removeColumn(unsigned long index)
{
    ZuControlState* m = model(*this);
    if (m == nullptr || index >= m->columns.size())
        return;
    m->columns.erase(m->columns.begin() + static_cast<long>(index));
    // The counterpart of insertColumn: the column's cell goes and later cells move left. Rows too
    // short to have it stay as they are.
    for (auto& row : m->rows) {
        if (row.cells.size() > index)
            row.cells.erase(row.cells.begin() + static_cast<long>(index));
    }
    --columnCount;
    changed(*this, ZuWindowView::CHANGE_ITEMS);
}

void ZuControlListView::setImageListLarge(HIMAGELIST list)
{
    if (ZuControlState* m = model(*this)) {
        m->largeImages = list;
        changed(*this, ZuWindowView::CHANGE_ITEMS);
    }
}

void ZuControlListView::setImageListSmall(HIMAGELIST list)
{
    if (ZuControlState* m = model(*this)) {
        m->smallImages = list;
        changed(*this, ZuWindowView::CHANGE_ITEMS);
    }
}

unsigned long ZuControlListView::addItem(unsigned long index, const char* text, void* data)
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return NOT_FOUND;
    // An index past the end appends, so the row may land elsewhere than asked; the returned index
    // tells where.
    size_t at = std::min<size_t>(index, m->rows.size());
    ZuControlState::Row row;
    // Only the first cell is made here; setItem adds the others when they get a text.
    row.cells.push_back(ZuString(text));
    row.data = reinterpret_cast<LPARAM>(data);
    row.image = static_cast<int>(defaultImage);
    m->rows.insert(m->rows.begin() + static_cast<long>(at), row);
    changed(*this, ZuWindowView::CHANGE_ITEMS);
    return static_cast<unsigned long>(at);
}

void ZuControlListView::setItem(unsigned long index, unsigned long subItem, const char* text)
{
    ZuControlState* m = model(*this);
    if (m == nullptr || index >= m->rows.size())
        return;
    auto& cells = m->rows[index].cells;
    // Cells are made on demand: setting sub-item 3 in a row with one cell creates 1 and 2 as
    // blanks. The sub-item is not compared with the number of columns, while the row itself must
    // exist.
    if (cells.size() <= subItem)
        cells.resize(subItem + 1);
    cells[subItem] = text != nullptr ? text : "";
    changed(*this, ZuWindowView::CHANGE_ITEMS);
}

void ZuControlListView::setItemImage(unsigned long index, unsigned long image)
{
    ZuControlState* m = model(*this);
    if (m != nullptr && index < m->rows.size()) {
        m->rows[index].image = static_cast<int>(image);
        changed(*this, ZuWindowView::CHANGE_ITEMS);
    }
}

bool ZuControlListView::getItemText(unsigned long index, unsigned long subItem, ZuString& text) const
{
    ZuControlState* m = model(*this);
    // A missing row or cell yields an empty text and the result is true all the same, so callers
    // who need to know whether a row exists compare with getItemCount.
    const char* value = "";
    if (m != nullptr && index < m->rows.size() && subItem < m->rows[index].cells.size())
        value = m->rows[index].cells[subItem];
    text = value;
    return true;
}

void* ZuControlListView::getItemData(unsigned long index) const
{
    ZuControlState* m = model(*this);
    // Null is both the answer for a bad index and a possible data word, so it proves nothing about
    // the row.
    if (m == nullptr || index >= m->rows.size())
        return nullptr;
    return reinterpret_cast<void*>(m->rows[index].data);
}

void ZuControlListView::setItemData(unsigned long index, void* data)
{
    ZuControlState* m = model(*this);
    if (m != nullptr && index < m->rows.size())
        m->rows[index].data = reinterpret_cast<LPARAM>(data);
}

unsigned long ZuControlListView::getItemCount() const
{
    ZuControlState* m = model(*this);
    return m != nullptr ? static_cast<unsigned long>(m->rows.size()) : 0;
}

unsigned long ZuControlListView::getItemIdx() const
{
    ZuControlState* m = model(*this);
    // Answers from the selection mark and not from the rows' selected flags, which isSelected
    // reads.
    return m != nullptr ? asIndex(m->selectionMark) : NOT_FOUND;
}

unsigned long ZuControlListView::getItemIdx(const char* text, long start) const
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return NOT_FOUND;
    // start is the row before the first one examined: -1 searches from row 0, and passing the last
    // hit, say 4, goes on at row 5. A start below -1 wraps to a huge number and finds nothing.
    for (size_t i = static_cast<size_t>(start + 1); i < m->rows.size(); ++i) {
        // Compares the whole first cell, ignoring case, and passes over rows without cells. text
        // must not be null.
        if (!m->rows[i].cells.empty() && strcasecmp(m->rows[i].cells[0], text) == 0)
            return static_cast<unsigned long>(i);
    }
    return NOT_FOUND;
}

unsigned long ZuControlListView::getItemIdx(void* data, long start) const
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return NOT_FOUND;
    // Takes start as the text search does. Several rows may carry the same data word, so a caller
    // wanting all of them repeats the search from each hit.
    for (size_t i = static_cast<size_t>(start + 1); i < m->rows.size(); ++i) {
        if (m->rows[i].data == reinterpret_cast<LPARAM>(data))
            return static_cast<unsigned long>(i);
    }
    return NOT_FOUND;
}

unsigned long ZuControlListView::getNextItemIdx(unsigned long index) const
{
    // Steps by position and not by selection: with 3 rows, 1 gives 2 and 2 gives NOT_FOUND.
    return index + 1 < getItemCount() ? index + 1 : NOT_FOUND;
}

unsigned long ZuControlListView::getPrevItemIdx(unsigned long index) const
{
    // An index past the end has no predecessor here, not even the last row.
    return index > 0 && index < getItemCount() ? index - 1 : NOT_FOUND;
}

void ZuControlListView::selectItem(unsigned long index)
{
    ZuControlState* m = model(*this);
    // A bad index, NOT_FOUND included, keeps the present selection instead of clearing it.
    if (m == nullptr || index >= m->rows.size())
        return;
    // Single selection: the new row replaces the old.
    for (auto& row : m->rows)
        row.selected = false;
    m->rows[index].selected = true;
    m->selectionMark = static_cast<LRESULT>(index);
    changed(*this, ZuWindowView::CHANGE_SELECTION);
}

bool ZuControlListView::isSelected(unsigned long index) const
{
    ZuControlState* m = model(*this);
    return m != nullptr && index < m->rows.size() && m->rows[index].selected;
}

bool ZuControlListView::isSelected() const
{
    ZuControlState* m = model(*this);
    return m != nullptr && std::any_of(m->rows.begin(), m->rows.end(), [](const auto& r) { return r.selected; });
}

void ZuControlListView::removeItem(unsigned long index)
{
    ZuControlState* m = model(*this);
    if (m == nullptr || index >= m->rows.size())
        return;
    m->rows.erase(m->rows.begin() + static_cast<long>(index));
    // Keeps the mark on the same row after the later ones have moved up. With the mark at 4,
    // removing row 2 makes it 3, removing row 4 makes it -1, and removing row 6 leaves it.
    if (m->selectionMark == static_cast<LRESULT>(index))
        m->selectionMark = -1;
    else if (m->selectionMark > static_cast<LRESULT>(index))
        --m->selectionMark;
    changed(*this, ZuWindowView::CHANGE_ITEMS);
}

void ZuControlListView::removeItem()
{
    // Removes the marked row only, and does nothing when there is no mark.
    unsigned long mark = getItemIdx();
    if (mark != NOT_FOUND)
        removeItem(mark);
}

void ZuControlListView::removeAll()
{
    if (ZuControlState* m = model(*this)) {
        m->rows.clear();
        m->selectionMark = -1;
        changed(*this, ZuWindowView::CHANGE_ITEMS);
    }
}

void ZuControlListView::sortItems(CompareFunction compare, LPARAM data)
{
    ZuControlState* m = model(*this);
    if (m == nullptr || compare == nullptr)
        return;
    // The comparison sees the rows' data words and not their texts, so these must be set before
    // sorting. It has to give a consistent order, negative when the first belongs before the
    // second; rows comparing equal keep their order.
    std::stable_sort(m->rows.begin(), m->rows.end(),
                     [&](const auto& a, const auto& b) { return compare(a.data, b.data, data) < 0; });
    changed(*this, ZuWindowView::CHANGE_ITEMS);
}

void ZuControlListView::setTextColor(unsigned long color)
{
    if (ZuControlState* m = model(*this))
        m->textColor = static_cast<COLORREF>(color);
    changed(*this, ZuWindowView::CHANGE_STATE);
}

void ZuControlListView::setTextBkColor(unsigned long color)
{
    if (ZuControlState* m = model(*this))
        m->textBackColor = static_cast<COLORREF>(color);
    changed(*this, ZuWindowView::CHANGE_STATE);
}

void ZuControlListView::setBkColor(unsigned long color)
{
    if (ZuControlState* m = model(*this))
        m->backColor = static_cast<COLORREF>(color);
    changed(*this, ZuWindowView::CHANGE_STATE);
}

void ZuControlListView::setBkImage(const char* url, bool tile)
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return;
    // A local file, by its path or as a file URL; other URLs are not fetched. A relative path
    // is taken from the program's folder, wherever the current directory is.
    ZuString source(url != nullptr ? url : "");
    ZuString path;
    if (source.startsWith("file://")) {
        source.substring(7, path);
    } else if (source.startsWith("/")) {
        path = source;
    } else if (source.length() != 0 && source.indexOf("://") < 0) {
        // A name with neither a leading slash nor a scheme is relative: "img/a.png" becomes the
        // program folder, a slash and "img/a.png".
        path = g_systemInfo.getProgramDirectory();
        path.append("/");
        path.append(source);
    }
    // Null, an empty text or another scheme has left the path empty, and that replaces the image
    // set before.
    m->backImage = path;
    m->backImageTiled = tile;
    changed(*this, ZuWindowView::CHANGE_STATE);
}

void ZuControlListView::setExStyle(unsigned long bits, bool set)
{
    if (ZuControlState* m = model(*this)) {
        // These are the list view's own extended bits, kept in the model apart from the window's
        // extended style. Bits not named stay: clearing 0x20 in 0x21 leaves 0x1.
        if (set)
            m->listExStyle |= static_cast<ZuULong>(bits);
        else
            m->listExStyle &= ~static_cast<ZuULong>(bits);
        changed(*this, ZuWindowView::CHANGE_STATE);
    }
}

unsigned long ZuControlListView::getListExStyle() const
{
    ZuControlState* m = model(*this);
    return m != nullptr ? m->listExStyle : 0;
}

// ---- ZuControlRichText ----

ZuControlRichText::ZuControlRichText(ZuWindowContext* context, const char* name, unsigned long id)
{
    ZuControl::create(context, name, id);
}

ZuControlRichText::ZuControlRichText(ZuWindowContext* context, const char* name, int x, int y,
                                     unsigned long width, unsigned long height, Style style,
                                     bool clientEdge)
{
    create(context, name, x, y, width, height, style, clientEdge);
}

ZuControlRichText::~ZuControlRichText() = default;

void ZuControlRichText::create(ZuWindowContext* context, const char* name, int x, int y,
                               unsigned long width, unsigned long height, Style style,
                               bool clientEdge)
{
    if (getWindowHandle() != 0)
        return;
    ZuULong bits = WS_CHILD | WS_VISIBLE;
    // Read-only is the edit style plus ES_READONLY; any other style gets a plain child without the
    // multi-line and scroll bits.
    if (style == STYLE_EDIT || style == STYLE_READONLY)
        bits |= ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | ES_SUNKEN;
    if (style == STYLE_READONLY)
        bits |= ES_READONLY;
    ZuControl::create(context, name,
                      ZuWindowStyle("RICHEDIT20A", bits, clientEdge ? ZuULong{WS_EX_CLIENTEDGE} : ZuULong{0}), x, y,
                      width, height);
    // true formats the whole control and not just the selection, which is empty in a new one.
    setFont(ZuFont::getDefaultFont(), true);
}

void ZuControlRichText::setText(const char* text)
{
    setTextOf(*this, text);
}

void ZuControlRichText::getText(ZuString& text) const
{
    readText(*this, text);
}

unsigned long ZuControlRichText::getTextLength() const
{
    return static_cast<unsigned long>(send(WM_GETTEXTLENGTH));
}

void ZuControlRichText::setFont(const ZuFont& font, bool all)
{
    ZuCharFormat format;
    // The mask names the attributes the message sets. One named here but absent from effects is
    // switched off, so a plain font also removes bold, protection and link marks from the text it
    // covers.
    format.mask = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_PROTECTED | CFM_LINK
        | CFM_SIZE | CFM_COLOR | CFM_FACE;
    unsigned long weight = font.getWeight();
    format.effects = CFE_AUTOBACKCOLOR;
    // Exactly these four weights count as bold; 500 does not.
    if (weight == 600 || weight == 700 || weight == 800 || weight == 900)
        format.effects |= CFE_BOLD;
    if ((font.getStyle() & ZuFont::STYLE_ITALIC) != 0)
        format.effects |= CFE_ITALIC;
    if ((font.getStyle() & ZuFont::STYLE_UNDERLINE) != 0)
        format.effects |= CFE_UNDERLINE;
    if ((font.getStyle() & ZuFont::STYLE_STRIKEOUT) != 0)
        format.effects |= CFE_STRIKEOUT;
    // The character format counts in twentieths, so a height of 10 is sent as 200.
    format.height = static_cast<ZuULong>(font.getHeight() * 20);
    format.color = static_cast<COLORREF>(font.getColor());
    format.setFace(font.getName());
    send(EM_SETCHARFORMAT, all ? SCF_ALL : SCF_SELECTION, reinterpret_cast<LPARAM>(&format));
}

void ZuControlRichText::setBackColor(unsigned long color)
{
    send(EM_SETBKGNDCOLOR, 0, static_cast<LPARAM>(color));
}

void ZuControlRichText::getSelection(unsigned long& from, unsigned long& to) const
{
    ZuCharRange range;
    send(EM_EXGETSEL, 0, reinterpret_cast<LPARAM>(&range));
    // The range is half-open: 3 to 8 covers five characters, and equal ends mean a mere caret.
    // getTextSelected relies on that when it subtracts the two.
    from = static_cast<unsigned long>(range.cpMin);
    to = static_cast<unsigned long>(range.cpMax);
}

void ZuControlRichText::setSelection(unsigned long from, unsigned long to)
{
    // With all bits set, to becomes -1, which together with a from of 0 selects everything by the
    // rich edit convention.
    ZuCharRange range{static_cast<long>(from), static_cast<long>(to)};
    send(EM_EXSETSEL, 0, reinterpret_cast<LPARAM>(&range));
}

void ZuControlRichText::replaceSelection(const char* text)
{
    // The zero asks for a replacement that the user cannot undo. With nothing selected the text is
    // inserted at the caret.
    send(EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : ""));
}

void ZuControlRichText::hideSelection(bool hide)
{
    send(EM_HIDESELECTION, hide ? 1 : 0);
}

namespace {

// Makes room for count bytes and a NUL in text (when it is not larger already), lets read fill
// it and sets the length to what read returned, cut to the capacity minus one.
template <class Read>
void readInto(ZuString& text, unsigned long count, Read read)
{
    // Equality already means growing, as the NUL needs a byte: a capacity of 6 holds 5 bytes but
    // not 6.
    if (count >= text.getBufLength())
        text.resize(static_cast<ZuULong>(count));
    LRESULT n = read(reinterpret_cast<char*>(text.getBuf()));
    text.truncate(std::min(static_cast<ZuULong>(n < 0 ? 0 : n), text.getBufLength() - 1));
}

}  // namespace

void ZuControlRichText::getTextSelected(ZuString& text) const
{
    unsigned long from = 0;
    unsigned long to = 0;
    getSelection(from, to);
    // EM_GETSELTEXT is told no buffer size and writes the whole selection, so the room has to be
    // there beforehand.
    readInto(text, to - from, [&](char* buffer) { return send(EM_GETSELTEXT, 0, reinterpret_cast<LPARAM>(buffer)); });
}

void ZuControlRichText::getTextRange(ZuString& text, unsigned long from, unsigned long to) const
{
    unsigned long length = getTextLength();
    // Both ends are brought into the text, the end first, so that end minus start cannot go below
    // zero. With a length of 10, 8 to 20 becomes 8 to 10, and 7 to 5 becomes an empty range at 5.
    unsigned long end = std::min(to, length);
    unsigned long start = std::min(from, end);
    ZuTextRange range;
    range.chrg = ZuCharRange{static_cast<long>(start), static_cast<long>(end)};
    readInto(text, end - start, [&](char* buffer) {
        // The buffer address is taken only inside the callback, since readInto may have replaced
        // the buffer while making room.
        range.text = buffer;
        return send(EM_GETTEXTRANGE, 0, reinterpret_cast<LPARAM>(&range));
    });
}

void ZuControlRichText::setEventMask(unsigned long mask)
{
    // Replaces the whole mask; events to be kept must be named again.
    send(EM_SETEVENTMASK, 0, static_cast<LPARAM>(mask));
}

void ZuControlRichText::setRichTextMode()
{
    // By the rich edit rules the mode is changed while the control is empty, so call this before
    // setting text.
    send(EM_SETTEXTMODE, TM_RICHTEXT);
}

void ZuControlRichText::setPlainTextMode()
{
    send(EM_SETTEXTMODE, TM_PLAINTEXT);
}

void ZuControlRichText::setURLDetection(bool on)
{
    // Link events have to be enabled for clicks on detected addresses to be reported. As this
    // replaces the mask, even when switching detection off, a caller wanting further events sets
    // the full mask afterwards, ENM_LINK included.
    setEventMask(ENM_LINK);
    send(EM_AUTOURLDETECT, on ? 1 : 0);
}

namespace {

// The stream callback of loadFile: exactly size bytes from the file, or what is left at its end
// (the next call then gives none). Any other failure stops the stream.
long readFileStream(void* cookie, unsigned char* buffer, long size, long* read)
{
    // Follows the stream protocol of the rich edit: 0 goes on, any other result stops, and 0 with
    // no bytes read means the end.
    auto* file = static_cast<ZuFile*>(cookie);
    if (file == nullptr)
        return 1;
    try {
        file->read(buffer, static_cast<ZuULong>(size));
        *read = size;
        return 0;
    } catch (const ZuEOFException&) {
        *read = static_cast<long>(file->getEOFBytes());
        return 0;
    } catch (const ZuException&) {
        // The exception ends here as a result code, because the caller is the control's streaming
        // code and not loadFile.
        return 1;
    }
}

}  // namespace

void ZuControlRichText::loadFile(const char* path, bool rtf)
{
    ZuFile file;
    file.open(path, 1);
    ZuEditStream stream;
    // File and stream are locals whose addresses go out with the message. That works because
    // sending returns only after the streaming is over.
    stream.cookie = &file;
    stream.callback = readFileStream;
    send(EM_STREAMIN, rtf ? SF_RTF : SF_TEXT, reinterpret_cast<LPARAM>(&stream));
    file.close();
}

bool ZuControlRichText::formatText(ZuString& text) const
{
    getText(text);
    text.trim();
    return true;
}

// ---- ZuControlTrackbar ----

ZuControlTrackbar::ZuControlTrackbar(ZuWindowContext* context, const char* name, unsigned long id)
{
    ZuControl::create(context, name, id);
}

ZuControlTrackbar::ZuControlTrackbar(ZuWindowContext* context, const char* name, const char* text,
                                     int x, int y, unsigned long width, unsigned long height,
                                     unsigned long style)
{
    create(context, name, text, x, y, width, height, style);
}

void ZuControlTrackbar::create(ZuWindowContext* context, const char* name, const char*, int x, int y,
                               unsigned long width, unsigned long height, unsigned long style)
{
    if (getWindowHandle() != 0)
        return;
    ZuULong bits = WS_CHILD | WS_VISIBLE;
    if (style == 0)
        bits |= TBS_AUTOTICKS | TBS_ENABLESELRANGE;
    ZuControl::create(context, name, ZuWindowStyle("msctls_trackbar32", bits, 0), x, y, width, height);
}

void ZuControlTrackbar::setRange(int min, int max, unsigned long tickFrequency)
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return;
    // The range travels as two 16-bit halves.
    m->rangeMin = static_cast<std::int16_t>(min);
    m->rangeMax = static_cast<std::int16_t>(max);
    // std::clamp needs a lower bound not above the upper one, hence the inner max. A reversed
    // range of 10 to 5 acts as 10 to 10 and puts the position at 10.
    m->position = std::clamp(m->position, m->rangeMin, std::max(m->rangeMin, m->rangeMax));
    // 0 keeps the present tick distance and page size; any other value sets both. To make them
    // differ, call setTickFreq or setPageSize after this.
    if (tickFrequency != 0) {
        m->tickFrequency = static_cast<int>(tickFrequency);
        m->pageSize = static_cast<int>(tickFrequency);
    }
    changed(*this, ZuWindowView::CHANGE_VALUE);
}

void ZuControlTrackbar::setPos(int pos)
{
    if (ZuControlState* m = model(*this)) {
        // Positions outside the range stop at its ends: in 0 to 100, 150 becomes 100. So the range
        // has to be set before the position.
        m->position = std::clamp(pos, m->rangeMin, std::max(m->rangeMin, m->rangeMax));
        changed(*this, ZuWindowView::CHANGE_VALUE);
    }
}

int ZuControlTrackbar::getPos() const
{
    ZuControlState* m = model(*this);
    return m != nullptr ? m->position : 0;
}

void ZuControlTrackbar::setTickFreq(unsigned long frequency)
{
    if (ZuControlState* m = model(*this)) {
        m->tickFrequency = static_cast<int>(frequency);
        changed(*this, ZuWindowView::CHANGE_VALUE);
    }
}

void ZuControlTrackbar::setPageSize(unsigned long size)
{
    if (ZuControlState* m = model(*this)) {
        m->pageSize = static_cast<int>(size);
        changed(*this, ZuWindowView::CHANGE_VALUE);
    }
}

// ---- ZuControlProgressBar ----

ZuControlProgressBar::ZuControlProgressBar(ZuWindowContext* context, const char* name, unsigned long id)
{
    ZuControl::create(context, name, id);
}

ZuControlProgressBar::ZuControlProgressBar(ZuWindowContext* context, const char* name, int x, int y,
                                           unsigned long width, unsigned long height,
                                           unsigned long style)
{
    create(context, name, x, y, width, height, style);
}

void ZuControlProgressBar::create(ZuWindowContext* context, const char* name, int x, int y,
                                  unsigned long width, unsigned long height, unsigned long)
{
    if (getWindowHandle() != 0)
        return;
    ZuControl::create(context, name, ZuWindowStyle("msctls_progress32", WS_CHILD | WS_VISIBLE, 0), x,
                      y, width, height);
}

void ZuControlProgressBar::setRange(unsigned long min, unsigned long max)
{
    if (ZuControlState* m = model(*this)) {
        // The bounds are unsigned 16-bit numbers, unlike the trackbar's signed ones: 40000 stays
        // 40000, while 65536 becomes 0.
        m->rangeMin = static_cast<int>(min & 0xFFFF);
        m->rangeMax = static_cast<int>(max & 0xFFFF);
        m->position = std::clamp(m->position, m->rangeMin, std::max(m->rangeMin, m->rangeMax));
        changed(*this, ZuWindowView::CHANGE_VALUE);
    }
}

void ZuControlProgressBar::setStepSize(unsigned long step)
{
    // No notice to the view: the step takes effect in nextStep, which sends its own.
    if (ZuControlState* m = model(*this))
        m->step = static_cast<int>(step);
}

void ZuControlProgressBar::setPos(unsigned long pos)
{
    if (ZuControlState* m = model(*this)) {
        // The cast comes before the limiting, so a value too large for an int can turn negative
        // and then end at the lower bound.
        m->position = std::clamp(static_cast<int>(pos), m->rangeMin, std::max(m->rangeMin, m->rangeMax));
        changed(*this, ZuWindowView::CHANGE_VALUE);
    }
}

void ZuControlProgressBar::nextStep()
{
    if (ZuControlState* m = model(*this)) {
        int next = m->position + m->step;
        // Passing the end wraps round and keeps the excess: in 0 to 100 at 95, a step of 10 gives
        // 105 and thus 5. Landing exactly on 100 stays there, so the full bar shows once.
        m->position = next > m->rangeMax ? m->rangeMin + (next - m->rangeMax) : next;
        changed(*this, ZuWindowView::CHANGE_VALUE);
    }
}

unsigned long ZuControlProgressBar::getPos() const
{
    ZuControlState* m = model(*this);
    return m != nullptr ? static_cast<unsigned long>(m->position) : 0;
}

// ---- ZuControlTab ----

ZuControlTab::ZuControlTab(ZuWindowContext* context, const char* name, unsigned long style)
{
    create(context, name, style);
}

void ZuControlTab::create(ZuWindowContext* context, const char* name, unsigned long style)
{
    if (getWindowHandle() != 0)
        return;
    RECT area;
    if (context != nullptr)
        context->getClientArea(area);
    // The tab fills the client area of its context as it is at this moment; later size changes are
    // not followed here.
    ZuControl::create(context, name,
                      ZuWindowStyle("SysTabControl32",
                                    static_cast<ZuULong>(style) | WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0),
                      0, 0, static_cast<unsigned long>(area.right), static_cast<unsigned long>(area.bottom));
    setDefaultFont(*this);
}

unsigned long ZuControlTab::addPage(unsigned long index, const char* text, HWND content)
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return NOT_FOUND;
    // An index past the end appends, and the index returned is the one under which the content
    // window is filed.
    size_t at = std::min<size_t>(index, m->items.size());
    m->items.insert(m->items.begin() + static_cast<long>(at), ZuListItem{ZuString(text), 0});
    // The content table keeps its indices: a new page takes its own slot.
    std::erase_if(pages, [at](const auto& p) { return p.first == at; });
    pages.emplace_back(static_cast<unsigned long>(at), content);
    // The first page becomes the selected one, but its content window is not shown; that takes a
    // call of setFocusPage.
    if (m->selection < 0)
        m->selection = 0;
    changed(*this, ZuWindowView::CHANGE_ITEMS);
    return static_cast<unsigned long>(at);
}

void ZuControlTab::removePage(unsigned long index)
{
    ZuControlState* m = model(*this);
    if (m == nullptr || index >= m->items.size())
        return;
    m->items.erase(m->items.begin() + static_cast<long>(index));
    std::erase_if(pages, [index](const auto& p) { return p.first == index; });
    // Keeps the selection inside the remaining pages: with the last of three selected, removing
    // one leaves two and moves it from 2 to 1. Removing the only page gives -1, no selection.
    if (m->selection >= static_cast<LRESULT>(m->items.size()))
        m->selection = static_cast<LRESULT>(m->items.size()) - 1;
    changed(*this, ZuWindowView::CHANGE_ITEMS);
}

HWND ZuControlTab::getContentWindow(unsigned long index) const
{
    for (const auto& p : pages) {
        if (p.first == index)
            return p.second;
    }
    // Also the answer for a page that was added without a content window.
    return 0;
}

unsigned long ZuControlTab::getSelectedIndex() const
{
    ZuControlState* m = model(*this);
    return m != nullptr ? asIndex(m->selection) : NOT_FOUND;
}

void ZuControlTab::adjustRect(RECT& rect, bool toWindow) const
{
    // Only the top edge moves, as the tabs lie above the page. toWindow goes from the page area to
    // the whole control, the other way from the control to the page area.
    rect.top += toWindow ? -TAB_HEIGHT : TAB_HEIGHT;
}

void ZuControlTab::calcWindowRect(unsigned long width, unsigned long height, RECT& out) const
{
    out = RECT{0, 0, static_cast<int>(width), static_cast<int>(height)};
    // The adjustment makes the top negative; the two lines after it move the rectangle back to 0.
    // A page of 300 by 200 thus gives 300 by 200 plus TAB_HEIGHT.
    adjustRect(out, true);
    out.bottom -= out.top;
    out.top = 0;
}

void ZuControlTab::setFocusPage(unsigned long page)
{
    // The old page is hidden before the new one is placed, so two content windows do not overlap.
    // Choosing the current page again hides it and shows it once more.
    HWND old = getContentWindow(currentPage);
    if (old != 0)
        ZuWindowSystem::showWindow(old, false);
    HWND content = getContentWindow(page);
    if (content != 0) {
        RECT display;
        getClientArea(display);
        adjustRect(display, false);
        ZuWindowRecord* c = ZuWindowSystem::getRecord(content);
        // Without a record there is no size to keep, so such a window is fitted to the page area
        // as well. Otherwise, without autoFit, it keeps its size and only moves below the tabs by
        // pageOffset.
        if (autoFit || c == nullptr)
            ZuWindowSystem::moveWindow(content, display.left, display.top,
                                       display.right - display.left, display.bottom - display.top);
        else
            ZuWindowSystem::moveWindow(content, display.left, display.top + pageOffset,
                                       c->rect.right - c->rect.left, c->rect.bottom - c->rect.top);
        ZuWindowSystem::showWindow(content, true);
        // The model's selection follows only when the page has a content window.
        if (ZuControlState* m = model(*this)) {
            m->selection = static_cast<LRESULT>(page);
            changed(*this, ZuWindowView::CHANGE_SELECTION);
        }
    }
    // Recorded in every case, since the next call needs it to find the window to hide.
    currentPage = page;
}

// ---- ZuControlRebar ----

ZuControlRebar::ZuControlRebar(ZuWindowContext* context, unsigned long style)
{
    create(context, style);
}

void ZuControlRebar::create(ZuWindowContext* context, unsigned long style)
{
    if (getWindowHandle() != 0)
        return;
    ZuControl::create(context, "",
                      ZuWindowStyle("ReBarWindow32", 0x56809648,
                                    static_cast<ZuULong>(style) | WS_EX_TOOLWINDOW),
                      0, 0, 0, 0);
}

void ZuControlRebar::addControl(const ZuControl& control, const char* text, unsigned long width,
                                unsigned long minWidth)
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return;
    RECT client;
    // Measured before the control moves into the rebar; the width is used when the caller gives 0.
    control.getClientArea(client);
    ZuControlState::Band band;
    band.child = control.getWindowHandle();
    band.text = text;
    band.width = static_cast<ZuULong>(width != 0 ? width : static_cast<unsigned long>(client.right));
    band.minWidth = static_cast<ZuULong>(minWidth);
    band.minHeight = static_cast<ZuULong>(control.getControlHeight());
    // What the band template holds now: colours and background image set before.
    band.hasColors = hasColors;
    band.foreColor = foreColor;
    band.backColor = backColor;
    band.image = bandImage;
    m->bands.push_back(band);
    // The band's child lives in the rebar.
    ZuWindowSystem::setParent(band.child, getWindowHandle());
    // Adding a band can change the others too, because the former last band loses its stretch to
    // the right edge.
    layoutBands();
}

void ZuControlRebar::setColor(unsigned long fore, unsigned long back)
{
    // Changes only what later bands receive; bands already added keep the colours they were given.
    hasColors = true;
    foreColor = static_cast<COLORREF>(fore);
    backColor = static_cast<COLORREF>(back);
}

void ZuControlRebar::adjust(int y)
{
    ZuWindowContext* context = getWindowContext();
    if (getWindowHandle() == 0 || context == nullptr)
        return;
    RECT client;
    context->getClientArea(client);
    setWindowPos(0, y, static_cast<unsigned long>(client.right),
                 static_cast<unsigned long>(client.bottom), false);
    // Has to come after the move, as the last band is stretched to the rebar's new client width.
    layoutBands();
}

void ZuControlRebar::layoutBands()
{
    ZuControlState* m = model(*this);
    if (m == nullptr)
        return;
    // One row, left to right: a grip, the text, then the child; the last band reaches to the
    // rebar's right edge.
    int cx = 0;
    int cy = 0;
    ZuWindowSystem::dialogBaseUnits("", 8, cx, cy);
    RECT client;
    getClientArea(client);
    int x = 0;
    for (size_t i = 0; i < m->bands.size(); ++i) {
        ZuControlState::Band& band = m->bands[i];
        // An estimate from the character count and the average width, not a measurement: 4
        // characters at 7 take 28 plus BAND_GAP. A band without text takes no room, not even the
        // gap.
        int textWidth = band.text.length() != 0 ? static_cast<int>(zuUtf8Count(band.text, band.text.length())) * cx + BAND_GAP : 0;
        // The minimum wins over a smaller width: 50 with a minimum of 80 gives 80.
        int childWidth = std::max(static_cast<int>(band.width), static_cast<int>(band.minWidth));
        int height = static_cast<int>(band.minHeight);
        int right = x + BAND_GRIP + textWidth + childWidth;
        // Stretches but never shrinks: in a client area 500 wide, a last band ending at 300 is
        // drawn out to 500, while one ending at 600 stays and runs past the edge.
        if (i + 1 == m->bands.size())
            right = std::max(right, static_cast<int>(client.right));
        band.area = RECT{x, 0, right, height + 2 * BAND_BORDER};
        // The child starts after grip and text and sits BAND_BORDER below the top, which is why
        // the band's area is two borders higher than the child.
        band.childArea = RECT{x + BAND_GRIP + textWidth, BAND_BORDER, right, BAND_BORDER + height};
        ZuWindowSystem::moveWindow(band.child, band.childArea.left, band.childArea.top,
                                   band.childArea.right - band.childArea.left, height);
        x = right;
    }
    changed(*this, ZuWindowView::CHANGE_ITEMS);
}

void ZuControlRebar::destroy()
{
    if (getWindowHandle() == 0)
        return;
    if (ZuControlState* m = model(*this)) {
        // The band children leave the rebar before it goes (they stay their owners' to destroy).
        HWND parent = ZuWindowSystem::getParent(getWindowHandle());
        for (const ZuControlState::Band& band : m->bands)
            ZuWindowSystem::setParent(band.child, parent);
        m->bands.clear();
    }
    // Clears the template for new bands, so a rebar created again with this object starts without
    // the old image and colours.
    bandImage = nullptr;
    hasColors = false;
    ZuControl::destroy();
}

bool ZuControlRebar::setFocusNextControl(ZuControl& control, bool enter)
{
    // Enter is left to the control that received it; only Tab is handled here.
    if (enter)
        return false;
    HWND next = ZuWindowSystem::getNextTabItem(getWindowHandle(), control.getWindowHandle());
    if (next != 0)
        ZuWindowSystem::setFocus(next);
    // True even when there was no next item, so Tab does not reach the control as input.
    return true;
}

unsigned long ZuControlRebar::getBandCount() const
{
    ZuControlState* m = model(*this);
    // Without a record, as after destroy, the count is 0.
    return m != nullptr ? static_cast<unsigned long>(m->bands.size()) : 0;
}
