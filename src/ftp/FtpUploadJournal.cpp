#include "ftp/FtpUploadJournal.h"

#include "OsFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::size_t MAX_KEPT_NAME = 100;
constexpr std::size_t MAX_ENTRY_BYTES = 8192;

std::string suffixOf(int process, int worker)
{
    return ".upload-" + std::to_string(process) + "-" + std::to_string(worker);
}

// A number drawn once per process: it tells this run's entries from those of an earlier
// process that had the same process number (a container starts its server as process 1 every
// time).
const std::string& runToken()
{
    static const std::string token = [] {
        std::uint32_t value = 0;
        while (::getrandom(&value, sizeof value, 0) != sizeof value) {
        }
        char text[9];
        std::snprintf(text, sizeof text, "%08x", value);
        return std::string(text);
    }();
    return token;
}

// Reads "<process>-<run>-<worker>" of an entry's name; false for any other name.
bool parseEntryName(const char* name, int& process, std::string& run, int& worker)
{
    char* end = nullptr;
    long p = std::strtol(name, &end, 10);
    if (end == name || *end != '-' || p <= 0 || p > 0x7FFFFFFF)
        return false;
    const char* runStart = end + 1;
    const char* runEnd = std::strchr(runStart, '-');
    if (runEnd == nullptr || runEnd == runStart)
        return false;
    const char* rest = runEnd + 1;
    long w = std::strtol(rest, &end, 10);
    if (end == rest || *end != '\0' || w < 0 || w > 0x7FFFFFFF)
        return false;
    process = static_cast<int>(p);
    run.assign(runStart, runEnd);
    worker = static_cast<int>(w);
    return true;
}

bool isRunning(int process)
{
    return ::kill(process, 0) == 0 || errno == EPERM;
}

// The first line of the entry file (the temporary file's path).
bool readEntry(const std::string& path, std::string& out)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
    if (fd < 0)
        return false;
    char buffer[MAX_ENTRY_BYTES];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (n <= 0)
        return false;
    out.assign(buffer, static_cast<std::size_t>(n));
    std::size_t end = out.find('\n');
    if (end == std::string::npos)
        return false;
    out.resize(end);
    return !out.empty();
}

// True when path names a temporary file of the given process and worker: a hidden name that ends
// in its suffix.
bool hasTemporaryForm(const std::string& path, int process, int worker)
{
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string suffix = suffixOf(process, worker);
    return name.size() > suffix.size() + 1 && name[0] == '.'
           && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

FtpUploadJournal::FtpUploadJournal(std::string folder) : folder(std::move(folder)) {}

std::string FtpUploadJournal::temporaryPath(const std::string& target, int worker)
{
    std::size_t slash = target.rfind('/');
    std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
    if (name.size() > MAX_KEPT_NAME)
        name.resize(MAX_KEPT_NAME);
    std::string prefix = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    return prefix + "." + name + suffixOf(static_cast<int>(::getpid()), worker);
}

std::string FtpUploadJournal::entryPath(int worker) const
{
    return folder + "/" + std::to_string(::getpid()) + "-" + runToken() + "-" + std::to_string(worker);
}

bool FtpUploadJournal::begin(int worker, const std::string& tempPath)
{
    // The folder is made on first use, its parent too (a program folder without "log").
    std::string parent = os::folderOf(folder);
    ::mkdir(parent.c_str(), 0700);
    ::mkdir(folder.c_str(), 0700);
    std::string entry = entryPath(worker);
    int fd = ::open(entry.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                    0600);
    if (fd < 0)
        return false;
    std::string line = tempPath + "\n";
    bool written = os::writeAll(fd, line.data(), line.size());
    ::close(fd);
    if (!written)
        ::unlink(entry.c_str());
    return written;
}

void FtpUploadJournal::end(int worker)
{
    ::unlink(entryPath(worker).c_str());
}

int FtpUploadJournal::removeLeftovers()
{
    struct CloseFolder {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    std::unique_ptr<DIR, CloseFolder> entries(::opendir(folder.c_str()));
    if (!entries)
        return 0;
    int removed = 0;
    while (dirent* item = ::readdir(entries.get())) {
        int process = 0;
        int worker = 0;
        std::string run;
        if (!parseEntryName(item->d_name, process, run, worker))
            continue;
        // Entries of this run or of another running process belong to uploads in progress.
        bool thisProcess = process == ::getpid();
        if (thisProcess ? run == runToken() : isRunning(process))
            continue;
        std::string entry = folder + "/" + item->d_name;
        std::string tempPath;
        struct stat status;
        if (readEntry(entry, tempPath) && hasTemporaryForm(tempPath, process, worker)
            && ::lstat(tempPath.c_str(), &status) == 0 && S_ISREG(status.st_mode)
            && ::unlink(tempPath.c_str()) == 0)
            ++removed;
        ::unlink(entry.c_str());
    }
    return removed;
}
