#pragma once
// DirectoryListing: the "Index of" page of a folder that has no index file: its sub-folders, then
// its files, each with size and modification time, a link to the parent folder, and a small
// script that sorts the table by the column whose header is clicked (a second click on the same
// column reverses the order).
//
// File names come from the file system, which WebDAV and FTP users fill: every name and title
// on the page is HTML-escaped and every link percent-encoded, so no name can add markup or
// change where a link points.
//
// Stateless; thread-safe.

#include "ZuString.h"

#include <cstdint>
#include <string>

class HTTPIO;
class HTTPRequest;

class DirectoryListing {
public:
    // page := the listing page of folder (a UTF-8 path on disk). scriptPath is the request path
    // below the document root (the page title; no parent link when it is "/"); scriptURI is the
    // decoded request path of the folder, ending in "/", in front of every link. Entries "." and
    // ".." are left out; folders come first, then files, each group in the order the folder walk
    // gives. A folder that cannot be read lists nothing.
    static void buildPage(const char* folder, const char* scriptPath, const char* scriptURI,
                          std::string& page);

    // The size column's text: "" for 0 bytes, "1 KB" below 1024 bytes, "<n> KB" (whole
    // kilobytes) up to 1023 KB, else "<n.n> MB".
    static void formatSize(std::int64_t size, ZuString& out);

    // Answers the request with the listing of its folder (documentRoot followed by scriptPath):
    // status 200, Content-Type "text/html", the page written as one direct block; the caller's
    // finish() ends the body. Throws the socket and compression failures of HTTPIO::write.
    static void send(HTTPRequest& request, HTTPIO& response);
};
