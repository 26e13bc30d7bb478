/*
 * Wraps a system file descriptor with reading, line reading, writing and positioning. Opening
 * creates a shared Descriptor, which closes the file when its last holder lets go, provided it is
 * owned. readln fetches blocks into a read-ahead buffer; read empties that buffer before asking
 * the system, and a successful moveTo discards it. The eof flag stops further system reads until
 * it is cleared. Failures are thrown with errno set just before, because the exception
 * constructors read it.
 */
#include "ZuFile.h"

#include "OsFile.h"
#include "OsText.h"
#include "ZuException.h"
#include "ZuFileInfo.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The descriptor shared by all copies of a file, with the C stream made over a duplicate of it.
struct ZuFile::Descriptor {
    int fd;
    // Decides whether the destructor closes fd. Since the flag sits in the shared object, changing
    // it through one copy applies to all of them.
    bool owned;
    FILE* stream = nullptr;

    Descriptor(int fd, bool owned) : fd(fd), owned(owned) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        // fclose flushes the stream and closes only the duplicate under it, so this is right even
        // when fd belongs to someone else.
        if (stream != nullptr)
            std::fclose(stream);
        if (owned && fd >= 0)
            ::close(fd);
    }
};

namespace {

// Throws with errno = code, so that the exception records the failing call's error and not one
// left by building the message.
[[noreturn]] void throwFileError(const char* message, int id, int code)
{
    errno = code;
    throw ZuFileException(message, id);
}

[[noreturn]] void throwOpenError(const char* path, int code)
{
    ZuString message("Cannot open file: ");
    message += path;
    throwFileError(message, -2, code);
}

[[noreturn]] void throwNotFound(const char* path, int code)
{
    ZuString message("File not found: ");
    message += path;
    errno = code;
    throw ZuFileNotFoundException(message);
}

int openFlags(ZuULong mode)
{
    // An O_PATH descriptor serves only for queries such as status; reads and writes on it fail,
    // and folders can be opened too.
    if (mode == 0)
        return O_PATH | O_CLOEXEC;
    int flags = O_CLOEXEC | O_NOCTTY;
    bool readAccess = (mode & ZuFile::MODE_READ) != 0;
    bool writeAccess = (mode & ZuFile::MODE_WRITE) != 0;
    if (readAccess && writeAccess)
        flags |= O_RDWR;
    else if (writeAccess)
        flags |= O_WRONLY;
    else
        flags |= O_RDONLY;
    // Append wins over create: create(path, true) sets both bits and must keep the existing
    // content, so O_TRUNC is added only without append.
    if (mode & ZuFile::MODE_APPEND)
        flags |= O_CREAT;
    else if (mode & ZuFile::MODE_CREATE)
        flags |= O_CREAT | O_TRUNC;
    return flags;
}

}  // namespace

ZuFile::ZuFile()
{
    resetFields();
}

ZuFile::ZuFile(const char* path)
{
    resetFields();
    open(path, MODE_READ);
}

ZuFile::ZuFile(int handle, bool seekable, bool closable)
{
    resetFields();
    open(handle, seekable, closable);
}

ZuFile::~ZuFile()
{
    // For a non-closable file close does nothing; the descriptor member is then released by its
    // own destructor, which leaves fd open because owned is false.
    close();
}

void ZuFile::resetFields()
{
    // Closes the file only if this was the last holder and the descriptor is owned.
    descriptor.reset();
    path.clear();
    positionMode = POS_BEGIN;
    eof = false;
    markedPos = 0;
    eofBytes = 0;
    seekable = true;
    noSize = false;
    bytesRead = 0;
    closable = true;
    readAheadLength = 0;
    readAheadPos = 0;
}

void ZuFile::release()
{
    resetFields();
}

void ZuFile::close()
{
    if (closable)
        release();
}

void ZuFile::open(const char* path, ZuULong mode)
{
    // A non-closable descriptor is only forgotten here, never closed.
    release();
    const char* shown = path != nullptr ? path : "";
    if (!os::isUsablePath(path) || *path == '\0')
        throwOpenError(shown, path != nullptr && std::strlen(path) >= PATH_MAX ? ENAMETOOLONG
                                                                              : EINVAL);
    // A file opened only for reading is a file to read to its end (settings, user files): a FIFO,
    // device or socket is refused, and the open itself must not wait for a FIFO's writer.
    bool readOnly = (mode & MODE_READ) != 0 && (mode & MODE_WRITE) == 0;
    int fd;
    do {
        fd = ::open(path, openFlags(mode) | (readOnly ? O_NONBLOCK : 0), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // errno is saved before parentFolderExists can change it. A missing file in an existing
        // folder is reported as not found, while a missing folder on the way gives the general
        // open error.
        int code = errno;
        if (code == ENOENT && os::parentFolderExists(path))
            throwNotFound(path, code);
        throwOpenError(path, code);
    }
    // From here held owns fd, so every throw below closes it again, and the object itself stays
    // without a descriptor.
    auto held = std::make_shared<Descriptor>(fd, true);
    if (mode != 0) {
        // Folders open only for asking their status (mode 0), as files are meant to be read.
        struct stat st;
        if (fstat(fd, &st) != 0)
            throwOpenError(path, errno);
        if (S_ISDIR(st.st_mode))
            throwOpenError(path, EISDIR);
        if (readOnly && !S_ISREG(st.st_mode)) {
            ZuString message("Cannot open file: ");
            message += path;
            message += " (not a regular file)";
            throwFileError(message, -2, EINVAL);
        }
        // Non-blocking mode was wanted only for the open call; the reads that follow use the
        // normal mode.
        if (readOnly)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    // The position is moved to the end once. O_APPEND is not set, so a later setPos also changes
    // where writes go.
    if ((mode & MODE_APPEND) && lseek(fd, 0, SEEK_END) < 0)
        throwFileError("Cannot set file pointer.", -5, errno);
    descriptor = std::move(held);
    this->path = path;
}

void ZuFile::open(int handle, bool seekable, bool closable)
{
    // Opening the handle already held keeps its Descriptor, since a reset could close the very
    // handle being passed in and would drop its C stream. A different handle releases the old one
    // first.
    if (descriptor == nullptr || descriptor->fd != handle) {
        descriptor.reset();
        if (handle >= 0)
            descriptor = std::make_shared<Descriptor>(handle, closable);
    }
    if (descriptor != nullptr)
        descriptor->owned = closable;
    this->seekable = seekable;
    this->closable = closable;
    noSize = false;
    // Only a non-seekable file is examined: a pipe or terminal gets noSize, a regular file or
    // block device does not. noSize makes positioning a no-op and lets isEOF rely on the eof flag.
    if (!seekable) {
        struct stat st;
        noSize = handle < 0 || fstat(handle, &st) != 0
                 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode));
    }
}

void ZuFile::create(const char* path, bool append)
{
    open(path, append ? MODE_READ | MODE_WRITE | MODE_CREATE | MODE_APPEND
                      : MODE_READ | MODE_WRITE | MODE_CREATE);
}

void ZuFile::setClosable(bool closable)
{
    // closable belongs to this object alone, whereas owned below is shared with its copies.
    this->closable = closable;
    if (descriptor != nullptr)
        descriptor->owned = closable;
}

int ZuFile::getFileHandle() const
{
    // System calls given -1 fail with EBADF, so using a closed file ends in an exception from the
    // calling method.
    return descriptor != nullptr ? descriptor->fd : -1;
}

bool ZuFile::getRealFilename(ZuString& out) const
{
    out = path;
    return true;
}

FILE* ZuFile::getFileStream()
{
    if (descriptor == nullptr)
        return nullptr;
    // The stream is made once and belongs to the shared Descriptor. Callers must not fclose it,
    // because the destructor does.
    if (descriptor->stream != nullptr)
        return descriptor->stream;
    int flags = fcntl(descriptor->fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH))
        return nullptr;
    // The mode has to agree with the descriptor's access flags, or fdopen refuses it.
    const char* mode = "rb";
    if ((flags & O_ACCMODE) == O_RDWR)
        mode = "rb+";
    else if ((flags & O_ACCMODE) == O_WRONLY)
        mode = "wb";   // fdopen never truncates
    // The duplicate has the same file offset as fd, so moving one moves the other.
    int copy = fcntl(descriptor->fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return nullptr;
    descriptor->stream = fdopen(copy, mode);
    if (descriptor->stream == nullptr)
        ::close(copy);
    return descriptor->stream;
}

ZuULong ZuFile::takeWaiting(unsigned char* out, ZuULong n)
{
    ZuULong count = waitingBytes() < n ? waitingBytes() : n;
    if (count == 0)
        return 0;
    std::memcpy(out, readAhead + readAheadPos, count);
    readAheadPos += count;
    // Once the buffer is drained both counters are equal, so setting them to zero leaves the
    // result of getPos unchanged.
    if (readAheadPos == readAheadLength) {
        readAheadPos = 0;
        readAheadLength = 0;
    }
    return count;
}

// One system read of at most n bytes. 0 means the data has ended: the flag is then set for good.
ZuULong ZuFile::systemRead(unsigned char* out, ZuULong n)
{
    if (eof || n == 0)
        return 0;
    ssize_t got;
    do {
        got = ::read(getFileHandle(), out, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        // EPIPE counts as the end of the data, not as an error.
        if (errno != EPIPE)
            throwFileError("Cannot read file.", -4, errno);
        got = 0;
    }
    if (got == 0) {
        eof = true;
        return 0;
    }
    // Counts bytes taken from the system, including those still waiting in the buffer; getPos
    // subtracts the latter.
    bytesRead += static_cast<std::uint64_t>(got);
    return static_cast<ZuULong>(got);
}

ZuULong ZuFile::read(void* buffer, ZuULong n)
{
    auto* out = static_cast<unsigned char*>(buffer);
    ZuULong total = takeWaiting(out, n);
    // One system read may return less than asked, for example from a pipe, so the loop goes on
    // until n bytes are there or the data ends.
    while (total < n) {
        ZuULong got = systemRead(out + total, n - total);
        if (got == 0)
            break;
        total += got;
    }
    if (total < n) {
        // Asking for 10 bytes with 6 left puts 6 in the buffer, sets eofBytes to 6 and throws.
        // errno is cleared below so that the exception does not record an old error code.
        eofBytes = total;
        eof = true;
        errno = 0;
        throw ZuEOFException("End of file reached.");
    }
    return total;
}

int ZuFile::readByte()
{
    unsigned char byte;
    // The end of the file arrives as an exception, so every returned value is a real byte from 0
    // to 255.
    read(&byte, 1);
    return byte;
}

ZuULong ZuFile::fillReadAhead()
{
    // Emptied before the read, so that an exception from systemRead leaves no old bytes to be
    // delivered again.
    readAheadPos = 0;
    readAheadLength = 0;
    readAheadLength = systemRead(readAhead, READ_AHEAD_SIZE);
    return readAheadLength;
}

bool ZuFile::readln(ZuString& line, bool stripCR)
{
    eofBytes = 0;
    line.truncate(0);
    bool foundLF = false;
    while (!foundLF) {
        // At the end, a last line without a line feed is still returned with true; false means
        // nothing was left. "a\r\nb" with stripCR gives "a", then "b", then false.
        if (waitingBytes() == 0 && fillReadAhead() == 0) {
            if (stripCR && line.length() > 0 && line.charAt(line.length() - 1) == '\r')
                line.truncate(line.length() - 1);
            return line.length() > 0;
        }
        const unsigned char* start = readAhead + readAheadPos;
        ZuULong count = waitingBytes();
        const void* lf = std::memchr(start, '\n', count);
        if (lf != nullptr) {
            count = static_cast<ZuULong>(static_cast<const unsigned char*>(lf) - start);
            foundLF = true;
        }
        line.append(start, count);
        // The line feed is stepped over but not added to the line.
        readAheadPos += count + (foundLF ? 1 : 0);
    }
    // Done after the loop, because the CR may end one block and its line feed start the next.
    if (stripCR && line.length() > 0 && line.charAt(line.length() - 1) == '\r')
        line.truncate(line.length() - 1);
    if (!seekable)
        return true;
    // Give the unread bytes back, so the system position follows the lines returned and other
    // reads and positioning can be mixed with readln.
    ZuULong unread = waitingBytes();
    readAheadPos = 0;
    readAheadLength = 0;
    eof = false;
    // If 100 bytes were read and the line took 4, the system position goes back by 96. The cast
    // comes before the minus sign because negating an unsigned value would wrap.
    if (unread > 0 && lseek(getFileHandle(), -static_cast<off_t>(unread), SEEK_CUR) < 0)
        throwFileError("Cannot set file pointer.", -5, errno);
    return true;
}

ZuULong ZuFile::write(const void* data, ZuULong n)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    ZuULong done = 0;
    while (done < n) {
        ssize_t written = ::write(getFileHandle(), bytes + done, n - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A result of 0 is reported as EIO, since retrying it could loop forever.
        if (written <= 0)
            throwFileError("Cannot write file.", -3, written < 0 ? errno : EIO);
        done += static_cast<ZuULong>(written);
    }
    return n;
}

ZuULong ZuFile::write(const char* text)
{
    return write(text, static_cast<ZuULong>(std::strlen(text)));
}

ZuULong ZuFile::writeln(const char* text)
{
    // The count includes the two line-end bytes: writeln("abc") returns 5.
    ZuULong total = write(text);
    return total + write("\r\n", 2);
}

void ZuFile::flush()
{
    // The stream's buffer must reach the system first, as fsync covers only what the system
    // already has. The error codes let through below are those of targets that cannot be
    // synchronised, such as pipes.
    if (descriptor != nullptr && descriptor->stream != nullptr && std::fflush(descriptor->stream) != 0)
        throwFileError("Cannot flush file.", -5, errno);
    if (fsync(getFileHandle()) != 0 && errno != EINVAL && errno != EROFS && errno != ENOTSUP)
        throwFileError("Cannot flush file.", -5, errno);
}

void ZuFile::moveTo(std::int64_t offset, int whence)
{
    if (noSize)
        return;
    // If the seek fails, the read-ahead bytes are kept, as they are dropped only after it
    // succeeds.
    if (lseek(getFileHandle(), static_cast<off_t>(offset), whence) < 0)
        throwFileError("Cannot set file pointer.", -5, errno);
    // Data may follow the new position: bytes read ahead and an earlier end no longer hold.
    readAheadPos = 0;
    readAheadLength = 0;
    eof = false;
}

void ZuFile::setPos(std::int64_t pos)
{
    if (noSize)
        return;
    // positionMode picks the base: with POS_END, setPos(-10) lands ten bytes before the end.
    switch (positionMode) {
    case POS_BEGIN:
        return moveTo(pos, SEEK_SET);
    case POS_CURRENT:
        return moveTo(pos, SEEK_CUR);
    case POS_END:
        return moveTo(pos, SEEK_END);
    default:
        throwFileError("Cannot set file pointer.", -5, EINVAL);
    }
}

void ZuFile::skip(std::int64_t distance)
{
    moveTo(distance, SEEK_CUR);
}

void ZuFile::reset()
{
    // markedPos is 0 after resetFields, so without a mark this returns to the start.
    moveTo(static_cast<std::int64_t>(markedPos), SEEK_SET);
}

std::uint64_t ZuFile::getPos() const
{
    // With 100 bytes read from the system, all 100 buffered and 10 of them consumed, the result is
    // 10.
    if (!seekable)
        return bytesRead - readAheadLength + readAheadPos;
    off_t pos = lseek(getFileHandle(), 0, SEEK_CUR);
    if (pos < 0)
        throwFileError("Cannot get file pointer.", -5, errno);
    return static_cast<std::uint64_t>(pos);
}

std::uint64_t ZuFile::getSize() const
{
    struct stat st;
    if (fstat(getFileHandle(), &st) != 0)
        throwFileError("Cannot get file size.", -5, errno);
    return static_cast<std::uint64_t>(st.st_size);
}

bool ZuFile::isEOF() const
{
    // Without a size, the end is known only after a read has met it; otherwise size and position
    // are asked anew on each call, so a growing file stops being at its end.
    if (noSize)
        return descriptor == nullptr || eof;
    return getSize() == getPos();
}

void ZuFile::getFileInfo(ZuFileInfo& info) const
{
    os::FileStatus status;
    if (!os::statusOf(getFileHandle(), status))
        throwFileError("Cannot get file size.", -5, errno);
    // The attributes are fixed to normal here, unlike in a folder walk, where they are derived
    // from name and status.
    info.set(path, ZuFileInfo::ATTRIBUTE_NORMAL, status.size, status.created, status.accessed,
             status.modified);
}
