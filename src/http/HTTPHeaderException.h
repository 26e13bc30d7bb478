#pragma once
// HTTPHeaderException: a failure of request handling that is answered with a given HTTP status;
// the worker turns it into the error page of that status with the message as detail.

#include "HTTPStatus.h"
#include "ZuException.h"

class HTTPHeaderException : public ZuException {
public:
    // Message and the status to answer with; the id is the status code. No system error code
    // is recorded.
    HTTPHeaderException(const char* message, const HTTPStatus& status);

    // The status to answer with (code and reason).
    const HTTPStatus& getStatus() const { return status; }

private:
    HTTPStatus status;
};
