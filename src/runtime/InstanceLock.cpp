#include "runtime/InstanceLock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool lockFile(int fd, short type)
{
    struct flock lock = {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    int rc;
    do {
        rc = fcntl(fd, F_OFD_SETLK, &lock);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

}  // namespace

ZuString InstanceLock::defaultPath()
{
    const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
    if (runtimeDir != nullptr && runtimeDir[0] == '/')
        return ZuFormattedString("%s/corvane.lock", runtimeDir);
    return ZuFormattedString("/tmp/corvane-%u.lock", static_cast<unsigned>(getuid()));
}

InstanceLock::InstanceLock(const char* path, bool exclusiveProbe)
{
    fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // In a shared folder such as /tmp the file may have been made by someone else.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != getuid()) {
        close(fd);
        fd = -1;
        return;
    }
    if (exclusiveProbe) {
        if (!lockFile(fd, F_WRLCK)) {
            busy = errno == EAGAIN || errno == EACCES;
            close(fd);
            fd = -1;
            return;
        }
    }
    // Converting the exclusive lock to a shared one never leaves the file unlocked.
    held = lockFile(fd, F_RDLCK);
}

InstanceLock::~InstanceLock()
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}
