#include "ftp/ZuFTPServerCFG.h"

#include "runtime/SettingFiles.h"

#include "ZuException.h"
#include "ZuFile.h"
#include "ZuInitFile.h"
#include "ZuSocketUtils.h"
#include "ZuSystem.h"

#include <climits>

ZuFTPServerCFG::ZuFTPServerCFG()
    : ftpHost("localhost"),
      ftpPort(DEFAULT_FTP_PORT),
      enableFTPServer(true),
      allowAnonymous(false),
      pasvPortFrom(1024),
      parallelRequests(DEFAULT_PARALLEL_REQUESTS),
      pasvIPVisible(0),
      loginTimeout(DEFAULT_LOGIN_TIMEOUT),
      parallelLogins(0),
      parallelLoginsPerIP(DEFAULT_PARALLEL_LOGINS_PER_IP)
{
    ZuSystem::getCurrentDirectory(docPath);
}

namespace {

// The whole number of key: missing or empty gives missing; a value that is no number, or one
// below floor, gives fallback and a warning.
int numberSetting(SettingFiles& files, const char* key, int missing, int floor, int fallback)
{
    if (*files.table().getValue(key, "") == '\0')
        return missing;
    return files.integer(key, fallback, floor);
}

// The user file beside the settings file at path (cfg/ftpuser.txt): a line that is not
// "name;hash;home folder" (fewer than two ";") is skipped by every reader of the file, so it is
// told with its number. The line itself is not shown: it may be a password hash.
void warnOfUserLines(const char* path, std::vector<ZuString>& warnings)
{
    ZuString users(path);
    const int slash = users.lastIndexOf('/');
    users.truncate(slash >= 0 ? static_cast<ZuULong>(slash) + 1 : 0);
    users += "ftpuser.txt";
    if (!ZuSystem::existsFile(users, false))
        return;
    ZuFile file(users);
    ZuString line;
    int number = 0;
    while (file.readln(line, true)) {
        ++number;
        line.trim();
        const bool twoSeparators = line.indexOf(";") != line.lastIndexOf(';');
        if (line.length() == 0 || line.startsWith("#") || twoSeparators)
            continue;
        warnings.push_back(ZuFormattedString("Warning: %s line %d is not name;hash;home folder "
                                             "(the folder may be empty); the line is skipped",
                                             static_cast<const char*>(users), number));
    }
}

}  // namespace

std::vector<ZuString> ZuFTPServerCFG::load(const char* path, const char* defaultHost,
                                           const char* defaultDocPath)
{
    std::vector<ZuString> warnings;
    SettingFiles file(&warnings);
    file.open(path);
    const ZuInitFile& table = file.table();

    // Everything is read and checked into locals first, so a failure changes nothing.
    bool enable = file.flag("enableFTPServer", false);
    ZuString host(table.getValue("ftpHost", ""));
    if (host.length() == 0)
        host = defaultHost;
    // A port that is no number would otherwise be 0, a port the system picks at random.
    int port = numberSetting(file, "ftpPort", 0, INT_MIN, DEFAULT_FTP_PORT);
    ZuString documents(table.getValue("docPath", ""));
    if (documents.length() == 0)
        documents = defaultDocPath;
    if (documents.length() == 0)
        ZuSystem::getCurrentDirectory(documents);
    bool anonymous = file.flag("allowAnonymous", false);
    int workers = numberSetting(file, "parallelRequests", 0, 0, DEFAULT_PARALLEL_REQUESTS);
    int passiveFrom = numberSetting(file, "pasvPortFrom", 0, INT_MIN, 0);
    // Sessions before their login are bounded in time and number, so that connections that
    // never log in cannot take every session from the users. They wait without a worker, so
    // parallelLogins 0 stands for DEFAULT_PARALLEL_LOGINS, which a warning names as the number.
    int timeout = numberSetting(file, "loginTimeout", DEFAULT_LOGIN_TIMEOUT, 1,
                                DEFAULT_LOGIN_TIMEOUT);
    int logins = numberSetting(file, "parallelLogins", 0, 0, DEFAULT_PARALLEL_LOGINS);
    int loginsPerIP = numberSetting(file, "parallelLoginsPerIP", DEFAULT_PARALLEL_LOGINS_PER_IP,
                                    1, DEFAULT_PARALLEL_LOGINS_PER_IP);
    ZuULong visible = 0;
    const char* visibleHost = table.getValue("pasvIPVisible", "");
    if (visibleHost[0] != '\0')
        visible = ZuSocketUtils::resolveHost(visibleHost);

    // A port beyond 65535 would be cut to 16 bits by the system and bind somewhere unexpected.
    if (port < 0 || port > 65535)
        throw ZuException(ZuFormattedString("Invalid FTP port %d in %s", port, path), -1);
    if (passiveFrom < 0 || passiveFrom > 65535
        || (passiveFrom > 0 && workers > 0 && passiveFrom + workers - 1 > 65535))
        throw ZuException(ZuFormattedString("Invalid passive ports from %d for %d sessions in %s",
                                            passiveFrom, workers, path),
                          -1);

    enableFTPServer = enable;
    ftpHost = host;
    ftpPort = port;
    docPath = documents;
    allowAnonymous = anonymous;
    parallelRequests = workers;
    pasvPortFrom = passiveFrom;
    pasvIPVisible = visible;
    loginTimeout = timeout;
    parallelLogins = logins;
    parallelLoginsPerIP = loginsPerIP;
    warnOfUserLines(path, warnings);
    return warnings;
}

int ZuFTPServerCFG::halfOf(int sessions)
{
    return sessions / 2 > 0 ? sessions / 2 : 1;
}

int ZuFTPServerCFG::loginSessionBound() const
{
    return parallelLogins > 0 ? parallelLogins : DEFAULT_PARALLEL_LOGINS;
}
