#include "RequestObjects.h"

namespace {

// The pair of the calling thread, made at its first request.
thread_local std::unique_ptr<RequestObjects::Pair> threadPair;

}  // namespace

RequestObjects::RequestObjects(CorvaneControl* control) : pair(nullptr)
{
    if (threadPair == nullptr)
        threadPair = std::make_unique<Pair>(control);
    if (!threadPair->lent && threadPair->control == control) {
        pair = threadPair.get();
    } else {
        own = std::make_unique<Pair>(control);
        pair = own.get();
    }
    pair->lent = true;
}

RequestObjects::~RequestObjects()
{
    pair->request.recycle();
    pair->response.recycle();
    pair->lent = false;
}
