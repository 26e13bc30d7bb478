#pragma once
// ZuFileInfo: the record that describes one file or folder, as ZuDirectoryEntries and
// ZuFile::getFileInfo fill it. A plain value: copy it freely.

#include "ZuString.h"
#include "ZuTypes.h"

#include <cstdint>

class ZuFileInfo {
public:
    // The attribute bits of getFileType. Linux has no such bits; they are derived from the status:
    // a folder is DIRECTORY; an entry whose owner lacks write permission is READONLY; a name that
    // starts with "." (but not "." or "..") is HIDDEN; an entry with none of these is NORMAL.
    static constexpr ZuULong ATTRIBUTE_READONLY = 0x01;
    static constexpr ZuULong ATTRIBUTE_HIDDEN = 0x02;
    static constexpr ZuULong ATTRIBUTE_DIRECTORY = 0x10;
    static constexpr ZuULong ATTRIBUTE_NORMAL = 0x80;

    // Empty name, attributes NORMAL, size and times 0.
    ZuFileInfo();
    ZuFileInfo(const ZuFileInfo& other) = default;
    ZuFileInfo& operator=(const ZuFileInfo& other) = default;
    // Sets the fields back to their initial values before the name is released.
    ~ZuFileInfo();

    // The file name (UTF-8): an entry's name without folder, or the path a ZuFile was opened with.
    const ZuString& getFilename() const { return filename; }
    // The attribute bits above.
    ZuULong getFileType() const { return attributes; }
    // Size in bytes, 64-bit; 0 for folders.
    std::int64_t getFileSize() const { return size; }
    // Times in Unix seconds. Creation is the birth time where the file system records one, else
    // the earlier of the status-change and modification times.
    std::uint64_t getTimeCreation() const { return timeCreation; }
    std::uint64_t getTimeLastAccess() const { return timeLastAccess; }
    std::uint64_t getTimeLastModified() const { return timeLastModified; }

private:
    friend class ZuFile;
    friend class ZuDirectoryEntries;

    void set(const char* name, ZuULong attributes, std::int64_t size, std::uint64_t created,
             std::uint64_t accessed, std::uint64_t modified);

    ZuString filename;
    ZuULong attributes;
    std::int64_t size;
    std::uint64_t timeCreation;
    std::uint64_t timeLastAccess;
    std::uint64_t timeLastModified;
};
