#pragma once
// ConsoleOptions: the command-line options of corvane_cmd and their parser. An empty text or a 0
// means "not given" to the configuration reader.

#include "ZuString.h"

#include <vector>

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
    // Why the command line is refused: the first word that is no option of this program, or an
    // option value that cannot be used, in one line ("" when every word was understood).
    ZuString error;
    // Words that were ignored, each told in one line for the log ("Warning: ...").
    std::vector<ZuString> warnings;

    // Examines every word after the program name in order: "--help" and "--version" set their
    // flag and stop; "--new-cvadmin-password" sets its flag and stops; "--hide-window",
    // "--no-https" and "--with-dns-server" set flags; a word with "=" is cut at its first "="
    // into a trimmed name and value and sets the option of that exact name. A later occurrence
    // replaces an earlier value. "--with-dns-server=<value>" is ignored with a warning (the
    // switch takes no value). A word that names no option (or gives a value to another flag), a
    // port that is no number from 0 to 65535 (0: not given), a log level that is no number from
    // 0 to 3 and an auto-finish value that is no whole number are refused: error names the
    // first such word and parsing goes on. "-autostart", which the server manager reads, is
    // accepted as it stands. Throws ZuException "<path> not found" (id -1) when
    // --cfg-file-vhost names no existing file.
    void parse(int argc, const char* const* argv);
};

// The text printed for --version: the banner and the build date, each with CR LF.
ZuString consoleVersionText();
// The usage text (no line end after its last sentence; --help prints one after it), naming
// the program as programName: the base name of the program's path as it was called.
ZuString consoleUsageText(const char* programName);
// The base name of argv[0] ("corvane_cmd" when it is missing or empty).
ZuString consoleProgramName(int argc, const char* const* argv);
