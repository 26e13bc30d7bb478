#include "runtime/ServerCFG.h"

#include "runtime/ConsoleOptions.h"
#include "runtime/CorvaneControl.h"
#include "runtime/DecimalText.h"

#include "OsText.h"
#include "ZuException.h"
#include "ZuInitFile.h"
#include "ZuStringTokenizer.h"
#include "ZuSystem.h"

#include <strings.h>

namespace {

ZuString currentDirectory()
{
    ZuString dir;
    ZuSystem::getCurrentDirectory(dir);
    return dir;
}

void openIfExists(ZuInitFile& ini, const char* path)
{
    if (ZuSystem::existsFile(path, false))
        ini.open(path, "=");
}

// The option's text when it was given, else the key's value.
ZuString textSetting(const ZuString& option, const ZuInitFile& ini, const char* key,
                     const char* defaultValue)
{
    return option.length() > 0 ? option : ZuString(ini.getValue(key, defaultValue));
}

int atoiSetting(const ZuInitFile& ini, const char* key)
{
    return decimalValue(ini.getValue(key, ""));
}

// An integer setting; a value below floor (or one that is no number) takes the default.
int boundedSetting(const ZuInitFile& ini, const char* key, int defaultValue, int floor)
{
    int value = ini.getIntValue(key, defaultValue);
    return value < floor ? defaultValue : value;
}

// Number of workers or processes: compared as an unsigned number, so a negative value counts as
// above the limit.
int clampPoolSize(int value)
{
    if (static_cast<unsigned>(value) > 256u)
        return 256;
    return value == 0 ? 1 : value;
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

void checkPort(int port, const char* kind)
{
    if (port < 1 || port > 65535)
        throw ZuException(
            ZuFormattedString("Invalid %s port %d: a port must lie between 1 and 65535", kind, port),
            -1);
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
void readListenSettings(ServerCFG& cfg, const ZuInitFile& ini, const ConsoleOptions& options,
                        CorvaneControl* control)
{
    cfg.httpHost = textSetting(options.httpHost, ini, "httpHost", "localhost");
    cfg.httpPort = options.httpPort != 0 ? options.httpPort
                                         : decimalValue(ini.getValue("httpPort", "80"));
    cfg.docPath = textSetting(options.docPath, ini, "docPath", "");
    cfg.startURL = textSetting(options.startURL, ini, "startURL", "");
    cfg.autoFinish = options.autoFinish != 0 ? options.autoFinish : atoiSetting(ini, "autoFinish");
    cfg.httpsHost = textSetting(options.httpsHost, ini, "httpsHost", "");
    cfg.httpsPort = options.httpsPort != 0 ? options.httpsPort : atoiSetting(ini, "httpsPort");
    cfg.vhostFile = options.vhostFile;
    cfg.noHTTPS = options.noHTTPSGiven ? options.noHTTPS : ini.getFlagValue("noHTTPS", false);
    if (ini.isParam("indexFiles"))
        readIndexFiles(cfg, ini.getValue("indexFiles", ""));

    applyListenDefaults(cfg, control);
    checkPort(cfg.httpPort, "HTTP");
    if (!cfg.noHTTPS)
        checkPort(cfg.httpsPort, "HTTPS");
}

void readAccessLogSettings(ServerCFG& cfg, const ZuInitFile& ini)
{
    cfg.enableLog = ini.getFlagValue("enableLog", false);
    cfg.logFile = ini.getValue("logFile", "");
    cfg.logFormat = ini.getIntValue("logFormat", 0);
    cfg.logWithHostname = ini.getFlagValue("logWithHostname", false);
}

void clampKeepAlive(ServerCFG& cfg)
{
    if (cfg.keep_alive_max_requests < 2)
        cfg.keep_alive_max_requests = 10;
    if (cfg.keep_alive_timeout < 1)
        cfg.keep_alive_timeout = 5000;
}

// Connection limits.
void readConnectionLimits(ServerCFG& cfg, const ZuInitFile& ini)
{
    cfg.max_connections = boundedSetting(ini, "max_connections", 10000, 1);
    cfg.max_connections_per_address = boundedSetting(ini, "max_connections_per_address", 256, 0);
    cfg.max_queued_requests = boundedSetting(ini, "max_queued_requests", 1024, 0);
    cfg.min_send_rate = boundedSetting(ini, "min_send_rate", 1024, 0);
    cfg.listen_backlog = boundedSetting(ini, "listen_backlog", 0, 0);
}

// cfg/speed.txt (looked up whether the file exists or not): workers, time-outs, switches.
void readSpeedSettings(ServerCFG& cfg, const ZuInitFile& ini)
{
    cfg.threads = clampPoolSize(ini.getIntValue("threads", 15));
    cfg.receive_timeout = ini.getIntValue("receive_timeout", 10000);
    cfg.content_encoding = ini.getValue("content_encoding", "");
    cfg.fcgi_processes = clampPoolSize(ini.getIntValue("fcgi_processes", 15));
    cfg.fcgi_gateway_timeout = ini.getIntValue("fcgi_gateway_timeout", 10000);
    cfg.cronjob_timeout = atoiSetting(ini, "cronjob_timeout");
    cfg.cronjob_http_timeout = ini.getIntValue("cronjob_http_timeout", 3600000);
    cfg.convert_cgi_filenames =
        strcasecmp(ini.getValue("convert_cgi_filenames", ""), "latin2") == 0;
    cfg.htaccess_support = ini.getFlagValue("htaccess_support", false);
    cfg.show_directory_index = ini.getFlagValue("show_directory_index", false);
    cfg.keep_alive = ini.getFlagValue("keep_alive", false);
    cfg.keep_alive_max_requests = atoiSetting(ini, "keep_alive_max_requests");
    cfg.keep_alive_timeout = atoiSetting(ini, "keep_alive_timeout");
    clampKeepAlive(cfg);
    readConnectionLimits(cfg, ini);
}

void readDnsSettings(ServerCFG& cfg, const ZuInitFile& ini)
{
    cfg.enableDNSServer = ini.getFlagValue("enableDNSServer", false);
    cfg.dnsServerIP = ini.getValue("dnsServerIP", "");
    cfg.dnsForwardTo = ini.getValue("dnsForwardTo", "");
    cfg.dnsPublicResolver = ini.getValue("dnsPublicResolver", ServerCFG::DEFAULT_DNS_PUBLIC_RESOLVER);
    cfg.enableDNSCache = ini.getFlagValue("enableDNSCache", false);
    cfg.dnsServerThreads = atoiSetting(ini, "dnsServerThreads");
    cfg.defaultTTL = atoiSetting(ini, "defaultTTL");
    if (cfg.dnsServerThreads < 1)
        cfg.dnsServerThreads = 5;
    if (cfg.defaultTTL < 1)
        cfg.defaultTTL = 3600;
    if (cfg.dnsServerIP.length() == 0)
        cfg.dnsServerIP = cfg.httpHost;
}

// cfg/webdav.txt and cfg/dns.txt, each only when it exists.
void readOptionalFiles(ServerCFG& cfg, ZuInitFile& ini)
{
    if (ZuSystem::existsFile("cfg/webdav.txt", false)) {
        ini.open("cfg/webdav.txt", "=");
        cfg.deleteRecursive = ini.getFlagValue("deleteRecursive", false);
    }
    if (ZuSystem::existsFile("cfg/dns.txt", false)) {
        ini.open("cfg/dns.txt", "=");
        readDnsSettings(cfg, ini);
    }
}

}  // namespace

ServerCFG::ServerCFG()
    : docPath(currentDirectory())
{
}

void ServerCFG::readConsoleConfig(const ConsoleOptions& options, CorvaneControl* control)
{
    // One key table serves all four files: a key of an earlier file is found when a later file
    // lacks it.
    ZuInitFile ini;
    openIfExists(ini, "cfg/init.txt");
    readListenSettings(*this, ini, options, control);
    readAccessLogSettings(*this, ini);
    openIfExists(ini, "cfg/speed.txt");
    readSpeedSettings(*this, ini);
    readOptionalFiles(*this, ini);
}

void ServerCFG::readDesktopConfig(CorvaneControl* control)
{
    ZuInitFile ini;
    // A missing file ends the reading; the defaults below still apply.
    do {
        if (!ZuSystem::existsFile("cfg/init.txt", false)) {
            docPath.clear();  // no document path was set: the default folder, with a log line
            break;
        }
        ini.open("cfg/init.txt", "=");
        httpHost = ini.getValue("httpHost", "");
        httpPort = atoiSetting(ini, "httpPort");
        httpsPort = atoiSetting(ini, "httpsPort");
        noHTTPS = ini.getFlagValue("noHTTPS", false);
        docPath = ini.getValue("docPath", "");
        startURL = ini.getValue("openURL", "");
        httpsHost = httpHost;
        forceGUIAutostart = ini.getFlagValue("forceGUIAutostart", false);
        readAccessLogSettings(*this, ini);
        if (ini.isParam("indexFiles"))
            readIndexFiles(*this, ini.getValue("indexFiles", ""));

        if (!ZuSystem::existsFile("cfg/speed.txt", false))
            break;
        ini.open("cfg/speed.txt", "=");
        threads = clampPoolSize(atoiSetting(ini, "threads"));
        receive_timeout = atoiSetting(ini, "receive_timeout");
        fcgi_processes = clampPoolSize(atoiSetting(ini, "fcgi_processes"));
        fcgi_gateway_timeout = atoiSetting(ini, "fcgi_gateway_timeout");
        cronjob_timeout = atoiSetting(ini, "cronjob_timeout");
        cronjob_http_timeout = atoiSetting(ini, "cronjob_http_timeout");
        content_encoding = ini.getValue("content_encoding", "");
        convert_cgi_filenames =
            strcasecmp(ini.getValue("convert_cgi_filenames", ""), "latin2") == 0;
        htaccess_support = ini.getFlagValue("htaccess_support", false);
        show_directory_index = ini.getFlagValue("show_directory_index", false);
        keep_alive = ini.getFlagValue("keep_alive", false);
        keep_alive_max_requests = atoiSetting(ini, "keep_alive_max_requests");
        keep_alive_timeout = atoiSetting(ini, "keep_alive_timeout");
        clampKeepAlive(*this);
        readConnectionLimits(*this, ini);

        readOptionalFiles(*this, ini);
    } while (false);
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
