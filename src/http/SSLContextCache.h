#pragma once
// SSLContextCache: the process-wide registry of TLS contexts by certificate name, filled while the
// server runs (server-name indication) and emptied when the server stops. It owns its contexts.
//
// Every lookup, insertion and freeAll is made under the registry's lock. A caller that looks a
// name up and inserts what it loaded holds the lock across both (ZuMutexLocker on getLock()), and
// so does a handshake while it uses a context it got from here.

#include "SSLContext.h"

#include "ZuCriticalSection.h"
#include "ZuHashtable.h"
#include "ZuString.h"
#include "ZuTypes.h"

class SSLContextCache {
public:
    SSLContextCache();
    // Frees every context.
    ~SSLContextCache();
    SSLContextCache(const SSLContextCache&) = delete;
    SSLContextCache& operator=(const SSLContextCache&) = delete;

    // The registry's lock (recursive).
    ZuCriticalSection& getLock() { return lock; }
    // The context registered under name, or null. Caller holds the lock.
    SSLContext* get(const char* name);
    // Registers context under name; the registry owns it from now on. A context already
    // registered under that name is freed. Caller holds the lock.
    void put(const char* name, SSLContext* context);
    // Frees every context and empties the registry. Takes the lock itself.
    void freeAll();
    // Number of registered contexts. Takes the lock itself.
    ZuULong size();

private:
    ZuCriticalSection lock;
    ZuHashtable<ZuString, SSLContext*, const char*, SSLContext*> contexts;
};

// The one registry of the process.
extern SSLContextCache sslContextCache;
