/*
 * Loads key and value lines into an ordered table, answers typed queries from it and writes it
 * back. Values are kept as text: the putValue overloads format them, and the getters parse them at
 * each call. Changes reach the disk only through save(), which writes keys in insertion order and
 * no comment lines, since read() drops those.
 */
#include "ZuInitFile.h"

#include "OsFile.h"
#include "ZuException.h"
#include "ZuFile.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

void ZuInitFile::open(const char* path, const char* separator)
{
    read(path, table, separator);
}

// Adds to the table without clearing it. A repeated key takes the later value but keeps its first
// place in the order.
void ZuInitFile::read(const char* path, Table& table, const char* separator)
{
    ZuFile file(path);
    ZuString line;
    ZuString key;
    ZuString value;
    while (file.readln(line, true)) {
        line.trim();
        // Tested after trimming, so an indented # also starts a comment.
        if (line.startsWith('#'))
            continue;
        if (line.split(separator, key, value, true))
            table.put(key, value);
    }
    file.close();
}

void ZuInitFile::save(const char* path, const char* separator) const
{
    // The whole file is built first and handed to the system in one write.
    ZuString content;
    // Reaching the end rewinds the table's cursor, so the next save starts at the first key again.
    while (table.hasMoreElements()) {
        content += table.getCurrentKey();
        content += separator;
        content += table.getCurrentValue();
        content += "\r\n";
    }
    os::ReplaceFailure failure = os::replaceFile(path, content.getBuf(), content.length());
    if (failure == os::ReplaceFailure::NONE)
        return;
    // Building the message may change errno, so it is kept here and put back just before the throw
    // for the exception to record.
    int code = errno;
    ZuString message;
    int id = -2;
    switch (failure) {
    case os::ReplaceFailure::WRITE:
        message = "Cannot write file.";
        id = -3;
        break;
    case os::ReplaceFailure::FLUSH:
        message = "Cannot flush file.";
        id = -5;
        break;
    default:
        message = "Cannot open file: ";
        message += path != nullptr ? path : "";
        break;
    }
    errno = code;
    throw ZuFileException(message, id);
}

const char* ZuInitFile::getValue(const char* key, const char* defaultValue) const
{
    return table.containsKey(key) ? static_cast<const char*>(table.get(key)) : defaultValue;
}

// Text after the leading digits is ignored: "12abc" gives 12, and "abc" gives 0 rather than the
// default. Values outside the int range are clamped, so "3000000000" gives INT_MAX.
int ZuInitFile::getIntValue(const char* key, int defaultValue) const
{
    if (!table.containsKey(key))
        return defaultValue;
    // strtol instead of atoi: same reading, but defined for values beyond the int range.
    int saved = errno;
    long value = std::strtol(table.get(key), nullptr, 10);
    errno = saved;
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// The default serves only a missing key; a present value other than these three words, such as
// "1", reads as false.
bool ZuInitFile::getFlagValue(const char* key, bool defaultValue) const
{
    if (!table.containsKey(key))
        return defaultValue;
    const char* value = table.get(key);
    return strcasecmp(value, "true") == 0 || strcasecmp(value, "on") == 0
           || strcasecmp(value, "yes") == 0;
}

void ZuInitFile::putValue(const char* key, const char* value)
{
    table.put(key, ZuString(value));
}

void ZuInitFile::putValue(const char* key, int value)
{
    table.put(key, ZuFormattedString("%i", value));
}

void ZuInitFile::putValue(const char* key, ZuULong value)
{
    table.put(key, ZuFormattedString("%u", value));
}

void ZuInitFile::putValue(const char* key, bool value)
{
    table.put(key, ZuString(value ? "true" : "false"));
}

void ZuInitFile::putValue(const char* key, double value, int digits)
{
    // printf treats a negative precision as absent and would print six decimals, hence the floor
    // of 0. With digits 2, 2.5 is stored as "2.50".
    table.put(key, ZuFormattedString("%.*f", digits < 0 ? 0 : digits, value));
}
