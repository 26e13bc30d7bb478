#pragma once
// ZuString: the library's one string type, a heap byte string that is always NUL-terminated and
// knows its length (so it may hold NUL bytes). ZuFormattedString fills a string printf-style;
// ZuNumberString is a formatted number that remembers whether its value was signed or unsigned.
//
// Buffers grow to exactly the size needed (no reserve) and come from ZuMemory. Strings without a
// buffer of their own share one static empty buffer, so empty strings never allocate. Every
// operation that allocates throws ZuMemoryException (id -2) on exhaustion and then leaves the
// string exactly as it was. "Text" operations stop at the first NUL; "counted" ones use the length.
// A string is not safe for concurrent writers.

#include "ZuTypes.h"

#include <cstdarg>

class ZuString {
public:
    // Empty string on the shared empty buffer (length 0, capacity 1); never allocates.
    ZuString();
    // Empty string with capacity n + 1 (n = 0: the shared empty buffer).
    explicit ZuString(ZuULong n);
    // Copy of the NUL-terminated text (null reads as empty); capacity exactly length + 1.
    ZuString(const char* text);
    // Copy of n bytes, NUL bytes included.
    ZuString(const char* bytes, ZuULong n);
    ZuString(const uchar* bytes, ZuULong n);
    // Copy of the other's length bytes; capacity exactly length + 1.
    ZuString(const ZuString& other);
    // Takes over the other's buffer; the other is left empty on the shared buffer.
    ZuString(ZuString&& other) noexcept;
    // Frees the buffer unless it is the shared empty buffer.
    virtual ~ZuString();

    // Replacing and extending. Each returns *this; the buffer grows to exactly the size needed.
    // Sources may point into this string's own buffer.
    ZuString& operator=(const char* text);
    ZuString& assign(const char* text);
    ZuString& assign(const char* bytes, ZuULong n);
    ZuString& assign(const uchar* bytes, ZuULong n);
    // Content = bytes [begin, end) of text; end below begin gives the empty content. The caller
    // keeps both positions within the text.
    ZuString& assign(const char* text, ZuULong begin, ZuULong end);
    ZuString& operator=(const ZuString& other);
    ZuString& operator=(ZuString&& other) noexcept;
    ZuString& assign(const ZuString& other);
    ZuString& append(const char* text);
    ZuString& operator+=(const char* text);
    ZuString& append(const ZuString& other);
    ZuString& operator+=(const ZuString& other);
    ZuString& append(const uchar* bytes, ZuULong n);
    ZuString& append(const char* bytes, ZuULong n);
    // Appends ONE byte: the low 8 bits of ch.
    ZuString& append(int ch);

    // Sets the length to pos, clamped to capacity - 1, and writes the NUL there. May lengthen the
    // string up to capacity - 1: that is how a caller that wrote into getBuf() sets the length.
    ZuString& truncate(ZuULong pos);
    // n = 0: back to the shared empty buffer. Otherwise the capacity becomes exactly n + 1 and
    // buffer[n] is NUL; the content is kept, cut to n bytes when longer.
    ZuString& resize(ZuULong n);
    // resize(0).
    ZuString& clear();
    // Sets every content byte (the whole length) to ch.
    ZuString& fill(uchar ch);
    // Replaces every byte from by to within the length.
    ZuString& replace(char from, char to);
    // Removes from both ends every space, TAB, CR and extra byte (an LF only when it is extra).
    ZuString& trim(char extra = 0);
    // Case mapping in place by the C library's current locale, up to the first NUL.
    ZuString& toLowerCase();
    ZuString& toUpperCase();

    // Reading; none of these changes the string.
    ZuULong length() const { return len; }
    // The capacity, the NUL included.
    ZuULong getBufLength() const { return capacity; }
    // The buffer (always NUL-terminated); valid until the next changing operation.
    uchar* getBuf() { return buffer; }
    const uchar* getBuf() const { return buffer; }
    operator const char*() const { return reinterpret_cast<const char*>(buffer); }
    // The byte at pos as a signed value (-128..127); -1 when pos is not below the length.
    int charAt(ZuULong pos) const;
    int operator[](ZuULong pos) const { return charAt(pos); }
    // Text comparison of unsigned bytes up to the first NUL: -1, 0 or 1.
    int compare(const char* text) const;
    int compare(const ZuString& other) const;
    // Text equality (up to the first NUL).
    bool equals(const char* text) const;
    // Counted equality: equal lengths and equal bytes, NULs included.
    bool equals(const ZuString& other) const;
    // Position of the first occurrence of s in the text content; -1 when absent; "" gives 0.
    int indexOf(const char* s) const;
    // Position of the last occurrence of ch among the length bytes; -1 when absent.
    int lastIndexOf(char ch) const;
    // True when the text content begins with prefix ("" gives true).
    bool startsWith(const char* prefix) const;
    // True when the first byte, read as a signed 8-bit value, equals ch (an empty string's first
    // byte is its NUL).
    bool startsWith(int ch) const;
    // out = bytes [begin, end); out becomes empty (its buffer kept) when begin is not below the
    // length, end exceeds the length or end is below begin. Returns out. out may be *this.
    ZuString& substring(ZuULong begin, ZuULong end, ZuString& out) const;
    // out = bytes from begin to the end; empty when begin is not below the length.
    ZuString& substring(ZuULong begin, ZuString& out) const;
    // Cuts at the FIRST occurrence of sep: left = bytes before, right = bytes after, both trimmed
    // (spaces, TABs, CRs) when trim is true; returns true. Absent: false, left and right untouched.
    bool split(const char* sep, ZuString& left, ZuString& right, bool trim) const;

protected:
    // The primitives behind the members, working on a bare (buffer, capacity, length) triple.
    // assign/append return the possibly new buffer and update capacity and length; on a throw
    // nothing has changed. The source may point into the buffer.
    void initialize(ZuULong n);
    static uchar* assign(uchar* buffer, ZuULong& capacity, ZuULong& length, const uchar* source,
                         ZuULong n);
    static uchar* append(uchar* buffer, ZuULong& capacity, ZuULong& length, const uchar* source,
                         ZuULong n);
    // Trims in place (see trim(char)); returns the new length. The capacity is unchanged.
    static ZuULong trim(uchar* buffer, ZuULong length, char extra);
    static int indexOf(const uchar* buffer, const char* s);
    static int lastIndexOf(const uchar* buffer, ZuULong length, char ch);
    static void replace(uchar* buffer, ZuULong length, char from, char to);
    static bool startsWith(const uchar* buffer, const char* prefix);

    // The shared empty buffer: one static NUL byte, never freed or reallocated.
    static uchar* sharedEmpty();
    bool onSharedEmpty() const { return buffer == sharedEmpty(); }

    uchar* buffer;      // content + NUL; never null
    ZuULong len;        // content bytes before the terminating NUL
    ZuULong capacity;   // buffer size, NUL included
};

// Counted equality (equals(const ZuString&)).
bool operator==(const ZuString& a, const ZuString& b);
// Text equality.
bool operator==(const ZuString& a, const char* b);
bool operator==(const char* a, const ZuString& b);
// New strings holding the concatenation, capacity exactly length + 1.
ZuString operator+(const ZuString& a, const ZuString& b);
ZuString operator+(const ZuString& a, const char* b);
ZuString operator+(const char* a, const ZuString& b);

// A string filled printf-style. Formatting never grows the buffer beyond its capacity (a fresh or
// one-byte buffer first becomes 1025 bytes), so output is cut at capacity - 1 characters.
// Format arguments may point into this string's own buffer.
class ZuFormattedString : public ZuString {
public:
    // Empty on the shared empty buffer.
    ZuFormattedString();
    // Empty with capacity n + 1.
    explicit ZuFormattedString(ZuULong n);
    // Formats into a fresh 1025-byte buffer: at most 1024 characters.
    ZuFormattedString(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    ZuFormattedString(const ZuFormattedString& other);
    ZuFormattedString& operator=(const ZuFormattedString& other);
    using ZuString::operator=;
    ~ZuFormattedString() override;

    // Re-formats in place (printf rules), at most capacity - 1 characters (a capacity below 2 is
    // first made 1025); returns *this.
    ZuString& format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // format() with a va_list.
    ZuString& formatV(const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
};

// A formatted number (at most 128 characters) that remembers which kind of number it shows.
class ZuNumberString : public ZuFormattedString {
public:
    enum NumberType : int { TYPE_INT = 1, TYPE_ULONG = 3 };

    // Formats value with fmt (a printf format taking that one value) into a 129-byte buffer.
    ZuNumberString(int value, const char* fmt = "%d");
    ZuNumberString(ZuULong value, const char* fmt = "%u");
    ZuNumberString(const ZuNumberString& other);
    ZuNumberString& operator=(const ZuNumberString& other);
    ~ZuNumberString() override;

    NumberType getNumberType() const { return numberType; }

private:
    NumberType numberType;
};
