/*
 * Copies the status into the exception, so the caller's object may go away.
 */
#include "HTTPHeaderException.h"

HTTPHeaderException::HTTPHeaderException(const char* message, const HTTPStatus& status)
    : ZuException("HTTPHeaderException", message, status.code, 0), status(status)
{
}
