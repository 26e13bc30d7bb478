/*
 * Builds exceptions and turns them into text. The subclass constructors all end in the protected
 * four-argument constructor, passing their class name as a literal and usually the current errno.
 * toString and getUserMessage both write into the mutable buffer text, which is why they can be
 * const and why each overwrites the other's result. Chaining formats the cause first and stores
 * that line as part of the new message.
 */
#include "ZuException.h"

#include <cerrno>
#include <cstring>

ZuException::ZuException() : ZuException("ZuException", "", 0, 0) {}

ZuException::ZuException(const char* message) : ZuException("ZuException", message, 0, 0) {}

ZuException::ZuException(const char* message, int id)
    : ZuException("ZuException", message, id, 0)
{
}

// The fields get plain values first because set does the real work; the error code then comes from
// the cause, not from the current errno.
ZuException::ZuException(const ZuException& cause, const char* message, int id)
    : id(0), name("ZuException"), sysErrCode(0)
{
    set("ZuException", cause, message, id);
}

ZuException::ZuException(const char* name, const char* message, int id, ZuULong sysErrCode)
    : id(id), name(name), message(message), sysErrCode(sysErrCode)
{
}

// text is left out on purpose: a pointer obtained from the other object's toString refers to that
// object's buffer, and the copy formats afresh.
ZuException::ZuException(const ZuException& other)
    : id(other.id), name(other.name), message(other.message), sysErrCode(other.sysErrCode)
{
}

ZuException& ZuException::operator=(const ZuException& other)
{
    if (this != &other) {
        // Copy the strings first: if one throws, nothing of this exception has changed yet
        // except possibly the message, which ZuString itself leaves intact on failure.
        ZuString newMessage(other.message);
        text.assign(other.text);
        message = static_cast<ZuString&&>(newMessage);
        id = other.id;
        name = other.name;
        sysErrCode = other.sysErrCode;
    }
    return *this;
}

ZuException::~ZuException() = default;

const char* ZuException::toString() const
{
    // The work buffer may have been fitted to a shorter text (getUserMessage, assignment);
    // the line always gets the full 1024 characters.
    if (text.getBufLength() < 1025)
        text.resize(1024);
    // A message "Cannot read file." with id -4 and code 5 in a ZuFileException gives
    // "ZuFileException: Cannot read file. (id=-4, syserr=00000005h)".
    text.format("%s: %s (id=%i, syserr=%.8Xh)", name, static_cast<const char*>(message), id,
                static_cast<unsigned>(sysErrCode));
    return text;
}

const char* ZuException::getUserMessage() const
{
    // strerrordesc_np gives the C library's own table entry and null for codes it does not know;
    // the text is copied as data, never used as a format.
    const char* description = strerrordesc_np(static_cast<int>(sysErrCode));
    if (description == nullptr) {
        text.truncate(0);
        return text;
    }
    std::size_t n = std::strlen(description);
    if (n > 1024)
        n = 1024;
    text.assign(description, static_cast<ZuULong>(n));
    return text;
}

// The message is assigned first, so if storing it throws, name, id and code still hold their
// earlier values.
void ZuException::set(const char* name, const char* message, int id, ZuULong sysErrCode)
{
    this->message = message;
    this->name = name;
    this->id = id;
    this->sysErrCode = sysErrCode;
}

void ZuException::set(const char* name, const ZuException& cause, const char* message, int id)
{
    // toString is virtual, so a subclass's own format is used. Its result is copied into a local
    // string at once, because it lives in the cause's work buffer. A cause that is itself chained
    // brings its earlier lines along, within the length limit of toString.
    ZuString chained(cause.toString());
    chained.append("\r\n   ->");
    chained.append(message);
    this->message = static_cast<ZuString&&>(chained);
    this->name = name;
    this->id = id;
    this->sysErrCode = cause.sysErrCode;
}

ZuULong ZuException::lastSystemError()
{
    return static_cast<ZuULong>(errno);
}

// lastSystemError() is evaluated as a constructor argument, so errno is read before the base class
// stores the message, which could change it. The subclasses below that record a code rely on the
// same order. Constructors without an id parameter use -1.
ZuMemoryException::ZuMemoryException(const char* message)
    : ZuException("ZuMemoryException", message, -1, lastSystemError()) {}
ZuMemoryException::ZuMemoryException(const char* message, int id)
    : ZuException("ZuMemoryException", message, id, lastSystemError()) {}

ZuDateException::ZuDateException(const char* message, int id)
    : ZuException("ZuDateException", message, id, lastSystemError()) {}

ZuFontException::ZuFontException(const char* message)
    : ZuException("ZuFontException", message, -1, lastSystemError()) {}

ZuSystemException::ZuSystemException(const char* message)
    : ZuException("ZuSystemException", message, -1, lastSystemError()) {}
ZuSystemException::ZuSystemException(const char* message, int id)
    : ZuException("ZuSystemException", message, id, lastSystemError()) {}

// The end-of-file and file-not-found exceptions derive directly from ZuException, so a handler for
// ZuFileException does not catch them.
ZuFileException::ZuFileException(const char* message, int id)
    : ZuException("ZuFileException", message, id, lastSystemError()) {}

ZuEOFException::ZuEOFException(const char* message)
    : ZuException("ZuEOFException", message, -1, lastSystemError()) {}

ZuFileNotFoundException::ZuFileNotFoundException(const char* message)
    : ZuException("ZuFileNotFoundException", message, -1, lastSystemError()) {}

ZuThreadException::ZuThreadException(const char* message, int id)
    : ZuException("ZuThreadException", message, id, lastSystemError()) {}

ZuPaletteException::ZuPaletteException(const char* message)
    : ZuException("ZuPaletteException", message, -1, lastSystemError()) {}

// The literal 0 keeps an errno left by some unrelated earlier call out of the formatted line.
ZuBitmapException::ZuBitmapException(const char* message)
    : ZuException("ZuBitmapException", message, -1, 0) {}

ZuControlException::ZuControlException(const char* message, int id)
    : ZuException("ZuControlException", message, id, lastSystemError()) {}

ZuDialogException::ZuDialogException(const char* message, int id)
    : ZuException("ZuDialogException", message, id, lastSystemError()) {}

ZuImageListException::ZuImageListException(const char* message, int id)
    : ZuException("ZuImageListException", message, id, lastSystemError()) {}

ZuMenuException::ZuMenuException(const char* message, int id)
    : ZuException("ZuMenuException", message, id, lastSystemError()) {}

ZuSocketException::ZuSocketException(const char* message, int id)
    : ZuException("ZuSocketException", message, id, lastSystemError()) {}

// Not a kind of ZuSocketException: code that handles both must name both or catch ZuException.
ZuUnknownHostException::ZuUnknownHostException(const char* message, int id)
    : ZuException("ZuUnknownHostException", message, id, lastSystemError()) {}
