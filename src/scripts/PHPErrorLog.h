#pragma once
// PHPErrorLog: the file PHP's errors go to when the php.ini in use sets no error_log, and the
// settings that give it to PHP. Without one, php-cgi hands its errors to the FastCGI error
// stream (logged only at --loglevel=2) and the embedded engine prints them on the console; a
// php.ini that promises "errors are logged" should leave them in a file. The server therefore
// sets error_log to <program folder>/log/php_error.log, always below what the php.ini says:
// a php.ini that sets error_log (also to an empty value, which keeps PHP's own default) keeps it.
//
// The answer of a php.ini is kept while the file's size and change time stay the same, so a
// request does not read the file again. Thread-safe.

#include "ZuString.h"

#include <string>

class PHPErrorLog {
public:
    // "log/php_error.log", in the program folder.
    static constexpr const char* FILE_NAME = "log/php_error.log";

    // The absolute path of FILE_NAME in the program folder.
    static std::string defaultPath();

    // The php.ini file PHP reads for iniPath: iniPath itself, or for a folder its
    // "php-<sapiName>.ini" when that exists, else its "php.ini".
    static std::string iniFileIn(const std::string& iniPath, const char* sapiName);

    // True when the php.ini file at iniFile has an "error_log" line outside a comment. A file
    // that cannot be read sets nothing.
    static bool setsErrorLog(const std::string& iniFile);

    // The words that php-cgi's commandLine gets: " -d \"error_log=<the default path>\"", or ""
    // when the command line sets error_log itself or the php.ini it names with "-c" (the last
    // one; a folder as iniFileIn says) sets it.
    static ZuString commandLineOption(const char* commandLine);

    // The ini entry line the embedded engine gets for the php.ini file iniFile:
    // "error_log=\"<the default path>\"\n", or "" when that php.ini sets error_log.
    static std::string iniEntry(const std::string& iniFile);

private:
    static bool readSetsErrorLog(const std::string& iniFile);
    static std::string iniOfCommandLine(const char* commandLine);
};
