#include "ftp/FtpPath.h"

#include "http/URIHelpers.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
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

// The resolved form of path (symbolic links followed), empty when it cannot be resolved.
std::string realPath(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                         &std::free);
    return resolved ? std::string(resolved.get()) : std::string();
}

bool isBelow(const std::string& path, const std::string& root)
{
    if (path.compare(0, root.size(), root) != 0)
        return false;
    return path.size() == root.size() || path[root.size()] == '/' || root == "/";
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
    std::string root = realPath(home);
    if (root.empty())
        return false;
    std::string probe(path);
    struct stat status;
    if (::lstat(probe.c_str(), &status) == 0) {
        std::string resolved = realPath(probe);
        // A dangling link would let a create follow it to wherever it points.
        return !resolved.empty() && isBelow(resolved, root);
    }
    // The part that does not exist cannot hold links: resolve the deepest folder that exists.
    while (!probe.empty()) {
        std::size_t slash = probe.find_last_of('/');
        if (slash == std::string::npos)
            probe = ".";
        else
            probe.resize(slash == 0 ? 1 : slash);
        if (::lstat(probe.c_str(), &status) == 0) {
            std::string resolved = realPath(probe);
            return !resolved.empty() && isBelow(resolved, root);
        }
        if (probe == "." || probe == "/")
            break;
    }
    return false;
}
