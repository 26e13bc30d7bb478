/*
 * Keeps one owned context per certificate name; get and put run under the caller's lock, freeAll
 * and size take it themselves.
 */
#include "SSLContextCache.h"

#include "ZuMutexLocker.h"

SSLContextCache sslContextCache;

SSLContextCache::SSLContextCache() = default;

SSLContextCache::~SSLContextCache()
{
    freeAll();
}

SSLContext* SSLContextCache::get(const char* name)
{
    return contexts.containsKey(name) ? contexts.get(name) : nullptr;
}

void SSLContextCache::put(const char* name, SSLContext* context)
{
    SSLContext* old = get(name);
    // Without this return, putting the registered pointer again would delete a context still in
    // the table.
    if (old == context)
        return;
    try {
        contexts.put(name, context);
    } catch (...) {
        // A failed insertion frees the context here, so the caller must not.
        delete context;
        throw;
    }
    delete old;
}

void SSLContextCache::freeAll()
{
    ZuMutexLocker locker(lock);
    while (contexts.hasMoreElements())
        delete contexts.getCurrentValue();
    contexts.removeAll();
}

ZuULong SSLContextCache::size()
{
    ZuMutexLocker locker(lock);
    return contexts.size();
}
