#pragma once
// The containment invariant of a resolved request, shared by the targets that resolve URIs: the
// file path lies inside the document root the request chose (the host's or its virtual
// directory's folder), read the way the file system reads it.

#include "FuzzSupport.h"

#include "http/HTTPRequest.h"
#include "http/VHostCFG.h"

#include <cstring>
#include <string>
#include <string_view>

namespace fuzz {

// True when the path, taken segment by segment between "/" as the file system does, never goes
// above its start with "..".
inline bool staysInside(std::string_view path)
{
    int depth = 0;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string_view::npos)
            slash = path.size();
        std::string_view segment = path.substr(pos, slash - pos);
        if (segment == "..") {
            if (--depth < 0)
                return false;
        } else if (!segment.empty() && segment != ".") {
            ++depth;
        }
        pos = slash + 1;
    }
    return true;
}

// Aborts unless the resolved request's scriptFile is its documentRoot followed by a scriptPath
// that stays below it, and documentRoot is the host's or the matched virtual directory's folder.
// what names the input in the message.
inline void checkResolvedPath(const HTTPRequest& request, std::string_view what)
{
    std::string root(static_cast<const char*>(request.documentRoot),
                     request.documentRoot.length());
    std::string file(static_cast<const char*>(request.scriptFile), request.scriptFile.length());
    std::string path(static_cast<const char*>(request.scriptPath), request.scriptPath.length());

    bool knownRoot = request.vHost != nullptr
                     && root == static_cast<const char*>(request.vHost->documentRoot);
    if (request.vDir != nullptr)
        knownRoot = knownRoot || root == static_cast<const char*>(request.vDir->directory);
    require(knownRoot, "the document root is neither the host's nor the vdir's", what);
    require(file == root + path, "scriptFile is not documentRoot + scriptPath", what);
    // The path below the root must start a new segment, or "/srv/www" + "x" would name the
    // neighbour folder "/srv/wwwx".
    require(path.empty() || path[0] == '/' || (!root.empty() && root.back() == '/'),
            "scriptPath does not start a segment below the root", what);
    require(path.find('\0') == std::string::npos, "NUL byte in scriptPath", what);
    require(staysInside(path), "scriptPath climbs above the document root", what);
    require(std::strchr(request.fileName, '/') == nullptr, "fileName holds a \"/\"", what);
}

}  // namespace fuzz
