/*
 * Gives the built-in window classes their behaviour, as window procedures that work on the record
 * of a window. registerClasses enters them by class name. A procedure finds the record by its
 * handle, changes its text or control state, then tells the view through notifyView and, for user
 * actions and edit changes, the parent through WM_COMMAND. ZU_WM_VIEWINPUT comes the other way and
 * brings what the user did in the view. List and combo boxes translate their messages to a ListOp
 * and share listOperation; other messages go to defWindowProc.
 */
#include "ZuSystemControls.h"

#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <strings.h>

namespace {

ZuWindowRecord* recordOf(HWND window)
{
    return ZuWindowSystem::getRecord(window);
}

// The parent gets the control's id in the low word, the code in the high word and the control's
// handle in lParam. Without a record or a parent nothing is sent.
void notifyParent(HWND window, unsigned code)
{
    ZuWindowRecord* record = recordOf(window);
    if (record != nullptr && record->parent != 0)
        ZuWindowSystem::sendMessage(record->parent, WM_COMMAND, MAKEWPARAM(record->id, code),
                                    static_cast<LPARAM>(window));
}

// ---- edit ----

// A rich-text control's formats and links follow every change of its text.
void followText(ZuWindowRecord& r, const ZuString& before)
{
    // Needs the old text in before and the new one already in r.text, so callers copy the text
    // before they change it.
    if (r.className.equals("RICHEDIT20A"))
        r.control.rich.follow(before, r.text);
}

// Replaces the selection by text, within the character limit (cut at a character boundary).
void replaceSelection(HWND window, ZuWindowRecord& r, const char* text)
{
    ZuString& current = r.text;
    ZuULong len = current.length();
    // The ends may be stored in either order and may lie beyond a text that has become shorter.
    // Start 5 and end 2 give the range 2 to 5.
    ZuULong from = std::min(std::min(r.control.selStart, r.control.selEnd), len);
    ZuULong to = std::min(std::max(r.control.selStart, r.control.selEnd), len);
    ZuString insert(text);
    // Done before the limit is applied, as a change of case can change the number of bytes.
    ZuSystemControls::applyLetterCase(r.style, insert);
    if ((r.style & ES_MULTILINE) == 0) {
        // A single-line edit keeps the first line only.
        int nl = insert.indexOf("\n");
        if (nl >= 0)
            insert.truncate(static_cast<ZuULong>(nl));
    }
    // The limit counts characters, while offsets are bytes; 0 means no limit. Example: limit 5,
    // text "abcd" with "b" selected: 3 characters are kept, room is 2, and "xyz" is cut to "xy".
    if (r.control.limit != 0) {
        ZuULong kept = zuUtf8Count(current, from) + zuUtf8Count(static_cast<const char*>(current) + to, len - to);
        // The kept text may already be over the limit; the unsigned subtraction would then wrap to
        // a huge room.
        ZuULong room = r.control.limit > kept ? r.control.limit - kept : 0;
        // Keep the first room characters of the insert.
        ZuULong bytes = 0;
        ZuULong chars = 0;
        while (bytes < insert.length()) {
            ZuULong next = bytes + 1;
            // Steps over UTF-8 continuation bytes (binary 10xxxxxx), so next is where the
            // following character begins and a cut never splits one.
            while (next < insert.length() && (insert.getBuf()[next] & 0xC0) == 0x80)
                ++next;
            if (chars == room)
                break;
            ++chars;
            bytes = next;
        }
        insert.truncate(bytes);
    }
    // Built apart, because the part after the selection is still read from current.
    ZuString result(static_cast<const char*>(current), from);
    result.append(insert);
    result.append(static_cast<const char*>(current) + to, len - to);
    ZuString before = current;
    current = result;
    followText(r, before);
    // The selection is gone and the caret stands right after the inserted text.
    r.control.selStart = r.control.selEnd = from + insert.length();
    // Notices come last, when text, formats and caret already agree, so a parent that asks for the
    // text gets the new one.
    ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_TEXT);
    notifyParent(window, EN_CHANGE);
}

// Handles one typed character, given as its code point, by way of replaceSelection. Read-only
// stops typing here; replaceSelection itself does not check it.
void typeCharacter(HWND window, ZuWindowRecord& r, WPARAM ch)
{
    if ((r.style & ES_READONLY) != 0)
        return;
    if (ch == 0x08) {
        ZuULong len = r.text.length();
        ZuULong from = std::min(r.control.selStart, len);
        ZuULong to = std::min(r.control.selEnd, len);
        // With nothing selected, Backspace first selects back from the caret; replacing that by
        // nothing deletes it. An existing selection is deleted as it is.
        if (from == to && from > 0) {
            from = zuUtf8Prefix(r.text, len, from - 1);
            r.control.selStart = from;
            r.control.selEnd = to;
        }
        replaceSelection(window, r, "");
        return;
    }
    if (ch == VK_RETURN && (r.style & ES_MULTILINE) != 0) {
        replaceSelection(window, r, "\n");
        return;
    }
    // Other control characters are dropped, among them Tab, and Enter in a single-line edit.
    if (ch < 0x20)
        return;
    // The character as UTF-8.
    char buffer[5] = {};
    // At most four bytes are filled, so the fifth stays zero and ends the string for
    // replaceSelection. Example: 0xE9 becomes C3 A9.
    unsigned cp = static_cast<unsigned>(ch);
    if (cp < 0x80) {
        buffer[0] = static_cast<char>(cp);
    } else if (cp < 0x800) {
        buffer[0] = static_cast<char>(0xC0 | (cp >> 6));
        buffer[1] = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        buffer[0] = static_cast<char>(0xE0 | (cp >> 12));
        buffer[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buffer[2] = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        buffer[0] = static_cast<char>(0xF0 | (cp >> 18));
        buffer[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        buffer[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        buffer[3] = static_cast<char>(0x80 | (cp & 0x3F));
    }
    replaceSelection(window, r, buffer);
}

// ---- list box and combo box ----

bool isSorted(const ZuWindowRecord& r, bool combo)
{
    // Each kind has its own style bit for sorting, so the kind must be known to read the style.
    return combo ? (r.style & CBS_SORT) != 0 : (r.style & LBS_SORT) != 0;
}

LRESULT addItem(HWND window, ZuWindowRecord& r, const char* text, bool sorted)
{
    auto& items = r.control.items;
    size_t at = items.size();
    if (sorted) {
        at = 0;
        // "<=" puts a new item after those equal to it, ignoring case, so equal items stay in the
        // order they were added. The place is right only if the items before were in order.
        while (at < items.size() && strcasecmp(items[at].text, text) <= 0)
            ++at;
    }
    items.insert(items.begin() + static_cast<long>(at), ZuListItem{ZuString(text), 0});
    // Keeps the selection on the same item: with item 2 selected, an insertion at 1 makes it 3. No
    // selection (-1) stays -1.
    if (r.control.selection >= static_cast<LRESULT>(at))
        ++r.control.selection;
    ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_ITEMS);
    return static_cast<LRESULT>(at);
}

LRESULT insertItem(HWND window, ZuWindowRecord& r, WPARAM index, const char* text)
{
    auto& items = r.control.items;
    // A negative index, such as -1, appends; so does an index equal to the count. Sorting is not
    // applied here.
    size_t at = static_cast<LRESULT>(index) < 0 ? items.size() : static_cast<size_t>(index);
    if (at > items.size())
        return LB_ERR;
    items.insert(items.begin() + static_cast<long>(at), ZuListItem{ZuString(text), 0});
    if (r.control.selection >= static_cast<LRESULT>(at))
        ++r.control.selection;
    ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_ITEMS);
    return static_cast<LRESULT>(at);
}

// Searches from the item after start, wraps around and tests start last, ignoring case. With 3
// items and start 1 the order is 2, 0, 1; start -1 begins at 0. An empty list skips the loop, so n
// is never 0 in the division.
LRESULT findExact(const ZuWindowRecord& r, WPARAM start, const char* text)
{
    const auto& items = r.control.items;
    size_t n = items.size();
    size_t first = static_cast<LRESULT>(start) < 0 || start >= n ? 0 : start + 1;
    for (size_t k = 0; k < n; ++k) {
        size_t i = (first + k) % n;
        if (strcasecmp(items[i].text, text) == 0)
            return static_cast<LRESULT>(i);
    }
    return LB_ERR;
}

// The operations both list kinds share, by meaning.
enum ListOp { OP_ADD, OP_INSERT, OP_DELETE, OP_RESET, OP_SETSEL, OP_GETSEL, OP_GETTEXT, OP_GETLEN,
              OP_COUNT, OP_GETDATA, OP_SETDATA, OP_FIND, OP_NONE };

LRESULT listOperation(HWND window, ListOp op, WPARAM wParam, LPARAM lParam, bool combo)
{
    ZuWindowRecord* r = recordOf(window);
    if (r == nullptr)
        return LB_ERR;
    auto& items = r->control.items;
    // Also rejects -1, which is a huge number as an unsigned value. It says something only for
    // operations whose wParam is an item's index.
    bool valid = wParam < items.size();
    switch (op) {
    case OP_ADD:
        return addItem(window, *r, reinterpret_cast<const char*>(lParam), isSorted(*r, combo));
    case OP_INSERT:
        return insertItem(window, *r, wParam, reinterpret_cast<const char*>(lParam));
    case OP_DELETE:
        if (!valid)
            return LB_ERR;
        items.erase(items.begin() + static_cast<long>(wParam));
        // Deleting the selected item leaves no selection; deleting one before it moves the index
        // down so that it stays on the same item.
        if (r->control.selection == static_cast<LRESULT>(wParam))
            r->control.selection = -1;
        else if (r->control.selection > static_cast<LRESULT>(wParam))
            --r->control.selection;
        ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_ITEMS);
        return static_cast<LRESULT>(items.size());
    case OP_RESET:
        items.clear();
        r->control.selection = -1;
        if (combo)
            r->text = "";
        ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_ITEMS);
        return 0;
    case OP_SETSEL:
        // An index outside the list clears the selection.
        r->control.selection = valid ? static_cast<LRESULT>(wParam) : -1;
        // A combo box's own text follows its selection, so it is emptied when nothing is selected.
        if (combo)
            r->text = valid ? items[wParam].text : ZuString();
        ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_SELECTION);
        // -1 is the regular way to clear the selection and is no error; another index outside the
        // list clears it too but reports LB_ERR.
        return valid || static_cast<LRESULT>(wParam) == -1 ? r->control.selection : LB_ERR;
    case OP_GETSEL:
        return r->control.selection;
    case OP_GETLEN:
        return valid ? static_cast<LRESULT>(items[wParam].text.length()) : LB_ERR;
    case OP_GETTEXT:
        if (!valid)
            return LB_ERR;
        // Copies the closing NUL as well, so the caller's buffer needs one byte more than
        // OP_GETLEN returns.
        std::memcpy(reinterpret_cast<char*>(lParam), static_cast<const char*>(items[wParam].text),
                    items[wParam].text.length() + 1);
        return static_cast<LRESULT>(items[wParam].text.length());
    case OP_COUNT:
        return static_cast<LRESULT>(items.size());
    case OP_GETDATA:
        return valid ? items[wParam].data : LB_ERR;
    case OP_SETDATA:
        if (!valid)
            return LB_ERR;
        items[wParam].data = lParam;
        return 0;
    case OP_FIND:
        return findExact(*r, wParam, reinterpret_cast<const char*>(lParam));
    case OP_NONE:
        break;
    }
    return 0;
}

// OP_NONE tells listBoxProc that the message is not a list operation and belongs to defWindowProc.
ListOp listBoxOp(UINT message)
{
    switch (message) {
    case LB_ADDSTRING: return OP_ADD;
    case LB_INSERTSTRING: return OP_INSERT;
    case LB_DELETESTRING: return OP_DELETE;
    case LB_RESETCONTENT: return OP_RESET;
    case LB_SETCURSEL: return OP_SETSEL;
    case LB_GETCURSEL: return OP_GETSEL;
    case LB_GETTEXT: return OP_GETTEXT;
    case LB_GETTEXTLEN: return OP_GETLEN;
    case LB_GETCOUNT: return OP_COUNT;
    case LB_GETITEMDATA: return OP_GETDATA;
    case LB_SETITEMDATA: return OP_SETDATA;
    case LB_FINDSTRINGEXACT: return OP_FIND;
    default: return OP_NONE;
    }
}

// The combo box's counterpart: other message numbers, the same operations.
ListOp comboBoxOp(UINT message)
{
    switch (message) {
    case CB_ADDSTRING: return OP_ADD;
    case CB_INSERTSTRING: return OP_INSERT;
    case CB_DELETESTRING: return OP_DELETE;
    case CB_RESETCONTENT: return OP_RESET;
    case CB_SETCURSEL: return OP_SETSEL;
    case CB_GETCURSEL: return OP_GETSEL;
    case CB_GETLBTEXT: return OP_GETTEXT;
    case CB_GETLBTEXTLEN: return OP_GETLEN;
    case CB_GETCOUNT: return OP_COUNT;
    case CB_GETITEMDATA: return OP_GETDATA;
    case CB_SETITEMDATA: return OP_SETDATA;
    case CB_FINDSTRINGEXACT: return OP_FIND;
    default: return OP_NONE;
    }
}

}  // namespace

void ZuSystemControls::registerClasses(std::map<std::string, WNDPROC>& classes)
{
    classes["#32770"] = dialogProc;
    classes["EDIT"] = editProc;
    classes["BUTTON"] = buttonProc;
    classes["LISTBOX"] = listBoxProc;
    classes["COMBOBOX"] = comboBoxProc;
    classes["RICHEDIT20A"] = richEditProc;
    classes["ReBarWindow32"] = rebarProc;
    // These classes have no behaviour of their own here.
    for (const char* name : {"STATIC", "msctls_statusbar32", "ToolbarWindow32", "SysListView32",
                             "msctls_trackbar32", "msctls_progress32", "SysTabControl32"})
        classes[name] = plainProc;
}

LRESULT ZuSystemControls::editProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ZuWindowRecord* r = recordOf(window);
    if (r == nullptr)
        return 0;
    ZuControlState& c = r->control;
    switch (message) {
    case WM_SETTEXT:
        // The old offsets mean nothing in the new text.
        c.selStart = c.selEnd = 0;
        return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
    case WM_CHAR:
        typeCharacter(window, *r, wParam);
        return 0;
    case ZU_WM_VIEWINPUT: {
        // The message hands over ownership of the string, so it is copied first and then deleted
        // here, exactly once.
        ZuString* text = reinterpret_cast<ZuString*>(lParam);
        ZuString before = r->text;
        r->text = *text;
        delete text;
        // Typed text takes the edit's letter case as inserted text does; the view shows the
        // converted text when it typed another.
        ZuString typed = r->text;
        applyLetterCase(r->style, r->text);
        followText(*r, before);
        // wParam is the caret's offset plus 1, so that 0 can mean "not given", which puts the
        // caret at the end. A wParam of 4 puts it at 3, or at the end of a shorter text.
        c.selStart = c.selEnd = wParam != 0 ? std::min(static_cast<ZuULong>(wParam - 1), r->text.length()) : r->text.length();
        if (!typed.equals(r->text))
            ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_TEXT);
        notifyParent(window, EN_CHANGE);
        return 0;
    }
    case EM_SETLIMITTEXT:
        c.limit = static_cast<ZuULong>(wParam);
        return 0;
    case EM_GETLIMITTEXT:
        // No limit is reported as a very large number, since 0 would read as no room at all.
        return c.limit == 0 ? 0x7FFFFFFE : c.limit;
    case EM_SETSEL: {
        ZuULong len = r->text.length();
        LRESULT from = static_cast<LRESULT>(wParam);
        LRESULT to = lParam;
        // A negative start removes the selection and leaves the caret at its end.
        if (from < 0) {
            c.selStart = c.selEnd = std::min(c.selEnd, len);
        } else {
            c.selStart = std::min(static_cast<ZuULong>(from), len);
            // A negative end means the end of the text, so 0 and -1 select everything. The two
            // ends are stored as given; replaceSelection puts them in order.
            c.selEnd = to < 0 ? len : std::min(static_cast<ZuULong>(to), len);
        }
        ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_SELECTION);
        return 0;
    }
    case EM_GETSEL:
        return MAKELPARAM(c.selStart, c.selEnd);
    case EM_REPLACESEL:
        // Works on a read-only edit too, since ES_READONLY is tested only for typed characters.
        replaceSelection(window, *r, reinterpret_cast<const char*>(lParam));
        return 0;
    case EM_SETREADONLY:
        if (wParam != 0)
            r->style |= ES_READONLY;
        else
            r->style &= ~static_cast<ZuULong>(ES_READONLY);
        ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_STATE);
        return 1;
    case EM_SCROLLCARET:
        return 1;
    case WM_SETFOCUS:
        notifyParent(window, EN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        notifyParent(window, EN_KILLFOCUS);
        return 0;
    default:
        return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
    }
}

void ZuSystemControls::applyLetterCase(ZuULong style, ZuString& text)
{
    // With both styles set, capitals win; with neither, the text is left untouched.
    bool upper = (style & ES_UPPERCASE) != 0;
    if (!upper && (style & ES_LOWERCASE) == 0)
        return;
    // Character by character, whatever the locale: each letter becomes its own capital or small
    // letter; bytes that are no UTF-8 stay as they are.
    const char* p = text;
    const char* end = p + text.length();
    ZuString converted;
    while (p < end) {
        gunichar c = g_utf8_get_char_validated(p, end - p);
        // The two values mean an invalid and an incomplete sequence. One byte is copied and the
        // reading resumes at the next, so a bad byte does not take valid characters with it.
        if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2)) {
            converted.append(static_cast<const char*>(p), 1);
            ++p;
            continue;
        }
        char bytes[6];
        // Writes no NUL, hence the explicit length. The result may have another size than the
        // source: the two-byte dotless i becomes the one-byte "I". Offsets must therefore be
        // worked out after the conversion.
        int length = g_unichar_to_utf8(upper ? g_unichar_toupper(c) : g_unichar_tolower(c), bytes);
        converted.append(bytes, static_cast<ZuULong>(length));
        p = g_utf8_next_char(p);
    }
    // Assigned only at the end, as p and end point into text during the loop.
    text = converted;
}

LRESULT ZuSystemControls::buttonProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ZuWindowRecord* r = recordOf(window);
    if (r == nullptr)
        return 0;
    ZuControlState& c = r->control;
    // The button kinds are numbers within the masked bits, not single flags, so they are compared
    // as a whole.
    ZuULong type = r->style & BS_TYPEMASK;
    switch (message) {
    case BM_SETCHECK:
        // A value other than BST_CHECKED counts as unchecked.
        c.check = wParam == BST_CHECKED ? BST_CHECKED : BST_UNCHECKED;
        ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_STATE);
        return 0;
    case BM_GETCHECK:
        return c.check;
    case BM_SETSTATE:
        c.pushed = wParam != 0;
        ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_STATE);
        return 0;
    case BM_GETSTATE:
        // The three parts use separate bits, so a caller can test each by itself.
        return c.check | (c.pushed ? BST_PUSHED : 0)
            | (ZuWindowSystem::getFocus() == window ? BST_FOCUS : 0);
    // A program's click, the user's click in the view and a mouse release all take this one path.
    case BM_CLICK:
    case ZU_WM_VIEWINPUT:
    case WM_LBUTTONUP:
        // A disabled button neither changes nor tells its parent.
        if (!ZuWindowSystem::isWindowEnabled(window))
            return 0;
        // Only the automatic kinds change their own check; for others that is left to whoever gets
        // BN_CLICKED. Clicking a set radio button again leaves it set.
        if (type == BS_AUTOCHECKBOX)
            c.check = c.check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        else if (type == BS_AUTORADIOBUTTON)
            c.check = BST_CHECKED;
        ZuWindowSystem::notifyView(window, ZuWindowView::CHANGE_STATE);
        // Sent after the check has changed, so a parent that asks with BM_GETCHECK gets the new
        // state.
        notifyParent(window, BN_CLICKED);
        return 0;
    case WM_CHAR:
        // The space bar goes through BM_CLICK and so keeps the test for a disabled button.
        if (wParam == ' ')
            return buttonProc(window, BM_CLICK, 0, 0);
        return 0;
    default:
        return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
    }
}

LRESULT ZuSystemControls::listBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == ZU_WM_VIEWINPUT) {
        // wParam is the index of the item chosen in the view. The parent hears of this choice, but
        // not of LB_SETCURSEL, which a program sends itself.
        listOperation(window, OP_SETSEL, wParam, 0, false);
        notifyParent(window, LBN_SELCHANGE);
        return 0;
    }
    ListOp op = listBoxOp(message);
    if (op != OP_NONE)
        return listOperation(window, op, wParam, lParam, false);
    return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
}

LRESULT ZuSystemControls::comboBoxProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == ZU_WM_VIEWINPUT) {
        // A non-zero lParam is typed text, handed over for deletion here; otherwise wParam is the
        // index of the chosen item.
        if (lParam != 0) {
            ZuString* text = reinterpret_cast<ZuString*>(lParam);
            // The record may be missing, but the string must be deleted even then.
            if (ZuWindowRecord* r = recordOf(window))
                r->text = *text;
            delete text;
            notifyParent(window, EN_CHANGE);
            return 0;
        }
        // Passing true makes the combo box's text follow the chosen item before the parent is
        // told.
        listOperation(window, OP_SETSEL, wParam, 0, true);
        notifyParent(window, CBN_SELCHANGE);
        return 0;
    }
    ListOp op = comboBoxOp(message);
    if (op != OP_NONE)
        return listOperation(window, op, wParam, lParam, true);
    return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
}

LRESULT ZuSystemControls::plainProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
}

LRESULT ZuSystemControls::rebarProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The commands and notifications of the bands' controls are for the rebar's parent.
    if (message == WM_COMMAND || message == WM_NOTIFY) {
        HWND parent = ZuWindowSystem::getParent(window);
        // The parameters pass unchanged, so the parent still sees the id and handle of the control
        // inside the band. Without a parent the answer is 0.
        return parent != 0 ? ZuWindowSystem::sendMessage(parent, message, wParam, lParam) : 0;
    }
    return ZuWindowSystem::defWindowProc(window, message, wParam, lParam);
}
