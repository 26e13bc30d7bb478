#pragma once
// Free helpers of the HTTP engine and its neighbours: percent-decoding and -encoding of URIs,
// the segment-prefix test of virtual-directory paths, the clean-up and checks of decoded request
// paths, HTML and access-log escaping, UTF-8 to Latin-1 conversion, HTTP dates and three
// file-system questions asked with UTF-8 paths.
//
// All functions are thread-safe (they touch only their arguments and the file system).

#include "ZuString.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The text without blanks, TABs and CRs at both ends (header values, range specifiers).
std::string trimmedBlanks(const std::string& text);

// Percent-decodes source into out (out may be the source's own string): "%" and two hexadecimal
// digits give one byte, every other byte is copied (no "+" to blank). An escape cut off by the end
// of the text is dropped and ends decoding. Returns true when at least one escape was decoded.
// Throws HTTPHeaderException "Wrong URI encoding" (400) for a non-hexadecimal digit.
bool decodeURI(const char* source, ZuString& out);

// Percent-encodes source into out for WebDAV hrefs: "-", "/", ".", "_", "~", digits and ASCII
// letters are kept, every other byte becomes "%" and two upper-case hexadecimal digits.
void encodeURI(const char* source, ZuString& out);
// The same encoding of source appended to out.
void appendEncodedURI(std::string_view source, std::string& out);

// A control byte other than TAB (below 0x20, or DEL).
bool isControlByte(unsigned char c);

// The value 0-15 of the character 0-9, A-F or a-f; -1 for any other.
int hexValue(char c);

// Turns the character 0-9, A-F or a-f into its value 0-15 in place; false (c unchanged) otherwise.
bool hexDigitValue(char& c);

// Segment-prefix match of a virtual-directory prefix: "/cvadmin/" matches "/cvadmin",
// "/cvadmin/" and "/cvadmin/x" but not "/cvadminx"; "/cvadmin" does not match "/cvadmin/x".
// Byte-wise and case-sensitive: callers lower-case both sides.
bool comparePaths(const char* path, const char* prefix);

// Access-log escaping of source into out: a backslash and a double quote are escaped with a
// backslash, a byte below blank or above "z" becomes "\xhh". At most max source characters are
// taken (max <= 0: no limit); a longer source ends in "...[<length> bytes]" when markTruncation is
// set. A field holding a byte below "-", between "9" and "A" or between "Z" and "a", or one that
// was marked as truncated, is put in double quotes when quote is set.
void escapeLogField(const char* source, ZuString& out, int max, bool markTruncation, bool quote);

// Converts UTF-8 text to Latin-1 into out. Characters above U+00FF become "?" and make the result
// false; true when every character fitted.
bool utf8ToLatin1(const char* source, ZuString& out);

// Writes text into out with "&", "<", ">" and '"' replaced by their HTML character references.
void escapeHTML(const char* text, ZuString& out);
// The same escaping of text appended to out.
void appendEscapedHTML(std::string_view text, std::string& out);

// True when the n bytes are strict UTF-8 (no overlong forms) without any byte below 0x20 and
// without 0x7F: what a decoded request path may hold.
bool isCleanPathText(const char* bytes, std::uint32_t n);

// What a ".." does that finds no segment before it to remove.
enum class AboveTop {
    STAY,    // nothing: the top is as high as the path can climb
    REFUSE   // the walk fails
};
// Walks the segments of path, separated by "/" or "\", onto segments: empty and "." segments
// are dropped and ".." removes the last segment (RFC 3986 section 5.2.4). The views point into
// path. Returns false, with segments as far as the walk came, when a ".." found no segment and
// aboveTop is REFUSE. endsAsFolder (when given) tells whether the path ends in a separator, "."
// or "..", so that it names a folder.
bool walkPathSegments(std::string_view path, std::vector<std::string_view>& segments,
                      AboveTop aboveTop, bool* endsAsFolder = nullptr);

// Cleans a decoded absolute request path in place: "\" counts as "/", runs of "/" become one, "."
// segments are dropped and ".." removes the segment before it (RFC 3986 section 5.2.4). A path
// that ends in a separator, "." or ".." keeps a final "/". Throws HTTPHeaderException
// "Path points outside home directory." (400) when a ".." would climb above the root.
void normalizePath(ZuString& path);

// Characters of an HTTP date (RFC 9110 section 5.6.7), "Sun, 06 Nov 1994 08:49:37 GMT".
constexpr std::size_t HTTP_DATE_LENGTH = 29;
// The HTTP date of the Unix time into out: exactly HTTP_DATE_LENGTH characters and a NUL. The
// date has four year digits, so a time before the year 0 or after 9999 gives the first or the
// last second those can show.
void formatHTTPDate(std::int64_t unixSeconds, char (&out)[HTTP_DATE_LENGTH + 1]);
// The HTTP date of the Unix time, into out.
void formatHTTPDate(std::int64_t unixSeconds, ZuString& out);
// The HTTP date of now, made once a second per thread; valid until the thread's next call.
const char* currentHTTPDate();

// The process's current directory in UTF-8 into out (empty when it cannot be read).
void getCurrentDirectoryUTF8(ZuString& out);

// True when the UTF-8 path is relative (does not start with "/"). Throws ZuException
// "Invalid UTF8 characters in path or path too long" (id -1) for invalid UTF-8 or a path of
// 4096 bytes or more.
bool isRelativePath(const char* path);

// mode 1: a folder exists at path; mode 0: something that is not a folder exists there; any other
// mode: anything exists there. Symbolic links are followed. A path that is not usable UTF-8 gives
// false.
bool existsPath(const char* path, int mode);
