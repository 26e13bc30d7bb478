#pragma once
// ZuSocketIO: the stream interface through which the servers talk to one connection without
// knowing whether it is plain TCP (ZuSocket) or TLS.
//
// Failures are ZuSocketException; the ids below are the library's socket failure kinds.

#include "ZuString.h"
#include "ZuTypes.h"

class ZuSocketIO {
public:
    // ZuSocketException ids.
    enum ErrorId : int {
        ERR_STARTUP = -1,        // socket start-up
        ERR_CONNECT = -2,        // "Cannot connect to %s:%u", "Cannot bind to %s:%u"
        ERR_CREATE = -3,         // "Cannot create socket.", "Cannot write into socket."
        ERR_READ_TIMEOUT = -5,   // "Read timeout": the receive time-out expired; still usable
        ERR_CLOSED = -6,         // "Connection was closed.": orderly close or a failed receive
        ERR_LISTEN = -8,         // "Cannot listen socket."
        ERR_ACCEPT = -9,         // "Cannot accept socket."
        ERR_LINE_TOO_LONG = -10  // "Line too long (more than %u bytes).": readln's limit
    };

    // readln's limit when the caller gives none.
    static constexpr ZuULong DEFAULT_MAX_LINE_LENGTH = 65536;

    // Writes the NUL-terminated text (null writes nothing). 0 on success.
    virtual int write(const char* text) = 0;
    // Writes the string's length bytes. 0 on success.
    virtual int write(const ZuString& text) = 0;
    // Writes all length bytes or throws. 0 on success.
    virtual int write(const void* data, ZuULong length) = 0;
    // Writes the text and a line end; the sum of both writes.
    virtual int writeln(const char* text) = 0;
    virtual int writeln(const ZuString& text) = 0;
    // Reads at most length bytes (with peek they stay to be read again); the count read.
    virtual int read(void* buffer, ZuULong length, bool peek) = 0;
    // Reads one line (without its CR LF or LF) into line; true for a complete line, false when
    // the peer closed the connection first. A line longer than maxLength throws ERR_LINE_TOO_LONG.
    // Overrides repeat the default argument.
    virtual bool readln(ZuString& line, ZuULong maxLength = DEFAULT_MAX_LINE_LENGTH) = 0;
    // Closes the connection.
    virtual void close() = 0;
    virtual bool isConnected() const = 0;

protected:
    // Implementations are destroyed through their own types; they add the virtual destructor.
    ~ZuSocketIO() = default;
};
