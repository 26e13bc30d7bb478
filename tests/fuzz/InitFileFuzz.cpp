// Fuzz target: the key=value configuration reader (ZuInitFile::open) and the server settings read
// through it (ServerCFG::readConsoleConfig).
//
// Input: the bytes of cfg/init.txt, written into a scratch program folder (the process's current
// directory). The invariants: for input without NUL bytes the reader's table holds exactly what an
// independent reading of the lines gives (trimmed lines, "#" comments, the key before the first
// "=", a repeated key takes the later value); the typed lookups agree with the text; the settings
// reader either fails with a ZuException or gives values inside their documented limits.

#include "FuzzSupport.h"

#include "runtime/ConsoleOptions.h"
#include "runtime/ServerCFG.h"

#include "ZuException.h"
#include "ZuInitFile.h"

#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

bool isTrimmed(char c)
{
    return c == ' ' || c == '\t' || c == '\r';
}

std::string trimmed(const std::string& s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && isTrimmed(s[b]))
        ++b;
    while (e > b && isTrimmed(s[e - 1]))
        --e;
    return s.substr(b, e - b);
}

std::map<std::string, std::string> referenceRead(const std::string& content)
{
    std::map<std::string, std::string> table;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t end = content.find('\n', pos);
        if (end == std::string::npos)
            end = content.size();
        std::string line = trimmed(content.substr(pos, end - pos));
        pos = end + 1;
        std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        table[trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
    }
    return table;
}

void checkTable(const ZuInitFile& ini, const std::string& content)
{
    for (const auto& [key, value] : referenceRead(content)) {
        fuzz::require(ini.isParam(key.c_str()), "a key of the file is missing", key);
        fuzz::require(value == ini.getValue(key.c_str(), nullptr), "a value differs", key);
        long number = std::strtol(value.c_str(), nullptr, 10);
        int clamped = number > INT32_MAX ? INT32_MAX : number < INT32_MIN ? INT32_MIN
                                                                         : static_cast<int>(number);
        fuzz::require(ini.getIntValue(key.c_str(), 7) == clamped, "getIntValue differs", key);
        bool flag = strcasecmp(value.c_str(), "true") == 0 || strcasecmp(value.c_str(), "on") == 0
                    || strcasecmp(value.c_str(), "yes") == 0;
        fuzz::require(ini.getFlagValue(key.c_str(), !flag) == flag, "getFlagValue differs", key);
    }
}

// The keys of cfg/init.txt that the settings reader takes; without any of them it reads nothing
// from the file and the run would only repeat the defaults.
bool namesASetting(const ZuInitFile& ini)
{
    static const char* const keys[] = {"httpHost", "httpPort", "httpsHost", "httpsPort",
                                       "noHTTPS", "docPath", "indexFiles", "startURL",
                                       "autoFinish", "enableLog", "logFile", "logFormat",
                                       "logWithHostname"};
    for (const char* key : keys) {
        if (ini.isParam(key))
            return true;
    }
    return false;
}

void checkSettings()
{
    ServerCFG cfg;
    try {
        cfg.readConsoleConfig(ConsoleOptions());
    } catch (const ZuException&) {
        return;  // a port out of range or an unusable document path: refused as documented
    }
    fuzz::require(cfg.httpPort >= 1 && cfg.httpPort <= 65535, "HTTP port outside 1..65535");
    fuzz::require(cfg.noHTTPS || (cfg.httpsPort >= 1 && cfg.httpsPort <= 65535),
                  "HTTPS port outside 1..65535");
    fuzz::require(cfg.docPath.startsWith('/'), "the document path is not absolute",
                  static_cast<const char*>(cfg.docPath));
    fuzz::require(cfg.httpHost.length() > 0 && cfg.httpsHost.length() > 0, "an empty host name");
    fuzz::require(cfg.threads >= 1 && cfg.threads <= 256 && cfg.fcgi_processes >= 1
                      && cfg.fcgi_processes <= 256,
                  "pool size outside 1..256");
    fuzz::require(cfg.indexFilesCount >= 0 && cfg.indexFilesCount <= ServerCFG::MAX_INDEX_FILES,
                  "index file count out of range");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The settings reader takes its files relative to the program folder, the current directory.
    const std::filesystem::path& folder = fuzz::scratchFolder();
    std::filesystem::create_directories(folder / "cfg");
    fuzz::require(chdir(folder.c_str()) == 0, "cannot enter the scratch folder", folder.native());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::writeFile("cfg/init.txt", data, size);
    std::string content(reinterpret_cast<const char*>(data), size);

    ZuInitFile ini;
    ini.open("cfg/init.txt", "=");
    if (content.find('\0') == std::string::npos)
        checkTable(ini, content);
    if (namesASetting(ini))
        checkSettings();
    return 0;
}
