#pragma once
// SettingFiles: the key=value files of one reading of the settings: their keys in one table (a
// key of a later file replaces an earlier one's), which file each key came from, and the
// warnings about values that cannot be used. A value that is no number where a number belongs,
// or a number outside what its key allows, is replaced as each reader says and told in one
// line: the file, the key, the value and what is used instead ("Warning: cfg/speed.txt:
// threads=-5 is below 1; using 15"). Not thread-safe; one reading uses one object.

#include "ZuInitFile.h"
#include "ZuString.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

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
    // "Warning: <file>: <key>=<value> <problem>; using <used>", the value cut at 80 bytes.
    void warn(const char* key, const char* problem, const char* used);

private:
    ZuInitFile merged;
    std::vector<std::pair<std::string, ZuInitFile>> files;
    std::vector<ZuString>* warnings;
};
