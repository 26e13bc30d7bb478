#pragma once
// MimeTypes: maps file-name extensions to MIME types, read from a mime.txt file or, when there is
// none, from the built-in list. Each virtual host holds one.
//
// File format: one entry per line; leading blanks and TABs skipped; empty lines and lines whose
// first non-blank character is "#" ignored; words are separated by runs of blanks and TABs: the
// first word is the MIME type, every further word an extension (without dot) that maps to it. A
// later line naming an extension again replaces the earlier type. Not thread-safe; each worker
// thread owns its tables.

#include "ZuHashtable.h"
#include "ZuString.h"

#include <string_view>
#include <unordered_map>

class MimeTypes {
public:
    // Empty table; the default type is "text/plain".
    MimeTypes();
    MimeTypes(const MimeTypes& other);
    MimeTypes& operator=(const MimeTypes& other);

    // Empties the table, then reads the file at path, or the built-in list when no file exists
    // there. A file that exists but cannot be opened leaves the table empty. Throws the file
    // exceptions of ZuFile when reading fails midway.
    void load(const char* path);

    // The type for the extension (exact, case-sensitive match: callers lower-case it), else the
    // default type. The text stays valid until the table changes.
    const char* getType(const char* extension) const;

    // Number of extensions in the table.
    ZuULong size() const { return types.size(); }

    // The built-in list, in the mime.txt format.
    static const char* builtInList();

    // The two scanning steps of the reader: past blanks and TABs, and up to the next blank, TAB
    // or end of text.
    static const char* skipBlanks(const char* p);
    static const char* skipToBlank(const char* p);

private:
    void addLine(const char* line);
    void rebuildIndex() noexcept;

    ZuString defaultType;
    ZuHashtable<ZuString, ZuString, const char*, const ZuString&> types;
    // The table's texts by extension, made once the table is complete: a request's look-up is
    // one hash of the extension instead of a walk of a bucket of the table.
    std::unordered_map<std::string_view, const char*> index;
    bool indexed = false;
};
