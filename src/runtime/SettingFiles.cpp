/*
 * Parses each file twice: into a merged table that answers the value lookups, and into a table of
 * its own that shows which file a key came from. The readers check a value's text before
 * converting it and fall back to the caller's default when it does not fit. Their complaints go
 * through warn, which looks up the file and appends a line to the caller's list, so files are
 * opened before keys are read.
 */
#include "runtime/SettingFiles.h"

#include "runtime/DecimalText.h"

#include "ZuSystem.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>

void SettingFiles::open(const char* path)
{
    // When this throws, the path is not added to files.
    merged.open(path, "=");
    files.emplace_back(path, ZuInitFile());
    files.back().second.open(path, "=");
}

void SettingFiles::openIfExists(const char* path)
{
    if (ZuSystem::existsFile(path, false))
        open(path);
}

bool SettingFiles::number(const char* key, int defaultValue, int& out)
{
    if (!merged.isParam(key))
        return false;
    const char* text = merged.getValue(key, "");
    const char* digits = *text == '-' ? text + 1 : text;
    // Ten digits are enough for 2147483647 and keep atoll from overflowing; 9999999999 passes here
    // and fails the range check below.
    if (!isDecimalNumber(digits) || std::strlen(digits) > 10) {
        warn(key, "is not a number", std::to_string(defaultValue).c_str());
        return false;
    }
    long long value = std::atoll(text);
    if (value > INT_MAX || value < INT_MIN + 1LL) {
        warn(key, "is not a number", std::to_string(defaultValue).c_str());
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

int SettingFiles::integer(const char* key, int defaultValue, int floor)
{
    int value = defaultValue;
    // A missing key returns the default without comparing it to floor; a bad number has already
    // been warned about.
    if (!number(key, defaultValue, value))
        return defaultValue;
    if (value < floor) {
        warn(key, ZuFormattedString("is below %d", floor), std::to_string(defaultValue).c_str());
        return defaultValue;
    }
    return value;
}

std::int64_t SettingFiles::bytes(const char* key, std::int64_t defaultValue)
{
    if (!merged.isParam(key))
        return defaultValue;
    const char* text = merged.getValue(key, "");
    // Eighteen digits always fit in 64 signed bits.
    if (!isDecimalNumber(text) || std::strlen(text) > 18) {
        warn(key, "is not a number of bytes", std::to_string(defaultValue).c_str());
        return defaultValue;
    }
    return std::atoll(text);
}

bool SettingFiles::flag(const char* key, bool defaultValue)
{
    bool value = merged.getFlagValue(key, defaultValue);
    const char* text = merged.getValue(key, "");
    // An unknown word also reads as false, so only the text tells it from a deliberate "off".
    if (merged.isParam(key) && !value && *text != 0 && strcasecmp(text, "false") != 0 &&
        strcasecmp(text, "off") != 0 && strcasecmp(text, "no") != 0)
        warn(key, "is not true or false", "false");
    return value;
}

SettingsException::SettingsException(const char* message)
    : ZuException("SettingsException", message, -1, 0)
{
}

const char* SettingFiles::fileOf(const char* key) const
{
    // Searched backwards because the last file's value is the one in merged.
    for (auto it = files.rbegin(); it != files.rend(); ++it) {
        if (it->second.isParam(key))
            return it->first.c_str();
    }
    return "";
}

void SettingFiles::warn(const char* key, const char* problem, const char* used)
{
    if (warnings == nullptr)
        return;
    const char* file = fileOf(key);
    std::string value = merged.getValue(key, "");
    if (value.size() > 80)
        value = value.substr(0, 80) + "...";
    warnings->push_back(ZuFormattedString("Warning: %s: %s=%s %s; using %s", file, key,
                                          value.c_str(), problem, used));
}

void SettingFiles::tell(const char* line)
{
    if (warnings != nullptr)
        warnings->push_back(ZuString(line));
}
