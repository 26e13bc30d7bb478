#pragma once
// RequestObjects: the request object and the response object one request is answered with. Each
// thread keeps one pair and lends it to the requests it answers one after the other; at the end
// of a request the pair is recycled (HTTPRequest::recycle, HTTPIO::recycle), so nothing of one
// request reaches the next while the buffers serve request after request without allocating
// anew. A request that starts while the thread's pair is lent out (or for another control
// interface) gets a pair of its own.
//
// A borrow belongs to the thread that made it.

#include "HTTPIO.h"
#include "HTTPRequest.h"

#include <memory>

class CorvaneControl;

class RequestObjects {
public:
    // Borrows the calling thread's pair, as good as new; control: the interface both log to (may
    // be null).
    explicit RequestObjects(CorvaneControl* control);
    // Recycles the pair and gives it back to the thread.
    ~RequestObjects();
    RequestObjects(const RequestObjects&) = delete;
    RequestObjects& operator=(const RequestObjects&) = delete;

    HTTPRequest& request() { return pair->request; }
    HTTPIO& response() { return pair->response; }

    // One request object with its response object.
    struct Pair {
        explicit Pair(CorvaneControl* control)
            : control(control), response(control, nullptr), request(control, &response)
        {
        }
        CorvaneControl* control;
        HTTPIO response;
        HTTPRequest request;
        bool lent = false;
    };

private:
    Pair* pair;
    std::unique_ptr<Pair> own;  // the pair when the thread's was not free
};
