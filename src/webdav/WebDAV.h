#pragma once
// WebDAV: the handler of one WebDAV request (RFC 4918 methods PROPFIND, PROPPATCH, MKCOL, PUT,
// DELETE, MOVE and COPY; no locks). Every user of the user table has a folder published under
// "/webdav-users/<user>/", the collection "/webdav-users/" lists those folders, and the
// administrator "cvadmin" may work anywhere below the document root.
//
// The constructor logs the client in (Basic, realm "Login for WebDAV required") and decides
// what the user may change: restricted is true for another user's resource, for everything
// outside the user folders except for the administrator, and for the collection itself. The
// dispatcher then calls one method operation, only when isLoggedIn() is true; each answers
// through the request's HTTPIO.
//
// A user is kept inside the own folder: a path that a symbolic link leads out of it is refused
// (403), for reading, listing, creating, copying, moving and deleting alike (a link itself may be
// deleted, moved or copied as a link); the administrator's access follows links.
//
// Files are changed so that nothing is lost or replaced by accident: PUT writes a temporary file
// that replaces the target only when the whole body arrived, MKCOL, COPY and MOVE never replace
// an existing target (there is no Overwrite support), and trees are copied and removed without
// following symbolic links. Paths keep their case; only the "/webdav-users/<user>/" key is
// compared without it.
//
// One handler per request on the worker's stack; it does not own the request or the user table.

#include "ZuString.h"

#include <cstdint>
#include <functional>
#include <string>

class HTTPRequest;
class UserDB;
struct User;
struct VDir;

class WebDAV {
public:
    // The realm of the login request and the administrator's name.
    static constexpr const char* REALM = "Login for WebDAV required";
    static constexpr const char* ADMIN_USER = "cvadmin";
    // The most of a PROPFIND or PROPPATCH body that is read (the properties asked for are not
    // looked at); the connection drops or closes on what is left of a larger one.
    static constexpr std::int64_t MAX_BODY = 1 << 20;
    // Bytes per body read and per file write.
    static constexpr unsigned BLOCK_SIZE = 65535;

    // Tells whether a file-system path is one of the server's own folders, which no request may
    // reach (the request road's own check, applied to destinations too).
    using PathCheck = std::function<bool(const char* path)>;

    // Parses the Basic credentials, logs the user in (answering 401 when that fails) and sets
    // the flags. Throws the HTTPHeaderException of a malformed Authorization header and the
    // ZuSocketException of the 401 answer. request must have its httpIO set; userDB may be null.
    WebDAV(HTTPRequest* request, UserDB* userDB);
    ~WebDAV();
    WebDAV(const WebDAV&) = delete;
    WebDAV& operator=(const WebDAV&) = delete;

    bool isLoggedIn() const { return loggedIn; }
    bool isRestricted() const { return restricted; }
    // The user name of the credentials ("" without any), for the access log.
    const ZuString& getUser() const { return user; }
    // Installs the check of the server's own folders for destinations (none by default).
    void setServerFolderCheck(PathCheck check) { serverFolderCheck = std::move(check); }

    // Reads the request body, at most MAX_BODY bytes of it, into out (appended). Throws the
    // socket's exceptions (a receive time-out, a closed connection).
    void readBody(ZuString& out);
    // Appends the <d:response> of one user's folder to xml.
    void appendUserCollection(const User& folderUser, ZuString& xml);

    // The property methods: 207 with the properties of the resource and, for a folder, of its
    // entries (one level; Depth 0 the folder alone); PROPPATCH stores nothing and answers 207.
    // 403 for a restricted resource. PROPFIND of a missing resource throws
    // ZuFileNotFoundException "<file> not found" (answered 404 by the dispatcher).
    void propfind();
    void proppatch();

    // The file methods: PUT (201, 403, 409, 507 when the disk or the quota is full), MKCOL
    // (201, 403, 409), DELETE (200, 403, 409),
    // MOVE and COPY (201, 400, 403, 404, 409, 502 for a destination on another host). See
    // WebDAVFiles.cpp.
    void put();
    void mkcol();
    void remove();
    void move(bool copy);
    void copy() { move(true); }
    // Copies the folder source to the new folder target, or with remove deletes source with
    // everything below it (target unused). Links are copied or removed as links. False when
    // source is no folder or any step failed (what was done stays done).
    bool copyTree(const char* source, const char* target, bool remove);

    // Maps the Destination header of the request into destination (a copy of the request):
    // the path of an absolute URI or the path as sent, resolved and confined like a request
    // path. Returns 0 when the user may write there, else the status of the refusal: 502 for a
    // URI that names another host than the request's Host header (without one: than the
    // server's own names at the connection's port), 403 for another user's
    // resource, the "/webdav-users/" collection or a server folder. Throws HTTPHeaderException
    // 400 "Destination header required." without the header and the 400s of resolveURI.
    int resolveDestination(HTTPRequest& destination);

    // True when the request's path leads out of the user's own folder through a symbolic link
    // (leavesUserFolder for the logged-in user; PROPFIND and PROPPATCH follow the entry itself,
    // the file methods act on it); such requests are refused with 403.
    bool leavesOwnFolder(const char* path) const;
    // True when user is confined (every user but the administrator is kept inside the folder of
    // the virtual directory dir, as FTP keeps its users inside their homes) and path, with its
    // symbolic links followed, leads out of dir's folder. With followEntry false the last name
    // of path is not followed: a method that acts on a link itself (delete it, move or copy it
    // as a link, replace it with a file) never reaches where it leads. False without dir or for
    // the "/webdav-users/" collection, which has no folder.
    static bool leavesUserFolder(const VDir* dir, const char* user, const char* path,
                                 bool followEntry);

    // Linux takes UTF-8 paths as they are: throws ZuException "Invalid UTF8 characters" (id -1)
    // unless path is strict UTF-8 and shorter than PATH_MAX.
    static void checkSystemPath(const char* path);

private:
    // Takes a block of body bytes; false stops the reading.
    using BlockSink = std::function<bool(const char* block, std::size_t n)>;

    static void joinPathInfo(HTTPRequest& target);
    // Reads up to count body bytes in blocks of at most BLOCK_SIZE into sink: the bytes not
    // read when the body ended early, or -1 when sink stopped the reading.
    std::int64_t receive(std::int64_t count, const BlockSink& sink);
    void answerEmpty(int status);
    void refusePut();
    bool deleteRecursive() const;
    void answerMultiStatus(const ZuString& xml, bool closeConnection);
    bool appendRootCollection(ZuString& xml);
    void appendFolderEntries(ZuString& xml);
    void appendFile(ZuString& xml);
    void hrefOf(const char* name, bool folder, ZuString& out) const;
    bool mayWriteDestination(const HTTPRequest& destination) const;
    bool namesThisServer(const std::string& authorityKey) const;
    bool copiesIntoItself(const char* source, const char* target) const;
    void log(const char* message);

    HTTPRequest* request;
    UserDB* userDB;
    bool loggedIn;
    bool restricted;
    bool atRoot;
    ZuString path;
    ZuString user;
    PathCheck serverFolderCheck;
};
