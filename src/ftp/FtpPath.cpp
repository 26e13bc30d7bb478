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

// Adds the segments of virtual to segments, applying "." and "..".
void addSegments(std::string_view virtualPath, std::vector<std::string_view>& segments)
{
    std::size_t pos = 0;
    while (pos <= virtualPath.size()) {
        std::size_t end = virtualPath.find_first_of("/\\", pos);
        if (end == std::string_view::npos)
            end = virtualPath.size();
        std::string_view segment = virtualPath.substr(pos, end - pos);
        if (segment == "..") {
            // The top of the home folder is as high as a client can climb.
            if (!segments.empty())
                segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            segments.push_back(segment);
        }
        pos = end + 1;
    }
}

}  // namespace

bool mapFtpPath(const char* home, const char* directory, const char* name, ZuString& out)
{
    if (!cleanText(directory) || !cleanText(name))
        return false;
    std::vector<std::string_view> segments;
    if (name[0] != '/' && name[0] != '\\')
        addSegments(directory, segments);
    addSegments(name, segments);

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
    if (name[0] != '/' && name[0] != '\\')
        addSegments(directory, segments);
    addSegments(name, segments);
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
