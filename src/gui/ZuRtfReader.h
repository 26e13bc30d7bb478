#pragma once
// ZuRtfReader: reads a Rich Text Format document into text (UTF-8) and runs of character formats,
// for the rich-text control's EM_STREAMIN. It understands the common control words: paragraphs
// and lines, tabs, bold, italic, underline, strike-out, font size, the font and colour tables,
// \plain, Unicode escapes (\u with \uc fallbacks), hexadecimal characters of the document's
// code page (\ansicpg, Windows-1252 by default) and a few typographic symbols; other control
// words are skipped, as are destinations whose text is not shown (the style sheet, document
// information, pictures, objects, field instructions, headers and footers, and every group
// marked \*). Binary data (\bin) is skipped by its length.
//
// Input that does not begin with "{\rtf" is plain text (UTF-8, or Windows-1252 when it is not
// valid UTF-8). Line ends become "\n". Broken input never fails: what can be read is kept.
// Groups nested deeper than MAX_DEPTH end the reading there. Not thread-affine; each read is
// independent.

#include "ZuRichText.h"

#include <cstddef>
#include <vector>

class ZuRtfReader {
public:
    // The deepest group nesting read; deeper input ends the document.
    static constexpr int MAX_DEPTH = 256;

    // Reads size bytes of data. Text without its own format is in base (the format's mask is
    // not used). text and runs are replaced; the runs cover text exactly.
    static void read(const char* data, std::size_t size, const ZuCharFormat& base, ZuString& text,
                     std::vector<ZuTextRun>& runs);
    // True when the data begins with "{\rtf".
    static bool isRtf(const char* data, std::size_t size);
    // Plain text: UTF-8 as it is (Windows-1252 when it is not valid UTF-8), CR LF and CR become
    // LF, NUL bytes are dropped.
    static void readPlain(const char* data, std::size_t size, ZuString& text);

    ZuRtfReader() = delete;
};
