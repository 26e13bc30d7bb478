#include "PHPErrorLog.h"

#include "Process.h"

#include "ZuSystemInfo.h"

#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include <sys/stat.h>

namespace {

// What a php.ini file said, with the size and change time it had then.
struct IniAnswer {
    off_t size = 0;
    struct timespec changed = {};
    bool setsErrorLog = false;
};

std::mutex answersLock;
std::map<std::string, IniAnswer> answers;

bool sameFile(const IniAnswer& answer, const struct stat& info)
{
    return answer.size == info.st_size && answer.changed.tv_sec == info.st_mtim.tv_sec
           && answer.changed.tv_nsec == info.st_mtim.tv_nsec;
}

}  // namespace

std::string PHPErrorLog::defaultPath()
{
    std::string path(static_cast<const char*>(g_systemInfo.getProgramDirectory()));
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path + FILE_NAME;
}

std::string PHPErrorLog::iniFileIn(const std::string& iniPath, const char* sapiName)
{
    struct stat info;
    if (::stat(iniPath.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return iniPath;
    std::string own = iniPath + "/php-" + sapiName + ".ini";
    return ::stat(own.c_str(), &info) == 0 ? own : iniPath + "/php.ini";
}

bool PHPErrorLog::setsErrorLog(const std::string& iniFile)
{
    struct stat info;
    if (::stat(iniFile.c_str(), &info) != 0)
        return false;
    std::lock_guard<std::mutex> lock(answersLock);
    auto known = answers.find(iniFile);
    if (known != answers.end() && sameFile(known->second, info))
        return known->second.setsErrorLog;
    IniAnswer answer{info.st_size, info.st_mtim, readSetsErrorLog(iniFile)};
    answers[iniFile] = answer;
    return answer.setsErrorLog;
}

// PHP's ini syntax: "name = value" lines, ";" starts a comment; names are case-sensitive.
bool PHPErrorLog::readSetsErrorLog(const std::string& iniFile)
{
    std::ifstream in(iniFile);
    std::string line;
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line.compare(start, 9, "error_log") != 0)
            continue;
        std::size_t next = line.find_first_not_of(" \t", start + 9);
        if (next != std::string::npos && line[next] == '=')
            return true;
    }
    return false;
}

// php-cgi takes its php.ini as "-c <path>" or "-c<path>"; a later one wins.
std::string PHPErrorLog::iniOfCommandLine(const char* commandLine)
{
    std::vector<std::string> words = Process::splitCommandLine(commandLine);
    std::string ini;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (words[i] == "-c" && i + 1 < words.size())
            ini = words[++i];
        else if (words[i].compare(0, 2, "-c") == 0 && words[i].size() > 2)
            ini = words[i].substr(2);
    }
    return ini.empty() ? ini : iniFileIn(ini, "cgi-fcgi");
}

ZuString PHPErrorLog::commandLineOption(const char* commandLine)
{
    if (std::strstr(commandLine, "error_log=") != nullptr
        || setsErrorLog(iniOfCommandLine(commandLine)))
        return ZuString("");
    ZuString option(" -d ");
    option += Process::quoteArgument(("error_log=" + defaultPath()).c_str());
    return option;
}

std::string PHPErrorLog::iniEntry(const std::string& iniFile)
{
    // The engine parses its entries as ini text: the quotes keep a folder name with spaces or
    // ini punctuation in one value.
    return setsErrorLog(iniFile) ? std::string() : "error_log=\"" + defaultPath() + "\"\n";
}
