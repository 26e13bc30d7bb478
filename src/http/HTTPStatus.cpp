/*
 * Finds the reason phrase of a status code by a linear scan of one constant table, either into a
 * caller's record or as a returned value.
 */
#include "HTTPStatus.h"

namespace {

// text points at a string literal, so the pointer copied into an HTTPStatus stays valid for the
// whole run and is not freed.
struct Reason {
    int code;
    const char* text;
};

// RFC 9110 section 15 (302 keeps its HTTP/1.0 name). 207 and 507 are WebDAV's (RFC 4918) and
// 416 is answered to byte ranges that start past the end of a file.
constexpr Reason REASONS[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Moved Temporarily"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request-URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {507, "Insufficient Storage"},
};

}  // namespace

void lookupHTTPStatus(int code, HTTPStatus& status)
{
    status.code = code;
    // The fallback is set before the search, so a code without a row, such as 299, keeps its
    // number and leaves with this text. A code with a row, such as 404, has it replaced by "Not
    // Found".
    status.reason = "Unknown status";
    for (const Reason& r : REASONS) {
        if (r.code == code) {
            status.reason = r.text;
            return;
        }
    }
}

HTTPStatus httpStatus(int code)
{
    HTTPStatus status;
    lookupHTTPStatus(code, status);
    return status;
}
