#pragma once
// ConsoleOptions: the command-line options of corvane_cmd and their parser. An empty text or a 0
// means "not given" to the configuration reader.

#include "ZuString.h"

struct ConsoleOptions {
    ZuString httpHost;
    ZuString httpsHost;
    ZuString docPath;
    ZuString startURL;
    ZuString vhostFile = "cfg/vhost.txt";
    int httpPort = 0;
    int httpsPort = 0;
    int autoFinish = 0;
    int logLevel = 1;
    bool version = false;
    bool help = false;
    bool noHTTPS = false;
    bool noHTTPSGiven = false;
    bool hideWindow = false;
    bool withDnsServer = false;
    // "--new-cvadmin-password" was met; parsing stopped there.
    bool newCvadminPassword = false;

    // Examines every word in order (the program name included): "--help" and "--version" set
    // their flag and stop; "--new-cvadmin-password" sets its flag and stops; "--hide-window",
    // "--no-https" and "--with-dns-server" set flags; a word with "=" is cut at its first "="
    // into a trimmed name and value and sets the option of that exact name; other words are
    // ignored. A later occurrence replaces an earlier value. Throws ZuException "<path> not
    // found" (id -1) when --cfg-file-vhost names no existing file.
    void parse(int argc, const char* const* argv);
};

// The text printed for --version: the banner and the build date, each with CR LF.
ZuString consoleVersionText();
// The text printed for --help (no line end after its last sentence).
ZuString consoleUsageText();
