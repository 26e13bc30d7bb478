/*
 * Fills a file record in one step through set(), and holds its starting state: attributes NORMAL,
 * with size and times zero.
 */
#include "ZuFileInfo.h"

ZuFileInfo::ZuFileInfo()
    : attributes(ATTRIBUTE_NORMAL), size(0), timeCreation(0), timeLastAccess(0), timeLastModified(0)
{
}

ZuFileInfo::~ZuFileInfo()
{
    attributes = ATTRIBUTE_NORMAL;
    size = 0;
    timeCreation = 0;
    timeLastAccess = 0;
    timeLastModified = 0;
}

void ZuFileInfo::set(const char* name, ZuULong attributes, std::int64_t size,
                     std::uint64_t created, std::uint64_t accessed, std::uint64_t modified)
{
    filename = name;
    // The parameter hides the field of the same name, so this-> is required.
    this->attributes = attributes;
    this->size = size;
    timeCreation = created;
    timeLastAccess = accessed;
    timeLastModified = modified;
}
