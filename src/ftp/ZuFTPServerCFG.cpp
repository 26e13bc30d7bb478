#include "ftp/ZuFTPServerCFG.h"

#include "ZuException.h"
#include "ZuInitFile.h"
#include "ZuSocketUtils.h"
#include "ZuSystem.h"

ZuFTPServerCFG::ZuFTPServerCFG()
    : ftpHost("localhost"),
      ftpPort(21),
      enableFTPServer(true),
      allowAnonymous(false),
      pasvPortFrom(1024),
      parallelRequests(10),
      pasvIPVisible(0),
      loginTimeout(DEFAULT_LOGIN_TIMEOUT),
      parallelLogins(0),
      parallelLoginsPerIP(DEFAULT_PARALLEL_LOGINS_PER_IP)
{
    ZuSystem::getCurrentDirectory(docPath);
}

void ZuFTPServerCFG::load(const char* path, const char* defaultHost, const char* defaultDocPath)
{
    ZuInitFile file;
    file.open(path, "=");

    // Everything is read and checked into locals first, so a failure changes nothing.
    bool enable = file.getFlagValue("enableFTPServer", false);
    ZuString host(file.getValue("ftpHost", ""));
    if (host.length() == 0)
        host = defaultHost;
    int port = file.getIntValue("ftpPort", 0);
    ZuString documents(file.getValue("docPath", ""));
    if (documents.length() == 0)
        documents = defaultDocPath;
    if (documents.length() == 0)
        ZuSystem::getCurrentDirectory(documents);
    bool anonymous = file.getFlagValue("allowAnonymous", false);
    int workers = file.getIntValue("parallelRequests", 0);
    if (workers < 0)
        workers = 0;
    int passiveFrom = file.getIntValue("pasvPortFrom", 0);
    // Sessions before their login are bounded in time and number, so that connections that
    // never log in cannot take every session from the users.
    int timeout = file.getIntValue("loginTimeout", 0);
    int logins = file.getIntValue("parallelLogins", 0);
    int loginsPerIP = file.getIntValue("parallelLoginsPerIP", 0);
    ZuULong visible = 0;
    const char* visibleHost = file.getValue("pasvIPVisible", "");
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
    loginTimeout = timeout > 0 ? timeout : DEFAULT_LOGIN_TIMEOUT;
    parallelLogins = logins > 0 ? logins : 0;
    parallelLoginsPerIP = loginsPerIP > 0 ? loginsPerIP : DEFAULT_PARALLEL_LOGINS_PER_IP;
}

int ZuFTPServerCFG::loginSessionBound() const
{
    if (parallelLogins > 0)
        return parallelLogins;
    return parallelRequests / 2 > 0 ? parallelRequests / 2 : 1;
}
