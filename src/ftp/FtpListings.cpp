// Listings (LIST in the Unix "ls -l" layout, MLSD with the facts of RFC 3659 section 7) and the
// file commands RNFR/RNTO, DELE, MKD and RMD.

#include "ftp/ZuFTPServerWorker.h"

#include "http/URIHelpers.h"

#include "ZuDirectoryEntries.h"
#include "ZuException.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The path of a LIST or MLSD argument: clients put "ls" options such as "-a" or "-la" first,
// which are no part of the name.
ZuString listedPath(const ZuString& argument)
{
    ZuString rest(argument);
    while (rest.startsWith("-")) {
        ZuString option, after;
        if (!rest.split(" ", option, after, true))
            return ZuString();
        rest = after;
    }
    return rest;
}

// Moves source to target unless target exists (files and folders alike).
bool renameNoReplace(const char* source, const char* target)
{
    if (::renameat2(AT_FDCWD, source, AT_FDCWD, target, RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without the flag: test, then move.
    struct stat status;
    return ::lstat(target, &status) != 0 && errno == ENOENT && ::rename(source, target) == 0;
}

}  // namespace

void ZuFTPServerWorker::formatListLine(const ZuFileInfo& entry, const ZuDate& now, bool mlsd,
                                       ZuString& out)
{
    bool folder = (entry.getFileType() & ZuFileInfo::ATTRIBUTE_DIRECTORY) != 0;
    const char* name = entry.getFilename();
    ZuDate modified(now);
    if (mlsd) {
        const char* type = entry.getFilename().equals(".")    ? "cdir"
                           : entry.getFilename().equals("..") ? "pdir"
                           : folder                           ? "dir"
                                                              : "file";
        modified.setDefaultTimeZone(ZuTimeZone("GMT", 0));
        modified.setTime(entry.getTimeLastModified());
        out = ZuFormattedString("type=%s;modify=%s;perm=;size=%llu; %s\r\n", type,
                                modified.format("%Y%m%d%H%i%s"),
                                static_cast<unsigned long long>(folder ? 0 : entry.getFileSize()),
                                name);
        return;
    }
    modified.setTime(entry.getTimeLastModified());
    const char* date = modified.format(modified.getYear() == now.getYear() ? "%M %d %H:%i"
                                                                            : "%M %d %Y");
    out = ZuFormattedString("%s %u root root %13lld %s %s\r\n",
                            folder ? "drwxr-xr-x" : "-rw-r--r--", folder ? 2u : 1u,
                            static_cast<long long>(folder ? 4096 : entry.getFileSize()), date,
                            name);
}

void ZuFTPServerWorker::listDirectory(const ZuString& argument, bool mlsd)
{
    ZuString path;
    try {
        path = resolvePath(session.directory, listedPath(argument));
    } catch (ZuException& e) {
        replyFormat("550 %s", e.getMessage());
        return;
    }
    // A file is listed as its own single line, as "ls -l file" does; a folder that is missing
    // or cannot be read gives an empty listing.
    ZuDirectoryEntries entries(path, existsPath(path, 0) ? "" : "*.*");
    ZuDate now;
    ZuString listing(1024);
    ZuString line;
    ZuFileInfo entry;
    unsigned count = 0;
    while (entries.nextEntry(entry)) {
        formatListLine(entry, now, mlsd, line);
        listing += line;
        ++count;
    }

    if (!refuseWithoutDataChannel())
        return;
    reply("150 Opening data connection");
    try {
        if (!openDataConnection()) {
            closeSocket();
            return;
        }
        if (listing.length() != 0)
            dataSocket->write(listing);
        closeSocket();
        replyFormat("226 Listing completed (%u entries)", count);
    } catch (ZuSocketException& e) {
        closeSocket();
        // The client closed its end: nothing more to say about this listing.
        if (e.getId() != -6)
            throw;
    }
}

bool ZuFTPServerWorker::existsFile(const ZuString& name)
{
    try {
        return existsPath(resolvePath(session.directory, name), 2);
    } catch (ZuException&) {
        return false;
    }
}

void ZuFTPServerWorker::renameFile(const ZuString& source, const ZuString& target)
{
    try {
        ZuString from = resolvePath(session.directory, source);
        ZuString to = resolvePath(session.directory, target);
        // An existing target is never replaced: a typing slip must not destroy a file.
        if (!renameNoReplace(from, to))
            throw ZuException(ZuFormattedString("Could not rename %s to %s",
                                                static_cast<const char*>(source),
                                                static_cast<const char*>(target)),
                              -1);
        reply("250 File successfully renamed or moved");
    } catch (ZuException& e) {
        replyFormat("550 %s", e.getMessage());
    }
}

void ZuFTPServerWorker::deleteFile(const ZuString& name)
{
    try {
        ZuString path = resolvePath(session.directory, name);
        if (!existsPath(path, 0))
            throw ZuFileNotFoundException("Sorry, but that file doesn't exist");
        if (::unlink(path) != 0)
            throw ZuException(
                ZuFormattedString("Could not delete %s", static_cast<const char*>(name)), -1);
        replyFormat("250 Deleted %s", static_cast<const char*>(name));
    } catch (ZuException& e) {
        replyFormat("550 %s", e.getMessage());
    }
}

void ZuFTPServerWorker::makeDirectory(const ZuString& name)
{
    try {
        ZuString path = resolvePath(session.directory, name);
        if (existsPath(path, 1))
            throw ZuFileNotFoundException("Directory still exist");
        if (::mkdir(path, 0777) != 0)
            throw ZuException(ZuFormattedString("Could not create directroy %s",
                                                static_cast<const char*>(name)),
                              -1);
        replyFormat("257 \"%s\" : The directory was successfully created",
                    static_cast<const char*>(name));
    } catch (ZuException& e) {
        replyFormat("550 %s", e.getMessage());
    }
}

void ZuFTPServerWorker::removeDirectory(const ZuString& name)
{
    try {
        ZuString path = resolvePath(session.directory, name);
        if (!existsPath(path, 1))
            throw ZuFileNotFoundException("Sorry, but that directory doesn't exist");
        // The home folder itself stays, even when it is empty.
        ZuString home = resolvePath("/", "");
        if (path.equals(home) || ::rmdir(path) != 0)
            throw ZuException(ZuFormattedString("Could not remove directroy %s",
                                                static_cast<const char*>(name)),
                              -1);
        reply("250 The directory was successfully removed");
    } catch (ZuException& e) {
        replyFormat("550 %s", e.getMessage());
    }
}
