#pragma once
// UniversalWorker: what a listener hands connections to. Every listener shares one pool of
// workers; a worker serves one connection at a time on a thread of its own.

#include "ZuThread.h"
#include "ZuTypes.h"

class SSLContext;
class UniversalServer;
class UniversalSocket;

class UniversalWorker : public ZuRunable {
public:
    ~UniversalWorker() override = default;

    // Starts the worker's thread; a worker whose thread runs reloads its setup instead.
    virtual void start() = 0;
    // Hands over the accepted connection socket from listener, with the TLS context to attach
    // (null for a plain listener). Claims the worker in one atomic step: false, touching nothing,
    // when the worker is busy, stopping or its thread is not running. Copies socket before it
    // returns (the listener accepts into the same object again). Called on the listener's thread.
    virtual bool assign(UniversalServer* listener, UniversalSocket& socket, SSLContext* context) = 0;
    // Stops the worker's thread; with join waits up to ms milliseconds for it.
    virtual void stop(bool join, ZuULong ms) = 0;
    // True while the worker holds a connection. No side effect; thread-safe.
    virtual bool isBusy() const = 0;

protected:
    UniversalWorker() = default;
};
