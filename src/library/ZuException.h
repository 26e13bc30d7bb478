#pragma once
// The library's one exception tree. Every failure is thrown by value as a ZuException or one of
// its subclasses and caught by reference. An exception carries an id (the kind of failure within
// its class), the class name, an owned message and the system error code (errno) taken when it
// was built; toString() formats all of it into one log line.
//
// toString() and getUserMessage() return the exception's own work buffer: each call replaces what
// the previous one returned, and one exception must not be formatted on two threads at once.

#include "ZuString.h"
#include "ZuTypes.h"

class ZuException {
public:
    // name "ZuException", id 0, empty message, error code 0.
    ZuException();
    explicit ZuException(const char* message);
    ZuException(const char* message, int id);
    // Chained exception: name "ZuException", the given id, the cause's error code, and as message
    // the cause's toString() line, CR LF, three spaces, "->", then message.
    ZuException(const ZuException& cause, const char* message, int id);
    // Copies id, name, message and error code; the work buffer starts empty.
    ZuException(const ZuException& other);
    // Copies id, name, message, error code and the work buffer's content.
    ZuException& operator=(const ZuException& other);
    virtual ~ZuException();

    // "<name>: <message> (id=<id>, syserr=<code as 8 upper-case hex digits>h)", cut at 1024
    // characters. Valid until the next toString/getUserMessage on this object.
    virtual const char* toString() const;
    // The system's message text for the error code (at most 1024 characters, copied as plain
    // data), or "" when the system has no text for it. Same lifetime as toString().
    const char* getUserMessage() const;
    const char* getMessage() const { return message; }
    const char* getName() const { return name; }
    int getId() const { return id; }
    // The system error code (errno) recorded at construction; 0 for classes that take none.
    ZuULong getSysErrCode() const { return sysErrCode; }

protected:
    // Sets all four fields. name must be static text.
    void set(const char* name, const char* message, int id, ZuULong sysErrCode);
    // Chained form: name and id from the arguments, the cause's error code, and the message built
    // as for the chained constructor.
    void set(const char* name, const ZuException& cause, const char* message, int id);
    // For subclasses: sysErrCode must be read (errno) before anything else runs.
    ZuException(const char* name, const char* message, int id, ZuULong sysErrCode);

    // The calling thread's errno as a recorded error code.
    static ZuULong lastSystemError();

private:
    int id;
    const char* name;
    ZuString message;
    ZuULong sysErrCode;
    mutable ZuFormattedString text;
};

// Heap exhaustion (ZuMemory throws it with id -2).
class ZuMemoryException : public ZuException {
public:
    explicit ZuMemoryException(const char* message);
    ZuMemoryException(const char* message, int id);
};

class ZuDateException : public ZuException {
public:
    ZuDateException(const char* message, int id);
};

class ZuFontException : public ZuException {
public:
    explicit ZuFontException(const char* message);
};

class ZuSystemException : public ZuException {
public:
    explicit ZuSystemException(const char* message);
    ZuSystemException(const char* message, int id);
};

class ZuFileException : public ZuException {
public:
    ZuFileException(const char* message, int id);
};

class ZuEOFException : public ZuException {
public:
    explicit ZuEOFException(const char* message);
};

class ZuFileNotFoundException : public ZuException {
public:
    explicit ZuFileNotFoundException(const char* message);
};

class ZuThreadException : public ZuException {
public:
    ZuThreadException(const char* message, int id);
};

class ZuPaletteException : public ZuException {
public:
    explicit ZuPaletteException(const char* message);
};

// Records no system error code (always 0).
class ZuBitmapException : public ZuException {
public:
    explicit ZuBitmapException(const char* message);
};

class ZuControlException : public ZuException {
public:
    ZuControlException(const char* message, int id);
};

class ZuDialogException : public ZuException {
public:
    ZuDialogException(const char* message, int id);
};

class ZuImageListException : public ZuException {
public:
    ZuImageListException(const char* message, int id);
};

class ZuMenuException : public ZuException {
public:
    ZuMenuException(const char* message, int id);
};

class ZuSocketException : public ZuException {
public:
    ZuSocketException(const char* message, int id);
};

class ZuUnknownHostException : public ZuException {
public:
    ZuUnknownHostException(const char* message, int id);
};
