#pragma once
// SettingFiles: the key=value files of one reading of the settings: their keys in one table (a
// key of a later file replaces an earlier one's), which file each key came from, and the
// warnings about values that cannot be used. A value that is no number where a number belongs,
// or a number outside what its key allows, is replaced as each reader says and told in one
// line: the file, the key, the value and what is used instead ("Warning: cfg/speed.txt:
// threads=-5 is below 1; using 15"). Not thread-safe; one reading uses one object.

#include "ZuException.h"
#include "ZuInitFile.h"
#include "ZuString.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// A setting that keeps the server from starting. Its message is the whole line a user reads:
// the file, the key and what the key takes ("cfg/init.txt: httpPort=70000 is not a port: a port
// is a number from 1 to 65535"). id -1.
class SettingsException : public ZuException {
public:
    explicit SettingsException(const char* message);
};

class SettingFiles {
public:
    // warnings may be null: nothing is told. The object adds to it and does not own it.
    explicit SettingFiles(std::vector<ZuString>* warnings) : warnings(warnings) {}

    // Reads the file at path into the table (separator "="). Throws the file exceptions of
    // ZuInitFile when it cannot be read.
    void open(const char* path);
    // open(path) when a file is there.
    void openIfExists(const char* path);
    const ZuInitFile& table() const { return merged; }

    // The key's value as a whole number (an optional "-" and digits) into out: false when the
    // key is missing, and false after a warning that names defaultValue when it is no number.
    bool number(const char* key, int defaultValue, int& out);
    // A number of at least floor; missing: defaultValue; no number or below floor: defaultValue
    // with a warning.
    int integer(const char* key, int defaultValue, int floor);
    // A byte count of 64 bits (digits only); missing: defaultValue; anything else: defaultValue
    // with a warning.
    std::int64_t bytes(const char* key, std::int64_t defaultValue);
    // true for "true", "on" and "yes" in any case; missing: defaultValue. A text that is no
    // switch value at all (not "false", "off", "no" or empty either) is told.
    bool flag(const char* key, bool defaultValue);
    // The path of the last file read that holds key ("" when none does).
    const char* fileOf(const char* key) const;
    // "Warning: <file>: <key>=<value> <problem>; using <used>", the value cut at 80 bytes.
    void warn(const char* key, const char* problem, const char* used);
    // Adds a warning line of the caller's own wording.
    void tell(const char* line);

private:
    ZuInitFile merged;
    std::vector<std::pair<std::string, ZuInitFile>> files;
    std::vector<ZuString>* warnings;
};
