#include "runtime/ServerCFG.h"

#include "runtime/ConsoleOptions.h"
#include "runtime/CorvaneControl.h"
#include "runtime/DecimalText.h"
#include "runtime/SettingFiles.h"

#include "OsText.h"
#include "ZuException.h"
#include "ZuInitFile.h"
#include "ZuStringTokenizer.h"
#include "ZuSystem.h"

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

ZuString currentDirectory()
{
    ZuString dir;
    ZuSystem::getCurrentDirectory(dir);
    return dir;
}

// The option's text when it was given, else the key's value.
ZuString textSetting(const ZuString& option, const ZuInitFile& ini, const char* key,
                     const char* defaultValue)
{
    return option.length() > 0 ? option : ZuString(ini.getValue(key, defaultValue));
}

// Number of workers or processes: compared as an unsigned number, so a negative value counts as
// above the limit.
int clampPoolSize(int value)
{
    if (static_cast<unsigned>(value) > 256u)
        return 256;
    return value == 0 ? 1 : value;
}

// Number of workers or processes, 1 to 256: missing, no number or negative: defaultValue; 0
// gives 1 and more than 256 gives 256, each told.
int poolSizeSetting(SettingFiles& files, const char* key, int defaultValue)
{
    int value = defaultValue;
    if (!files.number(key, defaultValue, value))
        return defaultValue;
    if (value < 0) {
        files.warn(key, "is below 1", std::to_string(defaultValue).c_str());
        return defaultValue;
    }
    int used = clampPoolSize(value);
    if (used != value)
        files.warn(key, value == 0 ? "is below 1" : "is above 256", std::to_string(used).c_str());
    return used;
}

// A port setting of the console reader: missing or no number gives defaultValue (0 there is the
// default port); a number outside 1..65535 is refused later with its own error.
int portSetting(SettingFiles& files, const char* key, int defaultValue)
{
    int value = 0;
    return files.number(key, defaultValue, value) ? value : defaultValue;
}

// A number of the desktop reading, where a missing key reads 0; a value that is no number or
// lies below floor takes defaultValue and is told, as in the console reading.
int desktopNumber(SettingFiles& files, const char* key, int defaultValue, int floor)
{
    return files.table().isParam(key) ? files.integer(key, defaultValue, floor) : 0;
}

// A pool size of the desktop reading: a missing key reads 0, which gives 1.
int desktopPoolSize(SettingFiles& files, const char* key)
{
    return files.table().isParam(key) ? poolSizeSetting(files, key, 15) : clampPoolSize(0);
}

void readIndexFiles(ServerCFG& cfg, const char* value)
{
    ZuStringTokenizer pieces(value, ",", true);
    cfg.indexFilesCount = 0;
    if (pieces.size() == 0) {
        if (*value != 0)
            cfg.indexFiles[cfg.indexFilesCount++] = value;
        return;
    }
    while (pieces.hasMoreElements()) {
        const char* piece = pieces.nextValue();
        if (cfg.indexFilesCount < ServerCFG::MAX_INDEX_FILES)
            cfg.indexFiles[cfg.indexFilesCount++] = piece;
    }
}

// A relative document path becomes absolute below the current directory: "./www" and "www"
// give <cwd>/www, "." gives <cwd>, "../www" gives <cwd>/../www.
void makeDocPathAbsolute(ZuString& docPath)
{
    if (!os::isUsablePath(docPath))
        throw ZuException("Invalid UTF8 characters in path or path too long", -1);
    if (docPath.startsWith('/'))
        return;
    const char* rest = docPath;
    if (rest[0] == '.' && (rest[1] == '/' || rest[1] == 0))
        ++rest;
    if (rest[0] == '/')
        ++rest;
    ZuString absolute = currentDirectory();
    if (*rest != 0) {
        if (!absolute.equals("/"))
            absolute += "/";
        absolute += rest;
    }
    docPath = absolute;
}

// A port read from a file (the command line's ports are checked by the option parser) must be
// one TCP has: the error names the file and the key.
void checkPort(const SettingFiles& files, const char* key, int port)
{
    if (port >= 1 && port <= 65535)
        return;
    const char* file = files.fileOf(key);
    throw SettingsException(ZuFormattedString(
        "%s: %s=%s is not a port: a port is a number from 1 to 65535",
        *file != 0 ? file : "cfg/init.txt", key, files.table().getValue(key, "")));
}

// Without a document path (no cfg/init.txt, none in it, an empty value, or a file that is no
// settings file at all) the server would publish its own program folder: the shipped document
// folder htdocs serves instead, and the administrator is told so.
void applyDocPathDefault(ServerCFG& cfg, CorvaneControl* control)
{
    ZuString folder = currentDirectory();
    if (!folder.equals("/"))
        folder += "/";
    folder += ServerCFG::DEFAULT_DOC_FOLDER;
    cfg.docPath = folder;
    if (control != nullptr)
        control->log(ZuFormattedString("cfg/init.txt names no usable docPath: the document root "
                                       "is %s",
                                       static_cast<const char*>(folder)),
                     -1, nullptr);
}

// Empty hosts, zero ports and an empty document path get their defaults; the document path is
// made absolute.
void applyListenDefaults(ServerCFG& cfg, CorvaneControl* control)
{
    if (cfg.httpHost.length() == 0)
        cfg.httpHost = "localhost";
    if (cfg.httpPort == 0)
        cfg.httpPort = 80;
    if (cfg.httpsHost.length() == 0)
        cfg.httpsHost = cfg.httpHost;
    if (cfg.httpsPort == 0)
        cfg.httpsPort = 443;
    if (cfg.docPath.length() == 0)
        applyDocPathDefault(cfg, control);
    makeDocPathAbsolute(cfg.docPath);
}

// cfg/init.txt and the options: hosts, ports, document root, start URL, auto-finish.
void readListenSettings(ServerCFG& cfg, SettingFiles& files, const ConsoleOptions& options,
                        CorvaneControl* control)
{
    const ZuInitFile& ini = files.table();
    cfg.httpHost = textSetting(options.httpHost, ini, "httpHost", "localhost");
    cfg.httpPort = options.httpPort != 0 ? options.httpPort : portSetting(files, "httpPort", 80);
    cfg.docPath = textSetting(options.docPath, ini, "docPath", "");
    cfg.startURL = textSetting(options.startURL, ini, "startURL", "");
    cfg.autoFinish = options.autoFinish != 0 ? options.autoFinish
                                             : files.integer("autoFinish", 0, INT_MIN + 1);
    cfg.httpsHost = textSetting(options.httpsHost, ini, "httpsHost", "");
    cfg.httpsPort = options.httpsPort != 0 ? options.httpsPort
                                           : portSetting(files, "httpsPort", 443);
    cfg.vhostFile = options.vhostFile;
    cfg.noHTTPS = options.noHTTPSGiven ? options.noHTTPS : files.flag("noHTTPS", false);
    if (ini.isParam("indexFiles"))
        readIndexFiles(cfg, ini.getValue("indexFiles", ""));

    applyListenDefaults(cfg, control);
    checkPort(files, "httpPort", cfg.httpPort);
    if (!cfg.noHTTPS)
        checkPort(files, "httpsPort", cfg.httpsPort);
}

void readAccessLogSettings(ServerCFG& cfg, SettingFiles& files)
{
    cfg.enableLog = files.flag("enableLog", false);
    cfg.logFile = files.table().getValue("logFile", "");
    // 0 is the long line; every other number, a negative one too, the short line.
    cfg.logFormat = files.integer("logFormat", 0, INT_MIN + 1);
    cfg.logWithHostname = files.flag("logWithHostname", false);
}

void clampKeepAlive(ServerCFG& cfg)
{
    if (cfg.keep_alive_max_requests < 2)
        cfg.keep_alive_max_requests = 10;
    if (cfg.keep_alive_timeout < 1)
        cfg.keep_alive_timeout = 5000;
}

// Connection limits: a value below its floor, or no number, takes the default.
void readConnectionLimits(ServerCFG& cfg, SettingFiles& files)
{
    cfg.max_connections = files.integer("max_connections", 10000, 1);
    cfg.max_connections_per_address = files.integer("max_connections_per_address", 256, 0);
    cfg.max_queued_requests = files.integer("max_queued_requests", 1024, 0);
    cfg.min_send_rate = files.integer("min_send_rate", 1024, 0);
    cfg.listen_backlog = files.integer("listen_backlog", 0, 0);
    cfg.event_loops = std::min(files.integer("event_loops", 0, 0), 256);
    cfg.max_request_body = files.bytes("max_request_body", cfg.max_request_body);
    cfg.max_spool = files.bytes("max_spool", 0);
    cfg.max_spool_per_address = files.bytes("max_spool_per_address", 0);
}

// cfg/speed.txt (looked up whether the file exists or not): workers, time-outs, switches. A
// negative time-out, or one that is no number, takes the default.
void readSpeedSettings(ServerCFG& cfg, SettingFiles& files)
{
    const ZuInitFile& ini = files.table();
    cfg.threads = poolSizeSetting(files, "threads", 15);
    cfg.receive_timeout = files.integer("receive_timeout", 10000, 0);
    cfg.content_encoding = ini.getValue("content_encoding", "");
    cfg.fcgi_processes = poolSizeSetting(files, "fcgi_processes", 15);
    cfg.fcgi_gateway_timeout = files.integer("fcgi_gateway_timeout", 10000, 0);
    cfg.cronjob_timeout = files.integer("cronjob_timeout", 0, 0);
    cfg.cronjob_http_timeout = files.integer("cronjob_http_timeout", 3600000, 0);
    cfg.convert_cgi_filenames =
        strcasecmp(ini.getValue("convert_cgi_filenames", ""), "latin2") == 0;
    cfg.htaccess_support = files.flag("htaccess_support", false);
    cfg.show_directory_index = files.flag("show_directory_index", false);
    cfg.keep_alive = files.flag("keep_alive", false);
    // Below 2 requests or 1 ms (also missing) the defaults 10 and 5000 apply.
    cfg.keep_alive_max_requests = files.integer("keep_alive_max_requests", 10, 2);
    cfg.keep_alive_timeout = files.integer("keep_alive_timeout", 5000, 1);
    readConnectionLimits(cfg, files);
}

void readDnsSettings(ServerCFG& cfg, SettingFiles& files)
{
    const ZuInitFile& ini = files.table();
    cfg.enableDNSServer = files.flag("enableDNSServer", false);
    cfg.dnsServerIP = ini.getValue("dnsServerIP", "");
    cfg.dnsForwardTo = ini.getValue("dnsForwardTo", "");
    cfg.dnsPublicResolver = ini.getValue("dnsPublicResolver", ServerCFG::DEFAULT_DNS_PUBLIC_RESOLVER);
    cfg.enableDNSCache = files.flag("enableDNSCache", false);
    // Missing or below 1: 5 workers and 3600 seconds.
    cfg.dnsServerThreads = files.integer("dnsServerThreads", 5, 1);
    cfg.defaultTTL = files.integer("defaultTTL", 3600, 1);
    if (cfg.dnsServerIP.length() == 0)
        cfg.dnsServerIP = cfg.httpHost;
}

// cfg/webdav.txt and cfg/dns.txt, each only when it exists.
void readOptionalFiles(ServerCFG& cfg, SettingFiles& files)
{
    if (ZuSystem::existsFile("cfg/webdav.txt", false)) {
        files.open("cfg/webdav.txt");
        cfg.deleteRecursive = files.flag("deleteRecursive", false);
    }
    if (ZuSystem::existsFile("cfg/dns.txt", false)) {
        files.open("cfg/dns.txt");
        readDnsSettings(cfg, files);
    }
}

// Every reading of the configuration gets its own number.
std::atomic<unsigned> readings{0};

}  // namespace

ServerCFG::ServerCFG()
    : docPath(currentDirectory())
{
}

std::vector<ZuString> ServerCFG::readConsoleConfig(const ConsoleOptions& options,
                                                 CorvaneControl* control)
{
    reading = ++readings;
    // One key table serves all four files: a key of an earlier file is found when a later file
    // lacks it.
    std::vector<ZuString> warnings;
    SettingFiles files(&warnings);
    files.openIfExists("cfg/init.txt");
    readListenSettings(*this, files, options, control);
    readAccessLogSettings(*this, files);
    files.openIfExists("cfg/speed.txt");
    readSpeedSettings(*this, files);
    readOptionalFiles(*this, files);
    return warnings;
}

void ServerCFG::readDesktopConfig(CorvaneControl* control)
{
    reading = ++readings;
    std::vector<ZuString> warnings;
    SettingFiles files(&warnings);
    const ZuInitFile& ini = files.table();
    // A missing file ends the reading; the defaults below still apply.
    do {
        if (!ZuSystem::existsFile("cfg/init.txt", false)) {
            docPath.clear();  // no document path was set: the default folder, with a log line
            break;
        }
        files.open("cfg/init.txt");
        httpHost = ini.getValue("httpHost", "");
        httpPort = portSetting(files, "httpPort", 80);
        httpsPort = portSetting(files, "httpsPort", 443);
        noHTTPS = files.flag("noHTTPS", false);
        docPath = ini.getValue("docPath", "");
        startURL = ini.getValue("openURL", "");
        httpsHost = httpHost;
        forceGUIAutostart = files.flag("forceGUIAutostart", false);
        readAccessLogSettings(*this, files);
        if (ini.isParam("indexFiles"))
            readIndexFiles(*this, ini.getValue("indexFiles", ""));

        if (!ZuSystem::existsFile("cfg/speed.txt", false))
            break;
        files.open("cfg/speed.txt");
        threads = desktopPoolSize(files, "threads");
        receive_timeout = desktopNumber(files, "receive_timeout", 10000, 0);
        fcgi_processes = desktopPoolSize(files, "fcgi_processes");
        fcgi_gateway_timeout = desktopNumber(files, "fcgi_gateway_timeout", 10000, 0);
        cronjob_timeout = desktopNumber(files, "cronjob_timeout", 0, 0);
        cronjob_http_timeout = desktopNumber(files, "cronjob_http_timeout", 3600000, 0);
        content_encoding = ini.getValue("content_encoding", "");
        convert_cgi_filenames =
            strcasecmp(ini.getValue("convert_cgi_filenames", ""), "latin2") == 0;
        htaccess_support = files.flag("htaccess_support", false);
        show_directory_index = files.flag("show_directory_index", false);
        keep_alive = files.flag("keep_alive", false);
        keep_alive_max_requests = desktopNumber(files, "keep_alive_max_requests", 10, 2);
        keep_alive_timeout = desktopNumber(files, "keep_alive_timeout", 5000, 1);
        clampKeepAlive(*this);
        readConnectionLimits(*this, files);

        readOptionalFiles(*this, files);
    } while (false);
    if (control != nullptr) {
        for (const ZuString& warning : warnings)
            control->log(warning, 1, nullptr);
    }
    applyListenDefaults(*this, control);
}

void ServerCFG::writeDesktopConfig()
{
    httpsHost = httpHost;
    ZuString names;
    for (int i = 0; i < indexFilesCount && i < MAX_INDEX_FILES; ++i) {
        if (i > 0)
            names += ",";
        names += indexFiles[i];
    }
    ZuInitFile ini;
    ini.putValue("httpHost", httpHost);
    ini.putValue("httpPort", static_cast<ZuULong>(static_cast<unsigned>(httpPort)));
    ini.putValue("docPath", docPath);
    ini.putValue("httpsHost", httpsHost);
    ini.putValue("httpsPort", static_cast<ZuULong>(static_cast<unsigned>(httpsPort)));
    ini.putValue("noHTTPS", noHTTPS);
    ini.putValue("openURL", startURL);
    ini.putValue("forceGUIAutostart", forceGUIAutostart);
    ini.putValue("enableLog", enableLog);
    ini.putValue("logFile", logFile);
    ini.putValue("logFormat", logFormat);
    ini.putValue("logWithHostname", logWithHostname);
    ini.putValue("indexFiles", names);
    ini.save("cfg/init.txt", "=");
}
