#include "runtime/ServerCFG.h"

#include "runtime/ConsoleOptions.h"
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

}  // namespace

ServerCFG::ServerCFG()
    : docPath(currentDirectory())
{
}

void ServerCFG::readConsoleConfig(const ConsoleOptions& options)
{
    ZuInitFile ini;
    openIfExists(ini, "cfg/init.txt");
    httpHost = textSetting(options.httpHost, ini, "httpHost", "localhost");
    httpPort = options.httpPort != 0 ? options.httpPort : decimalValue(ini.getValue("httpPort", "80"));
    docPath = textSetting(options.docPath, ini, "docPath", "");
    startURL = textSetting(options.startURL, ini, "startURL", "");
    autoFinish = options.autoFinish != 0 ? options.autoFinish : atoiSetting(ini, "autoFinish");
    httpsHost = textSetting(options.httpsHost, ini, "httpsHost", "");
    httpsPort = options.httpsPort != 0 ? options.httpsPort : atoiSetting(ini, "httpsPort");
    vhostFile = options.vhostFile;
    noHTTPS = options.noHTTPSGiven ? options.noHTTPS : ini.getFlagValue("noHTTPS", false);
    if (ini.isParam("indexFiles"))
        readIndexFiles(*this, ini.getValue("indexFiles", ""));

    if (httpHost.length() == 0)
        httpHost = "localhost";
    if (httpPort == 0)
        httpPort = 80;
    if (httpsHost.length() == 0)
        httpsHost = httpHost;
    if (httpsPort == 0)
        httpsPort = 443;
    if (docPath.length() == 0)
        docPath = currentDirectory();
    makeDocPathAbsolute(docPath);
    checkPort(httpPort, "HTTP");
    if (!noHTTPS)
        checkPort(httpsPort, "HTTPS");

    enableLog = ini.getFlagValue("enableLog", false);
    logFile = ini.getValue("logFile", "");
    logFormat = ini.getIntValue("logFormat", 0);
    logWithHostname = ini.getFlagValue("logWithHostname", false);

    openIfExists(ini, "cfg/speed.txt");
    threads = clampPoolSize(ini.getIntValue("threads", 15));
    receive_timeout = ini.getIntValue("receive_timeout", 10000);
    content_encoding = ini.getValue("content_encoding", "");
    fcgi_processes = clampPoolSize(ini.getIntValue("fcgi_processes", 15));
    fcgi_gateway_timeout = ini.getIntValue("fcgi_gateway_timeout", 10000);
    cronjob_timeout = atoiSetting(ini, "cronjob_timeout");
    cronjob_http_timeout = ini.getIntValue("cronjob_http_timeout", 3600000);
    convert_cgi_filenames = strcasecmp(ini.getValue("convert_cgi_filenames", ""), "latin2") == 0;
    htaccess_support = ini.getFlagValue("htaccess_support", false);
    show_directory_index = ini.getFlagValue("show_directory_index", false);
    keep_alive = ini.getFlagValue("keep_alive", false);
    keep_alive_max_requests = atoiSetting(ini, "keep_alive_max_requests");
    keep_alive_timeout = atoiSetting(ini, "keep_alive_timeout");
    if (keep_alive_max_requests < 2)
        keep_alive_max_requests = 10;
    if (keep_alive_timeout < 1)
        keep_alive_timeout = 5000;

    if (ZuSystem::existsFile("cfg/webdav.txt", false)) {
        ini.open("cfg/webdav.txt", "=");
        deleteRecursive = ini.getFlagValue("deleteRecursive", false);
    }

    if (ZuSystem::existsFile("cfg/dns.txt", false)) {
        ini.open("cfg/dns.txt", "=");
        enableDNSServer = ini.getFlagValue("enableDNSServer", false);
        dnsServerIP = ini.getValue("dnsServerIP", "");
        dnsForwardTo = ini.getValue("dnsForwardTo", "");
        enableDNSCache = ini.getFlagValue("enableDNSCache", false);
        dnsServerThreads = atoiSetting(ini, "dnsServerThreads");
        defaultTTL = atoiSetting(ini, "defaultTTL");
        if (dnsServerThreads < 1)
            dnsServerThreads = 5;
        if (defaultTTL < 1)
            defaultTTL = 3600;
        if (dnsServerIP.length() == 0)
            dnsServerIP = httpHost;
    }
}
