#pragma once
// UniversalWorker: what a listener hands blocking work to. Every listener shares one pool of
// workers; a worker answers one handed-off request (a WorkerTask) at a time on a thread of its
// own, while the listeners' event loops keep the connections.

#include "ZuThread.h"
#include "ZuTypes.h"

#include <memory>

class ConnectionHandler;
class UniversalServer;
class WorkerTask;

class UniversalWorker : public ZuRunable {
public:
    ~UniversalWorker() override = default;

    // Starts the worker's thread; a worker whose thread runs reloads its setup instead.
    virtual void start() = 0;
    // Hands over task from listener. Claims the worker in one atomic step: false, touching
    // nothing, when the worker is busy, stopping or its thread is not running. Called on a
    // listener's loop thread.
    virtual bool assign(UniversalServer* listener, std::shared_ptr<WorkerTask> task) = 0;
    // Stops the worker's thread; with join waits up to ms milliseconds for it.
    virtual void stop(bool join, ZuULong ms) = 0;
    // True while the worker answers a request. No side effect; thread-safe.
    virtual bool isBusy() const = 0;
    // The request answering of one event loop, made from this worker's configuration (the
    // loops of every listener answer as the workers do); null when the worker gives none (the
    // loop then refuses connections). Thread-safe.
    virtual std::unique_ptr<ConnectionHandler> createConnectionHandler() { return nullptr; }

protected:
    UniversalWorker() = default;
};
