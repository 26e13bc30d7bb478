#include "VHostTable.h"

#include "RequestPipeline.h"

#include "http/URIHelpers.h"

#include "runtime/CorvaneControl.h"
#include "runtime/ServerCFG.h"

#include "OsFile.h"
#include "OsProcess.h"
#include "ZuFile.h"

#include <unistd.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// Calls lineHandler with every line of the file at path that, trimmed, is neither empty nor
// starts with "#", and its number in the file (from 1). A missing file calls nothing.
void forEachLine(const char* path, const std::function<void(ZuString&, int)>& lineHandler)
{
    if (!existsPath(path, 0))
        return;
    ZuFile file(path);
    ZuString line;
    int number = 0;
    while (file.readln(line, true)) {
        ++number;
        line.trim();
        if (line.length() == 0 || line.startsWith("#"))
            continue;
        lineHandler(line, number);
    }
}

// Why a cgi.txt handler cannot run anything ("" when it can): it is none of the handler words
// and names no program that can be run.
ZuString handlerProblem(const ZuString& handler)
{
    if (handler.startsWith("PHPFCGI") || handler.equals("PHPBuildIn") ||
        handler.startsWith("FCGI ") || handler.startsWith('$'))
        return ZuString();
    std::string program(static_cast<const char*>(handler));
    program = program.substr(0, program.find_first_of(" \t"));
    std::string found;
    if (os::findProgram(program, found) && os::isExecutableFile(found))
        return ZuString();
    return ZuFormattedString("the handler %s is none of PHPFCGI, PHPBuildIn, FCGI <address> or "
                             "$, and %s is no program that can be run: its files answer 500",
                             static_cast<const char*>(handler), program.c_str());
}

// The pieces of text between separators, each trimmed; a text without separator is one piece.
std::vector<ZuString> cutAt(const ZuString& text, const char* separator)
{
    std::vector<ZuString> pieces;
    ZuString rest(text);
    ZuString left;
    ZuString right;
    while (rest.split(separator, left, right, true)) {
        pieces.push_back(left);
        rest = right;
    }
    rest.trim();
    pieces.push_back(rest);
    return pieces;
}

// The texts one after the other (paths may be longer than a formatted string holds).
ZuString joined(std::initializer_list<const char*> parts)
{
    ZuString out;
    for (const char* part : parts)
        out += part;
    return out;
}

ZuString withSlashes(const ZuString& path)
{
    ZuString out(path);
    out.replace('\\', '/');
    return out;
}

void logLine(CorvaneControl* control, const char* message)
{
    if (control != nullptr)
        control->log(message, 1, nullptr);
}

// Every worker builds its own table from the same files: what one reading of the configuration
// tells is told once, by the first worker that meets it.
bool firstToTell(unsigned reading, const std::string& message)
{
    static std::mutex lock;
    static unsigned toldReading = 0;
    static std::set<std::string> told;
    std::lock_guard<std::mutex> guard(lock);
    if (reading != toldReading) {
        told.clear();
        toldReading = reading;
    }
    return told.insert(message).second;
}

}  // namespace

VHostTable::VHostTable() : processId(0) {}

void VHostTable::build(ServerCFG& config, CorvaneControl* control)
{
    vHostHT.removeAll();
    serverFolders.clear();
    config.docPath.replace('\\', '/');
    getCurrentDirectoryUTF8(currDir);
    processId = static_cast<unsigned>(::getpid());

    tellReading = config.reading;
    tellControl = control;
    VHostCFG cfg;
    buildTemplate(config, cfg, control);
    vHostHT.put("", cfg);
    readHostFile(config.vhostFile, cfg, config);

    VHostCFG* defaultHost = entryOf("");
    while (vHostHT.hasMoreElements()) {
        VHostCFG& host = vHostHT.getCurrentEntry()->value;
        completeHost(host, &host == defaultHost ? nullptr : defaultHost);
    }
}

// The settings every host starts from: the default host's folders, the built-in virtual
// directories and the program folder's php.ini.
void VHostTable::buildTemplate(const ServerCFG& config, VHostCFG& cfg, CorvaneControl* control)
{
    cfg.cfgDir = "cfg";
    cfg.documentRoot = config.docPath;
    cfg.vDirs.put(ADMIN_PREFIX, VDir(joined({currDir, "/cvadmin/"})));
    cfg.phpIni = joined({currDir, "/", cfg.cfgDir, "/php.ini"});

    userDB.load("cfg/ftpuser.txt", config.docPath);
    while (userDB.hasMoreElements()) {
        const User& user = userDB.getCurrentValue();
        warnOfFolderInDocumentRoot(user, config, control);
        VDir dir(user.directory);
        dir.user = user.name;
        dir.loginRequired = true;
        dir.webDAV = true;
        // Keys are matched against lower-cased request paths.
        ZuString key(WEBDAV_USERS_PREFIX);
        key += user.name;
        key += "/";
        key.toLowerCase();
        cfg.vDirs.put(key, dir);
    }
    // The collection of every user's folder; it has no folder of its own, so no request path
    // below it is ever mapped onto the file system.
    VDir collection;
    collection.loginRequired = true;
    collection.webDAV = true;
    cfg.vDirs.put(WEBDAV_USERS_PREFIX, collection);
}

// A user's folder is written to by WebDAV and FTP; inside the document root, a script uploaded
// there (evil.php) runs for anyone who asks for its plain address. Allowed, as the user may be
// the site's own author, but told once per reading of the settings.
void VHostTable::warnOfFolderInDocumentRoot(const User& user, const ServerCFG& config,
                                            CorvaneControl* control)
{
    if (!os::staysInside(config.docPath, user.directory))
        return;
    ZuString message;
    message += "Warning: the folder ";
    message += user.directory;
    message += " of user ";
    message += user.name;
    message += " (cfg/ftpuser.txt) lies inside the document root ";
    message += config.docPath;
    message += ": what the user uploads by WebDAV or FTP, PHP scripts too, runs through its plain "
               "address; give the user a folder outside the document root";
    if (firstToTell(config.reading, static_cast<const char*>(message)))
        logLine(control, message);
}

void VHostTable::readHostFile(const char* path, VHostCFG& cfg, const ServerCFG& config)
{
    forEachLine(path, [&](ZuString& line, int number) {
        if (addHostLine(line, cfg, config) && !cfg.documentRoot.equals(config.docPath))
            warnOfMissingRoot(path, number, cfg);
    });
}

// A host whose document root does not exist answers every request with 404: told once per
// reading of the settings.
void VHostTable::warnOfMissingRoot(const char* path, int number, const VHostCFG& cfg)
{
    if (existsPath(cfg.documentRoot, 1))
        return;
    tellOnce(ZuFormattedString("Warning: %s line %d: the document root %s of %s does not exist: "
                               "its requests answer 404 until it is made",
                               path, number, static_cast<const char*>(cfg.documentRoot),
                               static_cast<const char*>(cfg.name)));
}

void VHostTable::tellOnce(const ZuString& message)
{
    if (firstToTell(tellReading, static_cast<const char*>(message)))
        logLine(tellControl, message);
}

bool VHostTable::addHostLine(ZuString line, VHostCFG& cfg, const ServerCFG& config)
{
    ZuString original(line);
    cfg.name = "";
    cfg.accessLog = "";
    ZuString left;
    ZuString right;
    bool named = line.split("=", left, right, true);
    if (named) {
        cfg.name = left;
        line = right;
    }
    ZuString domainList;
    ZuString documentRoot;
    if (line.indexOf(";") >= 0) {
        std::vector<ZuString> pieces = cutAt(line, ";");
        domainList = pieces[0];
        documentRoot = pieces[1];
        for (std::size_t i = 2; i < pieces.size(); ++i)
            cfg.accessLog = pieces[i];
    } else if (named) {
        domainList = line;
    }
    // An empty domain would take the default host's place.
    std::vector<ZuString> domains;
    for (const ZuString& domain : cutAt(domainList, ","))
        if (domain.length() > 0)
            domains.push_back(domain);
    if (domains.empty()) {
        tellOnce(ZuFormattedString("Virtual host line without domain skipped: %s",
                                   static_cast<const char*>(original)));
        return false;
    }
    // An empty document root would serve the file system from its root: the host serves
    // docPath instead.
    cfg.documentRoot = documentRoot.length() > 0 ? withSlashes(documentRoot) : config.docPath;
    for (const ZuString& domain : domains) {
        if (cfg.name.length() == 0)
            cfg.name = domain;
        cfg.cfgDir = joined({"cfg/vhost/", cfg.name});
        vHostHT.put(domain, cfg);
    }
    return true;
}

// The per-host files: MIME table, php.ini, virtual directories and script handlers. defaultHost
// is null for the default host itself, whose entries the others fall back to.
void VHostTable::completeHost(VHostCFG& host, const VHostCFG* defaultHost)
{
    if (defaultHost == nullptr)
        host.mimeTypes.load(joined({host.cfgDir, "/mime.txt"}));
    else
        host.mimeTypes = defaultHost->mimeTypes;

    if (existsPath(joined({host.cfgDir, "/php.ini"}), 0))
        host.phpIni = joined({currDir, "/", host.cfgDir, "/php.ini"});

    ZuString vdirFile = joined({host.cfgDir, "/vdir.txt"});
    if (existsPath(vdirFile, 0))
        readVDirFile(vdirFile, host.vDirs);
    else if (defaultHost != nullptr)
        host.vDirs = defaultHost->vDirs;

    ZuString cgiFile = joined({host.cfgDir, "/cgi.txt"});
    if (existsPath(cgiFile, 0))
        readHandlerFile(cgiFile, host.cgi, [this](const ZuString& line) { tellOnce(line); });
    else if (defaultHost != nullptr)
        host.cgi = defaultHost->cgi;
}

void VHostTable::readVDirFile(const char* path, VDirTable& out)
{
    forEachLine(path, [&out](ZuString& line, int) {
        ZuString prefix;
        ZuString folder;
        if (!line.split(";", prefix, folder, true) || folder.length() == 0)
            return;
        ZuString key;
        if (!prefix.startsWith("/"))
            key = "/";
        key += prefix;
        // "/docs" must not also serve "/docsx".
        if (key.charAt(key.length() - 1) != '/')
            key += "/";
        key.toLowerCase();
        out.put(key, VDir(withSlashes(folder)));
    });
}

void VHostTable::readHandlerFile(const char* path, ScriptHandlerTable& out, const Teller& tell)
{
    forEachLine(path, [&](ZuString& line, int number) {
        ZuString extensions;
        ZuString handler;
        if (!line.split(";", extensions, handler, true)) {
            if (tell)
                tell(ZuFormattedString("Warning: %s line %d: %s has no \";\" between the "
                                       "extensions and the handler; the line is skipped",
                                       path, number, static_cast<const char*>(line)));
            return;
        }
        if (tell) {
            ZuString problem = handlerProblem(handler);
            if (problem.length() > 0)
                tell(ZuFormattedString("Warning: %s line %d: %s", path, number,
                                       static_cast<const char*>(problem)));
        }
        // An empty key would occur in every path and hand every file to the handler.
        for (const ZuString& extension : cutAt(extensions, " "))
            if (extension.length() > 0)
                out.put(extension, handler);
    });
}

VHostCFG* VHostTable::find(const char* hostHeader)
{
    if (hostHeader != nullptr && *hostHeader != '\0') {
        if (vHostHT.containsKey(hostHeader))
            return entryOf(hostHeader);
        // A domain written with a leading "." serves every name whose part from its first "."
        // on it is.
        const char* dot = std::strchr(hostHeader, '.');
        if (dot != nullptr && dot != hostHeader && vHostHT.containsKey(dot))
            return entryOf(dot);
    }
    return &getDefaultHost();
}

VHostCFG& VHostTable::getDefaultHost()
{
    return *entryOf("");
}

VHostCFG* VHostTable::entryOf(const char* key)
{
    // The table owns its values and hands out const references only; the worker's requests
    // point at the entries they use.
    return const_cast<VHostCFG*>(&vHostHT.get(key));
}

const std::vector<std::string>& VHostTable::getServerFolders()
{
    // The settings (with the certificates' keys), the logs, and the admin panel's password file.
    static const char* const SERVER_FOLDERS[] = {"cfg", "log", "cvadmin/cfg"};
    if (serverFolders.empty()) {
        std::string programFolder =
            RequestPipeline::canonicalPath(static_cast<const char*>(currDir));
        for (const char* name : SERVER_FOLDERS)
            serverFolders.push_back(RequestPipeline::canonicalPath(programFolder + "/" + name));
    }
    return serverFolders;
}
