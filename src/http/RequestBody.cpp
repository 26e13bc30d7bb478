/*
 * Gathers a byte stream in a string and moves it to an unnamed file once it outgrows the limit,
 * then hands it back in pieces. The descriptor decides which store is in use: while fd is
 * negative, append and read work on the string, afterwards on the file. Both pass explicit offsets
 * taken from total and readAt, so the file's own position plays no part.
 */
#include "RequestBody.h"

#include "ZuException.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

[[noreturn]] void fail(const char* message, int error)
{
    errno = error;
    throw ZuFileException(message, -4);
}

}  // namespace

RequestBody::RequestBody(std::string folder) : folder(std::move(folder)) {}

RequestBody::~RequestBody()
{
    if (fd >= 0)
        ::close(fd);
}

void RequestBody::append(const char* data, std::size_t length)
{
    if (length == 0)
        return;
    // The check comes before storing: with 60000 bytes held, 5536 more make exactly 65536 and stay
    // in memory, while 5537 more move everything to the file.
    if (fd < 0 && memory.size() + length > MEMORY_LIMIT)
        moveToFile();
    if (fd < 0) {
        memory.append(data, length);
        total += length;
        return;
    }
    std::size_t done = 0;
    while (done < length) {
        // total grows only after the whole chunk is written, so done supplies the offset within
        // the chunk after a short write.
        ssize_t n = ::pwrite(fd, data + done, length - done, static_cast<off_t>(total + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes sets no errno, so ENOSPC stands in for it.
        if (n <= 0)
            fail("Cannot store the request body.", n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    total += length;
}

std::size_t RequestBody::read(void* buffer, std::size_t length)
{
    std::uint64_t left = total - readAt;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, length));
    if (want == 0)
        return 0;
    if (fd < 0) {
        std::memcpy(buffer, memory.data() + readAt, want);
        readAt += want;
        return want;
    }
    for (;;) {
        ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(readAt));
        if (n < 0 && errno == EINTR)
            continue;
        // want is above zero here, so 0 means the file ends before total bytes: an error, not the
        // end of the body.
        if (n <= 0)
            fail("Cannot read the request body.", n < 0 ? errno : EIO);
        readAt += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }
}

// The bytes gathered so far go to the file, which takes the rest.
void RequestBody::moveToFile()
{
    fd = openTemporary(folder);
    if (fd < 0)
        fail("Cannot store the request body.", errno);
    std::string held;
    held.swap(memory);
    // append counts the held bytes again and writes them from offset 0, now that fd is set.
    total = 0;
    append(held.data(), held.size());
}

int RequestBody::openTemporary(const std::string& in)
{
    int file = openIn(in);
    if (file < 0 && !in.empty())
        file = openIn(std::string());
    return file;
}

std::string RequestBody::temporaryFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string where = tmp != nullptr && *tmp != '\0' ? tmp : "/var/tmp";
    struct stat info;
    if (::stat(where.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        where = "/tmp";
    return where;
}

// An unnamed file in the folder (the temporary folder when in is empty): O_TMPFILE where the
// file system has it, else a named one removed at once. -1 with errno set when neither works.
int RequestBody::openIn(const std::string& in)
{
    std::string where = in.empty() ? temporaryFolder() : in;
    int file = ::open(where.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only these three errors suggest that O_TMPFILE is unsupported; others, such as a missing
    // folder, go straight back to openTemporary, which may try the temporary folder.
    if (file >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return file;
    std::string name = where + "/.corvane-body-XXXXXX";
    file = ::mkostemp(name.data(), O_CLOEXEC);
    if (file >= 0)
        ::unlink(name.c_str());
    return file;
}
