#pragma once
// ZuInitFile: the key=value configuration files (cfg/init.txt, speed.txt and the like). Holds the
// settings in a table that keeps the order in which each key was first stored, answers typed
// lookups with the caller's default for missing keys, and writes the whole table back.
// Keys are exact byte texts (case matters). Not thread-safe: one thread fills and reads an object.

#include "ZuHashtable.h"
#include "ZuString.h"
#include "ZuTypes.h"

class ZuInitFile {
public:
    ZuInitFile() = default;
    // Copy every key and value in order (assignment replaces the whole table).
    ZuInitFile(const ZuInitFile& other) = default;
    ZuInitFile& operator=(const ZuInitFile& other) = default;
    virtual ~ZuInitFile() = default;

    // Reads the file at path into the table, without emptying it first (a later file adds to and
    // overrides an earlier one). Each line is trimmed (spaces, TABs, CRs); lines starting with "#"
    // and lines without the separator are skipped; the key is the text before the first
    // separator, the value the text after it, both trimmed; a repeated key keeps its first place
    // and takes the later value. Throws ZuFileNotFoundException for a missing file, and
    // ZuFileException for other open or read failures; lines read before a failure stay.
    void open(const char* path, const char* separator);
    // Rewrites the file at path from the table: one line "key<separator>value" CR LF per key, in
    // table order. The lines go to a temporary file in the same folder, which is flushed to disk
    // and then renamed over path, so a failure leaves the old file whole; an existing file keeps
    // its permission bits. Throws ZuFileException: "Cannot open file: <path>" (-2) when the file
    // cannot be created or replaced, "Cannot write file." (-3), "Cannot flush file." (-5).
    void save(const char* path, const char* separator) const;
    // Empties the table.
    void close() { table.removeAll(); }

    // The value's text, or defaultValue when the key is absent. Valid until the key is changed
    // or removed or the table is emptied.
    const char* getValue(const char* key, const char* defaultValue) const;
    // The value read as a decimal integer the way atoi reads it (optional sign, the digits up to
    // the first other character, 0 when there are none; out of range values stop at the int
    // limits), or defaultValue when the key is absent.
    int getIntValue(const char* key, int defaultValue) const;
    // Absent: defaultValue. Present: true when the value is "true", "on" or "yes" in any case.
    bool getFlagValue(const char* key, bool defaultValue) const;
    // True when the key is present, also with an empty value.
    bool isParam(const char* key) const { return table.containsKey(key); }

    // Store a value: a new key goes to the end of the order, an existing key keeps its place.
    void putValue(const char* key, const char* value);
    void putValue(const char* key, int value);          // "%i"
    void putValue(const char* key, ZuULong value);      // "%u"
    void putValue(const char* key, bool value);         // "true" or "false"
    // The value with digits digits after the decimal point ("%.<digits>f"; negative digits as 0).
    void putValue(const char* key, double value, int digits);

private:
    using Table = ZuHashtable<ZuString, ZuString, const char*, const ZuString&>;

    static void read(const char* path, Table& table, const char* separator);

    Table table;
};
