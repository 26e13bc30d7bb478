#pragma once
// ServerCFG: the server's settings, filled from cfg/init.txt, cfg/speed.txt, cfg/webdav.txt and
// cfg/dns.txt and overridden by the console program's options. A plain record held by value: the
// front end owns one, the server manager and every HTTP worker get copies.

#include "ZuString.h"

#include <cstdint>
#include <vector>

class CorvaneControl;
struct ConsoleOptions;

struct ServerCFG {
    static constexpr int MAX_INDEX_FILES = 10;
    // A well-known public resolver (the dnsPublicResolver default).
    static constexpr const char* DEFAULT_DNS_PUBLIC_RESOLVER = "8.8.8.8";
    // The document folder of the program folder, served when no docPath is set.
    static constexpr const char* DEFAULT_DOC_FOLDER = "htdocs";

    // Every field at its default below; docPath is the current directory.
    ServerCFG();

    // Fills the record as the console program does at every (re)start: the four files (each
    // read when it exists, all into one key table) and the command-line values of options, which
    // win wherever they were given. Relative paths are taken from the current directory (the
    // program folder). Without a docPath (or with an empty one) the document root is the program
    // folder's DEFAULT_DOC_FOLDER, and control (may be null) logs that as an error. Fields no
    // file key or option touches keep their values. Throws the file exceptions of a file that
    // exists but cannot be read (a FIFO or any other file that is not a regular one included),
    // ZuException "Invalid UTF8 characters in path or path too long" (id -1) for a relative
    // docPath the system cannot take, and SettingsException (id -1) for an HTTP or HTTPS port
    // outside 1..65535, naming the file and the key. Returns the warnings about values that
    // could not be used as written, one line each naming the file, the key, the value and what
    // is used instead ("Warning: cfg/speed.txt: threads=-5 is below 1; using 15"): no number
    // where a number belongs (the
    // default is used), a number below what the key allows (the default; for threads and
    // fcgi_processes 0 gives 1 and above 256 gives 256), a switch that is neither true, on, yes
    // nor false, off, no (false). Sets reading.
    std::vector<ZuString> readConsoleConfig(const ConsoleOptions& options,
                                            CorvaneControl* control = nullptr);
    // Fills the record as the desktop program does: cfg/init.txt (start URL under "openURL",
    // httpsHost always equal to httpHost, no autoFinish and no virtual-host file), then
    // cfg/speed.txt, whose missing integer keys read 0 before the clamps (so a missing threads
    // key gives one worker), then cfg/webdav.txt and cfg/dns.txt when they exist. A missing
    // cfg/init.txt or cfg/speed.txt ends the reading there; the defaults of empty hosts, zero
    // ports and an empty document path (with control's log line) apply in every case. Throws the
    // other file exceptions and the docPath exception of readConsoleConfig; ports are not checked
    // (the dialog validates). A value that cannot be used as written takes the default of
    // readConsoleConfig, and its warning line goes to control's log (level 1). Sets reading.
    void readDesktopConfig(CorvaneControl* control = nullptr);
    // Rewrites cfg/init.txt (through a temporary file) with the desktop program's keys only:
    // httpHost, httpPort, docPath, httpsHost (= httpHost, also in the record), httpsPort,
    // noHTTPS, openURL, forceGUIAutostart, enableLog, logFile, logFormat, logWithHostname and
    // indexFiles. Throws ZuFileException when the file cannot be written.
    void writeDesktopConfig();

    ZuString httpHost = "localhost";      // comma list of HTTP listen hosts; "all" = every address
    int httpPort = 80;                    // for list entries without their own port
    ZuString httpsHost = "localhost";     // comma list of HTTPS listen hosts
    int httpsPort = 443;
    ZuString docPath;                     // document root of the default host (absolute)
    ZuString indexFiles[MAX_INDEX_FILES] = {"index.php", "index.html", "index.htm"};
    ZuString serverAdmin;                 // SERVER_ADMIN for scripts; no key sets it
    ZuString startURL;                    // opened in the browser after every start
    bool noHTTPS = false;
    int autoFinish = 0;                   // console: 0 run, x > 0 seconds, x < 0 requests
    ZuString vhostFile = "cfg/vhost.txt";
    int threads = 15;                     // HTTP workers, 1..256
    int receive_timeout = 30000;          // ms, every accepted connection
    ZuString content_encoding = "deflate";
    int fcgi_processes = 15;              // PHP FastCGI pool size, 1..256
    int fcgi_gateway_timeout = 30000;     // ms
    int cronjob_timeout = 3600000;        // ms, command jobs
    int cronjob_http_timeout = 3600000;   // ms, URL jobs
    bool convert_cgi_filenames = false;   // script file names converted to Latin-1
    bool htaccess_support = false;
    int indexFilesCount = 3;              // used entries of indexFiles
    bool deleteRecursive = true;          // WebDAV DELETE of folders with content
    bool show_directory_index = true;
    bool forceGUIAutostart = false;       // desktop only
    bool enableDNSServer = false;
    bool enableDNSCache = true;
    ZuString dnsServerIP;
    ZuString dnsForwardTo;
    // Upstream name server when neither dnsForwardTo nor /etc/resolv.conf names one; "false"
    // switches that fallback off.
    ZuString dnsPublicResolver{DEFAULT_DNS_PUBLIC_RESOLVER};
    int defaultTTL = 3600;                // seconds
    int dnsServerThreads = 5;
    bool autostarted = false;             // desktop program started with "-autostart"
    bool enableLog = false;               // access log
    int logFormat = 0;
    bool logWithHostname = false;
    bool keep_alive = true;
    int keep_alive_max_requests = 10;
    int keep_alive_timeout = 5000;        // ms
    int max_connections = 10000;          // open connections at most
    int max_connections_per_address = 256;  // per client address without a request; 0: any
    int max_queued_requests = 1024;       // complete requests waiting for a worker, then 503
    int min_send_rate = 1024;             // bytes/s over receive_timeout, else closed; 0: none
    int listen_backlog = 0;               // listen queue; 0: the system's largest
    int event_loops = 0;                  // event loops (threads) per listener; 0: one per core
    std::int64_t max_request_body = 1073741824;  // bytes of a request body a worker gets; 0: any
    std::int64_t max_spool = 0;           // bytes of answers spooled to disk in all; 0: half the
                                          // free space of the spool's file system
    std::int64_t max_spool_per_address = 0;  // of max_spool, one client address's; 0: an eighth
    ZuString logFile;                     // access-log file name pattern
    // The number of the reading that filled the record (each reading of the process gets a new
    // one; 0: none), so what every copy of one reading tells is told once.
    unsigned reading = 0;
};
