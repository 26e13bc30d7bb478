// The window procedure of the rich-text class "RICHEDIT20A" (ZuSystemControls::richEditProc):
// the edit's messages plus character formats, text modes, link detection and EN_LINK, the
// selection and text ranges as records, and EM_STREAMIN of plain text or RTF.

#include "ZuRtfReader.h"
#include "ZuSystemControls.h"
#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

void changed(HWND window, ZuWindowView::Change change)
{
    ZuWindowSystem::notifyView(window, change);
}

// The text of [from, to) of the record (to -1 or beyond the end: the end) into buffer, which
// holds to - from bytes and a NUL. Returns the bytes copied.
LRESULT copyRange(const ZuWindowRecord& r, long from, long to, char* buffer)
{
    if (buffer == nullptr)
        return 0;
    long length = static_cast<long>(r.text.length());
    long end = to < 0 || to > length ? length : to;
    long start = std::clamp(from, 0L, end);
    std::memcpy(buffer, static_cast<const char*>(r.text) + start, static_cast<std::size_t>(end - start));
    buffer[end - start] = 0;
    return end - start;
}

// EM_EXSETSEL: cpMin -1 removes the selection, cpMax -1 selects to the end.
void setSelection(HWND window, ZuWindowRecord& r, const ZuCharRange& range)
{
    ZuULong length = r.text.length();
    ZuControlState& c = r.control;
    if (range.cpMin < 0) {
        c.selStart = c.selEnd = std::min(c.selEnd, length);
    } else {
        c.selStart = std::min(static_cast<ZuULong>(range.cpMin), length);
        c.selEnd = range.cpMax < 0 ? length : std::min(static_cast<ZuULong>(range.cpMax), length);
    }
    changed(window, ZuWindowView::CHANGE_SELECTION);
}

LRESULT setCharFormat(HWND window, ZuWindowRecord& r, WPARAM target, const ZuCharFormat* format)
{
    if (format == nullptr)
        return 0;
    ZuControlState& c = r.control;
    if ((target & SCF_ALL) != 0) {
        c.rich.applyFormatAll(*format);
    } else if ((target & SCF_SELECTION) != 0) {
        ZuULong from = std::min(c.selStart, c.selEnd);
        ZuULong to = std::max(c.selStart, c.selEnd);
        if (from == to)
            c.rich.setInsertionFormat(from, *format);
        else
            c.rich.applyFormat(from, to, *format);
    } else {
        return 0;
    }
    changed(window, ZuWindowView::CHANGE_STATE);
    return 1;
}

// Takes the whole stream from its callback; false when the callback reported an error.
std::string readStream(ZuEditStream& stream)
{
    std::string data;
    if (stream.callback == nullptr)
        return data;
    unsigned char buffer[4096];
    for (;;) {
        long read = 0;
        long result = stream.callback(stream.cookie, buffer, static_cast<long>(sizeof buffer), &read);
        if (result != 0) {
            stream.error = static_cast<ZuULong>(result);
            break;
        }
        if (read <= 0)
            break;
        data.append(reinterpret_cast<const char*>(buffer), std::min<std::size_t>(static_cast<std::size_t>(read), sizeof buffer));
    }
    return data;
}

// EM_STREAMIN: the stream replaces the text (RTF read into formats with SF_RTF). What was read
// before a failing callback is kept. Returns the bytes of the new text.
LRESULT streamIn(HWND window, ZuWindowRecord& r, WPARAM format, ZuEditStream* stream)
{
    if (stream == nullptr)
        return 0;
    std::string data = readStream(*stream);
    ZuRichText& rich = r.control.rich;
    ZuString text;
    if ((format & SF_RTF) != 0) {
        std::vector<ZuTextRun> runs;
        ZuRtfReader::read(data.data(), data.size(), rich.getBase(), text, runs);
        rich.assign(text.length(), runs);
    } else {
        ZuRtfReader::readPlain(data.data(), data.size(), text);
        rich.reset(text.length());
    }
    if (rich.isLinkDetection())
        rich.findLinksIn(text);
    r.text = text;
    r.control.selStart = r.control.selEnd = 0;
    changed(window, ZuWindowView::CHANGE_TEXT);
    return static_cast<LRESULT>(text.length());
}

// A mouse message of the view on a character: EN_LINK to the parent when it is on a link and
// the event mask asks for links.
LRESULT viewClick(HWND window, ZuWindowRecord& r, WPARAM offset, LPARAM mouseMessage)
{
    const ZuRichText& rich = r.control.rich;
    if ((rich.eventMask & ENM_LINK) == 0 || r.parent == 0)
        return 0;
    const ZuTextLink* link = rich.linkAt(static_cast<ZuULong>(offset));
    if (link == nullptr)
        return 0;
    ZuLinkNotify notify;
    notify.header = NMHDR{window, r.id, EN_LINK};
    notify.message = static_cast<UINT>(mouseMessage);
    notify.from = link->from;
    notify.to = link->to;
    return ZuWindowSystem::sendMessage(r.parent, WM_NOTIFY, r.id, reinterpret_cast<LPARAM>(&notify));
}

LRESULT getCharFormat(const ZuWindowRecord& r, WPARAM target, ZuCharFormat* out)
{
    if (out == nullptr)
        return 0;
    const ZuControlState& c = r.control;
    *out = (target & SCF_SELECTION) != 0 ? c.rich.formatAt(std::min(c.selStart, c.selEnd)) : c.rich.getBase();
    out->mask = CFM_EFFECTS | CFM_COLOR | CFM_BACKCOLOR | CFM_SIZE | CFM_FACE;
    return static_cast<LRESULT>(out->mask);
}

}  // namespace

LRESULT ZuSystemControls::richEditProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ZuWindowRecord* r = ZuWindowSystem::getRecord(window);
    if (r == nullptr)
        return 0;
    ZuControlState& c = r->control;
    switch (message) {
    case WM_SETTEXT: {
        // New text starts over in the base format.
        ZuString text(lParam != 0 ? reinterpret_cast<const char*>(lParam) : "");
        c.rich.reset(text.length());
        if (c.rich.isLinkDetection())
            c.rich.findLinksIn(text);
        return editProc(window, message, wParam, lParam);
    }
    case EM_SETCHARFORMAT:
        return setCharFormat(window, *r, wParam, reinterpret_cast<const ZuCharFormat*>(lParam));
    case EM_GETCHARFORMAT:
        return getCharFormat(*r, wParam, reinterpret_cast<ZuCharFormat*>(lParam));
    case EM_SETTEXTMODE:
        c.rich.setMode(wParam);
        changed(window, ZuWindowView::CHANGE_STATE);
        return 0;
    case EM_GETTEXTMODE:
        return static_cast<LRESULT>(c.rich.getMode());
    case EM_AUTOURLDETECT:
        c.rich.setLinkDetection(wParam != 0, r->text);
        changed(window, ZuWindowView::CHANGE_STATE);
        return 0;
    case EM_SETEVENTMASK: {
        ZuULong old = c.rich.eventMask;
        c.rich.eventMask = static_cast<ZuULong>(lParam);
        return static_cast<LRESULT>(old);
    }
    case EM_GETEVENTMASK:
        return static_cast<LRESULT>(c.rich.eventMask);
    case EM_HIDESELECTION:
        c.rich.hideSelection = wParam != 0;
        changed(window, ZuWindowView::CHANGE_SELECTION);
        return 0;
    case EM_SETBKGNDCOLOR: {
        COLORREF old = c.backColor;
        // wParam non-zero: the system's window colour.
        c.backColor = wParam != 0 ? 0xFFFFFF : static_cast<COLORREF>(lParam);
        changed(window, ZuWindowView::CHANGE_STATE);
        return static_cast<LRESULT>(old);
    }
    case EM_EXGETSEL:
        if (auto* range = reinterpret_cast<ZuCharRange*>(lParam)) {
            range->cpMin = static_cast<long>(std::min(c.selStart, c.selEnd));
            range->cpMax = static_cast<long>(std::max(c.selStart, c.selEnd));
        }
        return 0;
    case EM_EXSETSEL:
        if (lParam != 0)
            setSelection(window, *r, *reinterpret_cast<const ZuCharRange*>(lParam));
        return static_cast<LRESULT>(std::max(c.selStart, c.selEnd));
    case EM_GETSELTEXT:
        return copyRange(*r, static_cast<long>(std::min(c.selStart, c.selEnd)),
                         static_cast<long>(std::max(c.selStart, c.selEnd)), reinterpret_cast<char*>(lParam));
    case EM_GETTEXTRANGE: {
        auto* range = reinterpret_cast<ZuTextRange*>(lParam);
        return range != nullptr ? copyRange(*r, range->chrg.cpMin, range->chrg.cpMax, range->text) : 0;
    }
    case EM_STREAMIN:
        return streamIn(window, *r, wParam, reinterpret_cast<ZuEditStream*>(lParam));
    case ZU_WM_VIEWCLICK:
        return viewClick(window, *r, wParam, lParam);
    default:
        return editProc(window, message, wParam, lParam);
    }
}
