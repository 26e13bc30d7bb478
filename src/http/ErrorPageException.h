#pragma once
// ErrorPageException: carries a local ErrorDocument path and the status to answer with from the
// response object back to the worker, which serves that path in place of the failed request.
// A plain value, deliberately outside the ZuException family: it is no failure of its own.

#include "ZuString.h"

class ErrorPageException {
public:
    // url: the local path of the error document ("/..."); status: the code to answer with.
    ErrorPageException(const char* url, int status);

    const ZuString& getURL() const { return url; }
    int getStatus() const { return status; }

private:
    ZuString url;
    int status;
};
