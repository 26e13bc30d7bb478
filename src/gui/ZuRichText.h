#pragma once
// Rich text: the records and messages of the rich-text control class ("RICHEDIT20A") and its
// model. The model keeps the control's text (UTF-8, held in the window record) in runs of one
// character format each, knows whether the control is in rich or plain text mode, and finds the
// links in the text when link detection is on. Offsets and lengths are bytes of the UTF-8 text.

#include "ZuString.h"
#include "ZuWindowTypes.h"

#include <cstddef>
#include <vector>

// Character format masks (which fields of a ZuCharFormat count) and effects.
constexpr ZuULong CFM_BOLD = 0x00000001;
constexpr ZuULong CFM_ITALIC = 0x00000002;
constexpr ZuULong CFM_UNDERLINE = 0x00000004;
constexpr ZuULong CFM_STRIKEOUT = 0x00000008;
constexpr ZuULong CFM_PROTECTED = 0x00000010;
constexpr ZuULong CFM_LINK = 0x00000020;
constexpr ZuULong CFM_BACKCOLOR = 0x04000000;
constexpr ZuULong CFM_FACE = 0x20000000;
constexpr ZuULong CFM_COLOR = 0x40000000;
constexpr ZuULong CFM_SIZE = 0x80000000;
constexpr ZuULong CFM_EFFECTS = CFM_BOLD | CFM_ITALIC | CFM_UNDERLINE | CFM_STRIKEOUT | CFM_PROTECTED | CFM_LINK;
constexpr ZuULong CFE_BOLD = CFM_BOLD;
constexpr ZuULong CFE_ITALIC = CFM_ITALIC;
constexpr ZuULong CFE_UNDERLINE = CFM_UNDERLINE;
constexpr ZuULong CFE_STRIKEOUT = CFM_STRIKEOUT;
constexpr ZuULong CFE_PROTECTED = CFM_PROTECTED;
constexpr ZuULong CFE_LINK = CFM_LINK;
constexpr ZuULong CFE_AUTOBACKCOLOR = CFM_BACKCOLOR;
// The text colour is the control's default (the colour field does not count).
constexpr ZuULong CFE_AUTOCOLOR = CFM_COLOR;

// EM_SETCHARFORMAT targets, EM_STREAMIN formats, text modes and event mask bits.
constexpr WPARAM SCF_SELECTION = 0x0001;
constexpr WPARAM SCF_ALL = 0x0004;
constexpr WPARAM SF_TEXT = 0x0001;
constexpr WPARAM SF_RTF = 0x0002;
constexpr WPARAM TM_PLAINTEXT = 1;
constexpr WPARAM TM_RICHTEXT = 2;
constexpr ZuULong ENM_LINK = 0x04000000;

// Messages of the rich-text control class.
constexpr UINT EM_EXGETSEL = WM_USER + 52;
constexpr UINT EM_EXSETSEL = WM_USER + 55;
constexpr UINT EM_GETCHARFORMAT = WM_USER + 58;
constexpr UINT EM_GETEVENTMASK = WM_USER + 59;
constexpr UINT EM_GETSELTEXT = WM_USER + 62;
constexpr UINT EM_HIDESELECTION = WM_USER + 63;
constexpr UINT EM_SETBKGNDCOLOR = WM_USER + 67;
constexpr UINT EM_SETCHARFORMAT = WM_USER + 68;
constexpr UINT EM_SETEVENTMASK = WM_USER + 69;
constexpr UINT EM_STREAMIN = WM_USER + 73;
constexpr UINT EM_GETTEXTRANGE = WM_USER + 75;
constexpr UINT EM_SETTEXTMODE = WM_USER + 89;
constexpr UINT EM_GETTEXTMODE = WM_USER + 90;
constexpr UINT EM_AUTOURLDETECT = WM_USER + 91;

// A click or other mouse message of the view on a character of a rich-text control: wParam =
// the byte offset of the character, lParam = the mouse message (WM_LBUTTONDOWN...).
constexpr UINT ZU_WM_VIEWCLICK = 2031;

// The notification code of a mouse message on a link.
constexpr int EN_LINK = 1803;

// The format of a run of characters (the fields of the system's CHARFORMAT2 that this control
// keeps). mask tells which fields a change sets; in a run every field counts.
struct ZuCharFormat {
    ZuULong mask = 0;
    ZuULong effects = CFE_AUTOCOLOR | CFE_AUTOBACKCOLOR;
    // Height in twips (1/20 point); 0: the control's default.
    ZuULong height = 0;
    COLORREF color = 0;
    // The face name, cut to 31 bytes at a character boundary.
    char face[32] = {};

    void setFace(const char* name);
    // Sets the fields of change.mask from change.
    void merge(const ZuCharFormat& change);
    // The same look (every field but mask).
    bool sameLook(const ZuCharFormat& other) const;
};

// A run of the text in one format.
struct ZuTextRun {
    ZuULong length = 0;
    ZuCharFormat format;
};

// A range of the text [cpMin, cpMax) (CHARRANGE); cpMax -1 means the end.
struct ZuCharRange {
    long cpMin = 0;
    long cpMax = 0;
};

// EM_GETTEXTRANGE: the range and a buffer large enough for it and a terminating NUL.
struct ZuTextRange {
    ZuCharRange chrg;
    char* text = nullptr;
};

// EM_STREAMIN: the callback is asked for at most size bytes into buffer at a time and tells in
// read how many it gave; a non-zero result or 0 bytes ends the stream. error is the callback's
// non-zero result.
struct ZuEditStream {
    using Callback = long (*)(void* cookie, unsigned char* buffer, long size, long* read);
    void* cookie = nullptr;
    ZuULong error = 0;
    Callback callback = nullptr;
};

// WM_NOTIFY with EN_LINK: a mouse message on a link of the text, and the link's range.
struct ZuLinkNotify {
    NMHDR header;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    unsigned long from = 0;
    unsigned long to = 0;
};

// A link found in the text.
struct ZuTextLink {
    ZuULong from = 0;
    ZuULong to = 0;
};

// The formatted text of a rich-text control. The text itself lives in the window record; every
// change of it is followed here, so the runs always cover it exactly.
class ZuRichText {
public:
    // Empty text, rich text mode, no link detection.
    ZuRichText() = default;

    // The whole text (of length bytes) in the base format.
    void reset(ZuULong length);
    // The text and its runs as a reader made them (in plain text mode: all in the base format).
    void assign(ZuULong length, const std::vector<ZuTextRun>& runs);
    // Follows a change of the text from before to after: the bytes both share at their start and
    // end keep their format; new bytes take the format of the byte before them (of the byte after
    // them at the start of the text).
    void follow(const ZuString& before, const ZuString& after);
    // Applies the fields of change.mask to [from, to) (to beyond the end: the end). In plain text
    // mode a change always applies to the whole text. SCF_ALL's change also becomes the base.
    void applyFormat(ZuULong from, ZuULong to, const ZuCharFormat& change);
    void applyFormatAll(const ZuCharFormat& change);
    // A change for an empty range at offset: the text next inserted right there takes the format
    // of the byte before, changed so (the usual way to append text of another colour). Any other
    // change of the text or its formats forgets it.
    void setInsertionFormat(ZuULong offset, const ZuCharFormat& change);
    // The format of the byte at offset (the base after the end).
    const ZuCharFormat& formatAt(ZuULong offset) const;

    // Text mode (TM_RICHTEXT or TM_PLAINTEXT); plain mode keeps one format for the whole text.
    void setMode(WPARAM mode);
    WPARAM getMode() const { return mode; }
    // Link detection: the links of the text are found again after every change.
    void setLinkDetection(bool on, const ZuString& text);
    bool isLinkDetection() const { return detectLinks; }
    void findLinksIn(const ZuString& text);
    // The link containing the byte at offset, or null.
    const ZuTextLink* linkAt(ZuULong offset) const;

    const std::vector<ZuTextRun>& getRuns() const { return runs; }
    const std::vector<ZuTextLink>& getLinks() const { return links; }
    const ZuCharFormat& getBase() const { return base; }

    ZuULong eventMask = 0;
    bool hideSelection = false;

    // The links of a text: URLs of the network schemes (http, https, ftp, mailto, news, nntp,
    // telnet, gopher, wais, prospero) and names beginning with "www.", each up to the first
    // blank, control character or one of <>"; without trailing punctuation.
    static std::vector<ZuTextLink> findLinks(const char* text, ZuULong length);

private:
    void removeBytes(ZuULong from, ZuULong count);
    void insertBytes(ZuULong at, ZuULong count, const ZuCharFormat& format);
    // Splits the run containing offset so that a run starts there; returns that run's index.
    std::size_t splitAt(ZuULong offset);
    void mergeNeighbours();
    ZuULong totalLength() const;

    std::vector<ZuTextRun> runs;
    std::vector<ZuTextLink> links;
    ZuCharFormat base;
    WPARAM mode = TM_RICHTEXT;
    bool detectLinks = false;
    bool hasInsertion = false;
    ZuULong insertionAt = 0;
    ZuCharFormat insertion;
};
