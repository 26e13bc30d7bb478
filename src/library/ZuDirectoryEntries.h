#pragma once
// ZuDirectoryEntries: walks the entries of a folder whose names match a wildcard pattern.
//
// The names are taken when the walk starts, "." and ".." first (where they match), then the
// others sorted by their bytes; each entry's size, times and attributes are asked when nextEntry
// delivers it (an entry removed in between is left out). Names that are not valid UTF-8 are not
// listed: no path built from them could be opened through the library.

#include "ZuFileInfo.h"

#include <cstddef>
#include <string>
#include <vector>

class ZuDirectoryEntries {
public:
    // Starts a walk over the entries of directory (a UTF-8 path) whose names match pattern. The
    // pattern is a filter on names only: "*" matches any run of characters, "?" one character,
    // letters match without regard to ASCII case, and "*.*" matches every name. A pattern holding
    // "/", "\" or ".." matches nothing. An empty pattern describes the path itself: one entry with
    // the last part of the path as its name. A folder that cannot be read (missing, not a folder,
    // no permission, a path not usable on Linux) gives no entries.
    ZuDirectoryEntries(const char* directory, const char* pattern);
    // Copies the remaining walk, with a duplicate of the folder descriptor.
    ZuDirectoryEntries(const ZuDirectoryEntries& other);
    ZuDirectoryEntries& operator=(const ZuDirectoryEntries& other);
    // Ends the walk (closes the folder descriptor).
    ~ZuDirectoryEntries();

    // False when no entry is left. Otherwise fills info with the next entry (its name, attributes,
    // 64-bit size, 0 for folders, and the three times) and returns true.
    bool nextEntry(ZuFileInfo& info);

    // True when name matches the wildcard pattern as the walk filters names: "*" any run of
    // characters, "?" one character, letters without regard to ASCII case, "*.*" every name.
    static bool matchesPattern(const char* pattern, const char* name);

private:
    void startSearch(const std::string& folder, const char* pattern);

    int folderHandle = -1;                 // the folder being walked; -1 when there is none
    std::vector<std::string> names;        // the matching names, in delivery order
    std::size_t nextIndex = 0;
};
