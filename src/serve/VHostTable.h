#pragma once
// VHostTable: the virtual hosts of one worker thread, built from the configuration files when the
// thread starts and again at every reload, and read without locks by that thread's requests.
//
// Every host gets the built-in virtual directories "/cvadmin/" (the program folder's cvadmin,
// no login), "/webdav-users/<user>/" for every user of cfg/ftpuser.txt (login and WebDAV, owner
// that user) and the collection "/webdav-users/" (login and WebDAV, no folder). The default host
// (empty key) serves docPath with cfg/vdir.txt, cfg/cgi.txt, cfg/mime.txt (or the built-in list)
// and cfg/php.ini. The virtual-host file (vhostFile, normally cfg/vhost.txt) adds hosts, one line
// each:
//     [name "="] domain ["," domain ...] ";" document root [";" access-log pattern]
// A host named <name> (by default its first domain) reads cfg/vhost/<name>/vdir.txt, cgi.txt and
// php.ini; where one is missing it takes the default host's. Every host shares the default
// host's MIME table. All paths are relative to the current directory (the program folder).
//
// Not thread-safe: the table belongs to the worker thread that built it.

#include "http/VHostCFG.h"

#include "access/UserDB.h"

#include "ZuHashtable.h"
#include "ZuString.h"

#include <functional>
#include <string>
#include <vector>

class CorvaneControl;
struct ServerCFG;

class VHostTable {
public:
    // Hosts by domain (as written in the virtual-host file; the empty key is the default host),
    // in insertion order, the default host first.
    using HostTable = ZuHashtable<ZuString, VHostCFG, const char*, const VHostCFG&>;

    // URI prefixes of the built-in directories.
    static constexpr const char* ADMIN_PREFIX = "/cvadmin/";
    static constexpr const char* WEBDAV_USERS_PREFIX = "/webdav-users/";

    // An empty table (no default host until build).
    VHostTable();

    // Builds the table from config (its docPath gets "/" for every "\" first) and the files
    // named above. Missing files are normal; lines that name no domain are skipped with a log
    // line through control (may be null), told once per reading of the configuration
    // (ServerCFG::reading) however many workers build their tables from it. Throws the ZuFileException of a file that exists but
    // cannot be read; the table is then incomplete and must be built again.
    void build(ServerCFG& config, CorvaneControl* control);

    // The host for a lower-cased Host value (a port included): the entry of the whole value,
    // else, when the value holds a "." after its first character, the entry of its text from
    // that "." on (".shop.test" serves "a.shop.test"), else the default host. Never null after
    // build; the pointer stays valid until the next build.
    VHostCFG* find(const char* hostHeader);
    // The default host (requires build).
    VHostCFG& getDefaultHost();

    const HostTable& getHosts() const { return vHostHT; }
    // The users of cfg/ftpuser.txt.
    UserDB& getUserDB() { return userDB; }
    // The program folder (the current directory at build time).
    const ZuString& getCurrentDirectory() const { return currDir; }
    // The server's process id (FastCGI pipe names).
    unsigned getProcessId() const { return processId; }
    // The program folder's own folders that are never served, as canonical paths: found at the
    // first call after a build and kept until the next one.
    const std::vector<std::string>& getServerFolders();

    // Receives a warning line about a settings file.
    using Teller = std::function<void(const ZuString&)>;

    // The two per-host list files, appended to out. vdir.txt, "path;folder": the key is the
    // path with a leading and a trailing "/" added where missing, lower-cased; the folder gets
    // "/" for "\"; lines without ";" or with an empty folder are skipped. cgi.txt,
    // "extensions;handler": every blank-separated extension becomes a key (as written) with the
    // handler; lines without ";" and empty extensions are skipped. Both: lines trimmed, empty
    // lines and lines starting with "#" skipped. A missing file adds nothing; one that cannot be
    // read throws ZuFileException. tell (may be empty) hears of a cgi.txt line without ";" and of
    // a handler that can run nothing (kept: its files are not served as text), with the file and
    // the line number.
    static void readVDirFile(const char* path, VDirTable& out);
    static void readHandlerFile(const char* path, ScriptHandlerTable& out,
                                const Teller& tell = Teller());

private:
    void buildTemplate(const ServerCFG& config, VHostCFG& cfg, CorvaneControl* control);
    static void warnOfFolderInDocumentRoot(const User& user, const ServerCFG& config,
                                           CorvaneControl* control);
    void readHostFile(const char* path, VHostCFG& cfg, const ServerCFG& config);
    // Adds the hosts of one line; false when the line names no domain (skipped and told).
    bool addHostLine(ZuString line, VHostCFG& cfg, const ServerCFG& config);
    void warnOfMissingRoot(const char* path, int number, const VHostCFG& cfg);
    // Logs message through the control of the build, once per reading of the settings however
    // many workers build their tables.
    void tellOnce(const ZuString& message);
    void completeHost(VHostCFG& host, const VHostCFG* defaultHost);
    VHostCFG* entryOf(const char* key);

    HostTable vHostHT;
    std::vector<std::string> serverFolders;
    ZuString currDir;
    unsigned processId;
    UserDB userDB;
    unsigned tellReading = 0;            // the reading of the settings being built
    CorvaneControl* tellControl = nullptr;
};
