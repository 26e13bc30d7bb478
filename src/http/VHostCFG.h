#pragma once
// VHostCFG and VDir: one virtual host of a worker's host table, and one virtual directory of a
// host. Plain records, copied by value; each worker thread owns its copies (VHostTable builds
// them), so they need no lock.

#include "MimeTypes.h"
#include "ZuHashtable.h"
#include "ZuString.h"

// One virtual directory: a URI prefix mapped to a folder.
struct VDir {
    // Both texts empty, no login, no WebDAV.
    VDir() = default;
    // A directory without login and without WebDAV.
    explicit VDir(const char* directory) : directory(directory) {}

    ZuString directory;          // the mapped folder; empty for the "/webdav-users/" collection
    ZuString user;               // the one user allowed in; empty = any user of the user database
    bool loginRequired = false;  // a Basic login is required
    bool webDAV = false;         // WebDAV methods are served here
};

// Virtual directories by URI prefix (lower case, ending in "/"), in insertion order.
using VDirTable = ZuHashtable<ZuString, VDir, const char*, const VDir&>;
// Script handlers: extension (".php") to handler text, in insertion order.
using ScriptHandlerTable = ZuHashtable<ZuString, ZuString, const char*, const ZuString&>;

// One virtual host. Every text starts empty, both tables empty, the MIME table with its default
// type only.
struct VHostCFG {
    ZuString name;          // host name; empty for the default host
    ZuString documentRoot;  // document root with "/" separators
    ZuString cfgDir;        // configuration folder ("cfg" or "cfg/vhost/<name>")
    ZuString phpIni;        // absolute path of the php.ini used by this host's scripts
    ZuString accessLog;     // access-log file name pattern; empty = the global one
    VDirTable vDirs;        // virtual directories
    ScriptHandlerTable cgi; // script handlers
    MimeTypes mimeTypes;    // extension to MIME type
};
