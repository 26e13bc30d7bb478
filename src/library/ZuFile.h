#pragma once
// ZuFile: a file object over a file descriptor. It opens files by UTF-8 path, reads bytes and
// lines, writes bytes and lines, moves the position and reports size and times; it can also wrap
// a descriptor it did not open (a pipe end of a child process) and read lines from that stream.
//
// Copies share one reference-counted descriptor: closing a copy releases only its share, and the
// descriptor is closed when the last copy lets go (never when it is not closable). A ZuFile
// belongs to one thread at a time. Sizes and positions are 64-bit. Every failure throws a
// ZuFileException (ids: -2 open, -3 write, -4 read, -5 position, size and flush), a
// ZuFileNotFoundException for a missing file, or a ZuEOFException at the end of the data; each
// records errno.

#include "ZuString.h"
#include "ZuTypes.h"

#include <cstdint>
#include <cstdio>
#include <memory>

class ZuFileInfo;

class ZuFile {
public:
    // Mode bits of open(path, mode). 0 opens an existing file or folder without read or write
    // access, only to ask its size and times.
    static constexpr ZuULong MODE_READ = 1;
    static constexpr ZuULong MODE_WRITE = 2;
    static constexpr ZuULong MODE_CREATE = 4;   // create, replacing an existing file
    static constexpr ZuULong MODE_APPEND = 8;   // open or create, positioned at the end

    // Origins of setPos.
    static constexpr int POS_BEGIN = 0;
    static constexpr int POS_CURRENT = 1;
    static constexpr int POS_END = 2;

    // A closed file.
    ZuFile();
    // open(path, MODE_READ).
    explicit ZuFile(const char* path);
    // Wraps an open descriptor; see open(handle, ...). All counters start at 0.
    ZuFile(int handle, bool seekable, bool closable);
    // Copies every field: the copies share the descriptor (and its stream).
    ZuFile(const ZuFile& other) = default;
    ZuFile& operator=(const ZuFile& other) = default;
    // close(), then releases this copy's share of the descriptor.
    ~ZuFile();

    // Opens the UTF-8 path with the MODE_ bits (close() first when a file is held). Throws
    // ZuFileNotFoundException "File not found: <path>" (id -1) when the file is missing but its
    // folder exists; ZuFileException "Cannot open file: <path>" (id -2) for any other failure: a
    // missing folder, a path that is not strict UTF-8 or too long for Linux, a folder opened for
    // reading or writing, no permission, and (for MODE_READ alone) anything but a regular file,
    // such as a FIFO, whose open never waits for a writer. The file stays closed on failure.
    void open(const char* path, ZuULong mode);
    // Wraps descriptor handle (-1 leaves the file closed). seekable false marks a stream whose
    // system position is not used; when its size cannot be asked either (a pipe) positioning
    // becomes a no-op. closable false: close() and the destructor never close the descriptor.
    // The read counters and read-ahead are kept.
    void open(int handle, bool seekable, bool closable);
    // open(path, MODE_READ|MODE_WRITE|MODE_CREATE) and with append MODE_APPEND as well.
    void create(const char* path, bool append);
    // Closable files only: releases this copy's share of the descriptor (the last share closes it,
    // and its stream) and returns every field to its initial value. A non-closable file is left
    // untouched.
    void close();
    // Whether close() and the destructor may close the descriptor; applies to the shared
    // descriptor, so to every copy.
    void setClosable(bool closable);

    bool isOpen() const { return descriptor != nullptr; }
    // The descriptor; -1 when closed. It stays owned by this object.
    int getFileHandle() const;
    explicit operator int() const { return getFileHandle(); }
    // The path given to open, unchanged ("" for a wrapped descriptor). Valid until the next open
    // or close.
    const char* getFilename() const { return path; }
    // out = the path; returns true.
    bool getRealFilename(ZuString& out) const;
    // A C stream over (a duplicate of) the descriptor, made once ("rb+" for a read-write file,
    // else the file's own access); owned by the file, closed with the last share. Null when
    // closed or when no stream can be made.
    FILE* getFileStream();
    explicit operator FILE*() { return getFileStream(); }

    // Delivers n bytes into buffer: first those waiting in the read-ahead, then from the system,
    // reading again after short reads. Returns n. When the data ends first (a read of 0 bytes),
    // the end-of-file flag is set, getEOFBytes() tells how many bytes were delivered and
    // ZuEOFException "End of file reached." is thrown. A broken pipe counts as the end of data;
    // any other failure throws "Cannot read file." (-4).
    ZuULong read(void* buffer, ZuULong n);
    // One byte (0..255) through read().
    int readByte();
    // The next line without its LF (and with stripCR without one final CR) into line. Lines have
    // no length limit. Returns false, with line empty, when no data was left. On a seekable file
    // the system position then stands just after the line; on a stream the bytes after the line
    // stay in the read-ahead for the next readln or read. A short read on a stream is no end of
    // data: only a read of 0 bytes ends it. Throws as read() for system failures.
    bool readln(ZuString& line, bool stripCR);
    // Bytes delivered by the read that hit the end of data (0 after readln).
    ZuULong getEOFBytes() const { return eofBytes; }
    // Writes all n bytes (or the text's length) straight to the system and returns that number;
    // a failure throws "Cannot write file." (-3).
    ZuULong write(const void* data, ZuULong n);
    ZuULong write(const char* text);
    // Writes text, then CR LF; returns the total.
    ZuULong writeln(const char* text);
    // Flushes the stream (when made) and the system's buffers to disk; a descriptor that cannot
    // be synced (a pipe) counts as flushed. Failure: "Cannot flush file." (-5).
    void flush();

    // Sets the origin of setPos: POS_BEGIN (the default), POS_CURRENT or POS_END.
    void setPosMode(int mode) { positionMode = mode; }
    // Moves the system position to pos from the origin; skip moves relative to the current
    // position, reset back to the mark. Each clears the end-of-file flag and drops the read-ahead.
    // Nothing happens on a stream without size. Failure: "Cannot set file pointer." (-5).
    void setPos(std::int64_t pos);
    void skip(std::int64_t distance);
    void reset();
    // Seekable: the system position (failure "Cannot get file pointer.", -5). Stream: the number
    // of the next byte a caller will get.
    std::uint64_t getPos() const;
    // Remembers getPos() for reset().
    void mark() { markedPos = getPos(); }
    // The size in bytes. Failure: "Cannot get file size." (-5).
    std::uint64_t getSize() const;
    // Stream without size: true when closed or the data has ended. Otherwise true when the
    // position equals the size (failures as getSize).
    bool isEOF() const;
    // info = the path, attributes NORMAL, the size and the three times of the open file.
    // Failure: "Cannot get file size." (-5).
    void getFileInfo(ZuFileInfo& info) const;

private:
    struct Descriptor;

    // Bytes per read-ahead refill of readln.
    static constexpr ZuULong READ_AHEAD_SIZE = 1024;

    void release();
    void resetFields();
    ZuULong waitingBytes() const { return readAheadLength - readAheadPos; }
    ZuULong takeWaiting(unsigned char* out, ZuULong n);
    ZuULong systemRead(unsigned char* out, ZuULong n);
    ZuULong fillReadAhead();
    void moveTo(std::int64_t offset, int whence);

    std::shared_ptr<Descriptor> descriptor;   // null when closed
    ZuString path;
    int positionMode;
    bool eof;
    std::uint64_t markedPos;
    ZuULong eofBytes;
    bool seekable;
    bool noSize;
    std::uint64_t bytesRead;
    bool closable;
    ZuULong readAheadLength;
    ZuULong readAheadPos;
    unsigned char readAhead[READ_AHEAD_SIZE];
};
