/*
 * Both mapping functions work on text alone: they collect the segments of directory and name in
 * one list and join what remains. mapFtpPath puts home in front and can refuse; normalFtpPath
 * checks neither the text nor the length. staysInsideHome is the separate check on disk, for a
 * path already mapped.
 */
#include "ftp/FtpPath.h"

#include "http/URIHelpers.h"

#include "OsFile.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t MAX_PATH_BYTES = 4096;

bool cleanText(const char* text)
{
    return isCleanPathText(text, static_cast<std::uint32_t>(std::strlen(text)));
}

}  // namespace

bool mapFtpPath(const char* home, const char* directory, const char* name, ZuString& out)
{
    if (!cleanText(directory) || !cleanText(name))
        return false;
    std::vector<std::string_view> segments;
    // The top of the home folder is as high as a client can climb.
    if (name[0] != '/' && name[0] != '\\')
        walkPathSegments(directory, segments, AboveTop::STAY);
    // The name continues the directory's list, so its ".." can remove segments from there:
    // "/docs/old" with "../a.txt" leaves "docs" and "a.txt", below home.
    walkPathSegments(name, segments, AboveTop::STAY);

    std::string path(home);
    for (std::string_view segment : segments) {
        path += '/';
        path += segment;
        if (path.size() >= MAX_PATH_BYTES)
            return false;
    }
    out.assign(path.c_str(), path.size());
    return true;
}

ZuString normalFtpPath(const char* directory, const char* name)
{
    std::vector<std::string_view> segments;
    // The top of the home folder is as high as a client can climb.
    if (name[0] != '/' && name[0] != '\\')
        walkPathSegments(directory, segments, AboveTop::STAY);
    walkPathSegments(name, segments, AboveTop::STAY);
    // Without segments the loop below would give an empty string instead of the root.
    if (segments.empty())
        return ZuString("/");
    std::string path;
    for (std::string_view segment : segments) {
        path += '/';
        path += segment;
    }
    return ZuString(path.c_str());
}

bool staysInsideHome(const char* home, const char* path)
{
    return os::staysInside(home, path);
}
