#pragma once
// Mapping of an FTP client's paths onto the session's home folder.
//
// A client names files by virtual paths: absolute ("/docs/a.txt") or relative to its current
// directory. Both "/" and "\" separate segments (as in HTTP paths), empty and "." segments are
// dropped, and ".." climbs one segment but never above the home folder. The result is the home
// folder followed by "/" and the remaining segments. The path that reaches the system is then
// checked once more on disk: a symbolic link that leads out of the home folder is refused.
//
// Thread-safe: the functions touch only their arguments and the file system.

#include "ZuString.h"

// out := the file-system path of the virtual path made of directory and name (name alone when
// it starts with "/" or "\"; directory alone when name is empty), below home. Returns false (out
// then undefined) when directory or name is not strict UTF-8 text without control bytes (a NUL
// included) or the result reaches 4096 bytes.
bool mapFtpPath(const char* home, const char* directory, const char* name, ZuString& out);

// The virtual path made of directory and name (as mapFtpPath joins them) with its "." and ".."
// applied, as the client sees it: "/" followed by the segments joined by "/" ("/" for the top of
// the home folder). Both "/" and "\" separate segments.
ZuString normalFtpPath(const char* directory, const char* name);

// True when path, read the way the system reads it (symbolic links followed), stays inside home:
// the deepest part of path that exists resolves to home or a folder below it, and path is not a
// dangling symbolic link. False as well when home itself cannot be resolved.
bool staysInsideHome(const char* home, const char* path);
