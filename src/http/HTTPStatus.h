#pragma once
// HTTPStatus: an HTTP status code with its reason phrase, and the table of standard reasons.
//
// The reason texts are static; a status record can be copied freely. The table below and the
// statuses raised by the engine (error pages, ranges, WebDAV) must agree: a code added to one
// belongs in the other.

struct HTTPStatus {
    int code = 0;
    const char* reason = "";
};

// Fills status with code and its reason phrase (RFC 9110 section 15); a code outside the table
// keeps its number with the reason "Unknown status". Thread-safe.
void lookupHTTPStatus(int code, HTTPStatus& status);

// The status record for code (lookupHTTPStatus as a value).
HTTPStatus httpStatus(int code);

// The statuses the engine raises directly.
inline constexpr HTTPStatus HTTP_STATUS_OK{200, "OK"};
inline constexpr HTTPStatus HTTP_STATUS_NO_CONTENT{204, "No Content"};
inline constexpr HTTPStatus HTTP_STATUS_PARTIAL_CONTENT{206, "Partial Content"};
inline constexpr HTTPStatus HTTP_STATUS_NOT_MODIFIED{304, "Not Modified"};
inline constexpr HTTPStatus HTTP_STATUS_BAD_REQUEST{400, "Bad Request"};
inline constexpr HTTPStatus HTTP_STATUS_FORBIDDEN{403, "Forbidden"};
inline constexpr HTTPStatus HTTP_STATUS_NOT_FOUND{404, "Not Found"};
inline constexpr HTTPStatus HTTP_STATUS_RANGE_NOT_SATISFIABLE{416, "Range Not Satisfiable"};
inline constexpr HTTPStatus HTTP_STATUS_INTERNAL_SERVER_ERROR{500, "Internal Server Error"};
