/*
 * Checks the table lookup that turns a status code into a code and reason pair, and the exception
 * that carries such a pair with its message.
 */
#include "http/HTTPHeaderException.h"
#include "http/HTTPStatus.h"

#include <gtest/gtest.h>

#include <string>

TEST(HTTPStatusTest, ReasonPhrasesComeFromTheTable)
{
    // Codes without an entry, here 306, 999 and 0, still come back in status.code; only the reason
    // falls back to "Unknown status".
    struct Case {
        int code;
        const char* reason;
    } cases[] = {
        {100, "Continue"},
        {200, "OK"},
        {203, "Non-Authoritative Information"},
        {207, "Multi-Status"},
        {302, "Moved Temporarily"},
        {304, "Not Modified"},
        {404, "Not Found"},
        {414, "Request-URI Too Long"},
        {416, "Range Not Satisfiable"},
        {505, "HTTP Version Not Supported"},
        {507, "Insufficient Storage"},
        {306, "Unknown status"},
        {999, "Unknown status"},
        {0, "Unknown status"},
    };
    for (const Case& c : cases) {
        HTTPStatus status;
        lookupHTTPStatus(c.code, status);
        EXPECT_EQ(status.code, c.code);
        EXPECT_STREQ(status.reason, c.reason) << c.code;
    }
}

TEST(HTTPStatusTest, HeaderExceptionCarriesItsStatusAsId)
{
    HTTPHeaderException e("Wrong URI encoding", HTTP_STATUS_BAD_REQUEST);
    EXPECT_EQ(e.getId(), 400);
    EXPECT_EQ(e.getStatus().code, 400);
    EXPECT_STREQ(e.getStatus().reason, "Bad Request");
    EXPECT_STREQ(e.getMessage(), "Wrong URI encoding");
    EXPECT_EQ(std::string(e.toString()),
              "HTTPHeaderException: Wrong URI encoding (id=400, syserr=00000000h)");
    // The status must survive copying: a copy that kept only the message and id would lose code
    // 400 here.
    HTTPHeaderException copy(e);
    EXPECT_EQ(copy.getStatus().code, 400);
    EXPECT_STREQ(copy.getName(), "HTTPHeaderException");
}
