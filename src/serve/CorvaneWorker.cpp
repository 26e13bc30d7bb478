#include "CorvaneWorker.h"

#include "AccessLog.h"
#include "HTTPConnection.h"

#include "http/ConnectionHandler.h"
#include "http/HandOffQueue.h"
#include "http/UniversalServer.h"

#include "access/ModRewrite.h"

#include "runtime/CorvaneControl.h"

#include "ZuException.h"
#include "ZuMutexLocker.h"

#include <utility>

namespace {

// The answering of one event loop: the same per-thread setup a worker builds, on the loop's
// thread, and a session per connection.
class LoopRoad final : public ConnectionHandler {
public:
    LoopRoad(const ServerCFG& config, CorvaneControl* control) : config(config), control(control) {}

    void setup() override
    {
        auto hosts = std::make_unique<VHostTable>();
        hosts->build(config, control);
        vHosts = std::move(hosts);
        modRewrite = std::make_unique<ModRewrite>();
    }
    std::unique_ptr<ConnectionSession> open(LoopConnection& connection) override
    {
        if (!vHosts)
            return nullptr;
        return std::make_unique<HTTPConnection>(
            connection, RoadState{config, control, *vHosts, modRewrite.get(), &stateMemory});
    }
    // The access-log lines gathered go out before the loop waits.
    void idle() override { AccessLog::flushThread(); }

private:
    ServerCFG config;
    CorvaneControl* control;
    std::unique_ptr<VHostTable> vHosts;
    std::unique_ptr<ModRewrite> modRewrite;
    RequestStateMemory stateMemory;
};

}  // namespace

CorvaneWorker::CorvaneWorker()
    : control(nullptr), server(nullptr), stopFlag(false), busy(false), reload(false),
      pending(false), semaphore(0), nextControl(nullptr)
{
}

CorvaneWorker::~CorvaneWorker()
{
    stop(true, 1000);
    semaphore.close();
}

void CorvaneWorker::configure(CorvaneControl* newControl, const ServerCFG& newConfig)
{
    ZuMutexLocker locker(lock);
    nextConfig = newConfig;
    nextControl = newControl;
}

std::unique_ptr<ConnectionHandler> CorvaneWorker::createConnectionHandler()
{
    ZuMutexLocker locker(lock);
    return std::make_unique<LoopRoad>(nextConfig, nextControl);
}

void CorvaneWorker::start()
{
    if (thread.isActive()) {
        if (stopFlag)
            return;
        reload = true;
        semaphore.signal();
        return;
    }
    // Reset here, not on the new thread, so that neither a stop nor a hand-off right after the
    // start is lost.
    stopFlag = false;
    reload = false;
    pending = false;
    busy = false;
    thread.start(this);
    thread.setPriority(ZuThread::PRIORITY_HIGHEST);
}

bool CorvaneWorker::assign(UniversalServer* listener, std::shared_ptr<WorkerTask> task)
{
    bool expected = false;
    if (!busy.compare_exchange_strong(expected, true))
        return false;
    // Nobody would answer the request: a worker that is not running refuses it.
    if (stopFlag || !thread.isActive()) {
        busy = false;
        return false;
    }
    {
        ZuMutexLocker locker(lock);
        server = listener;
        next = std::move(task);
    }
    pending = true;
    semaphore.signal();
    return true;
}

void CorvaneWorker::stop(bool join, ZuULong ms)
{
    if (!thread.isActive())
        return;
    stopFlag = true;
    semaphore.signal();
    {
        // Wakes a thread that waits to write to its client.
        ZuMutexLocker locker(lock);
        if (current)
            current->cancel();
    }
    if (join && !thread.join(ms))
        thread.kill();
    busy = false;
}

void CorvaneWorker::run()
{
    try {
        for (;;) {
            // Cleared before the configuration is taken, so a start that comes in between
            // makes another reload instead of being lost.
            reload = false;
            {
                ZuMutexLocker locker(lock);
                config = nextConfig;
                control = nextControl;
            }
            setupThread();
            bool reloading = false;
            while (!stopFlag && !reloading) {
                if (reload)
                    reloading = true;
                else if (pending.exchange(false) || takeQueued(false))
                    serveTasks();
                else
                    waitForWork();
            }
            teardownThread();
            if (!reloading)
                break;
        }
    } catch (ZuException& e) {
        if (control != nullptr)
            control->logException(e, nullptr);
    } catch (...) {
    }
    // A request handed over but never served still ends its connection.
    ZuMutexLocker locker(lock);
    if (next) {
        next->cancel();
        next.reset();
    }
}

void CorvaneWorker::waitForWork()
{
    // Nothing to do: the access-log lines gathered go out before the wait.
    AccessLog::flushThread();
    semaphore.wait(0);
}

// Serves the request handed over, then every request queued for this worker, until the queue
// has none (the worker is idle then) or a stop or reload is asked for.
void CorvaneWorker::serveTasks()
{
    do {
        serveTask();
        if (stopFlag || reload) {
            busy = false;
            return;
        }
    } while (takeQueued(true));
}

bool CorvaneWorker::takeQueued(bool finishing)
{
    std::shared_ptr<WorkerTask> task;
    UniversalServer* listener = nullptr;
    if (!HandOffQueue::instance().take(this, busy, finishing, task, listener))
        return false;
    ZuMutexLocker locker(lock);
    server = listener;
    next = std::move(task);
    return true;
}

void CorvaneWorker::serveTask()
{
    std::shared_ptr<WorkerTask> task;
    {
        ZuMutexLocker locker(lock);
        task = std::move(next);
        next.reset();
        current = task;
    }
    if (task) {
        try {
            runTask(*task);
        } catch (ZuException& e) {
            // One request's failure never ends the worker.
            if (control != nullptr)
                control->log(e.toString(), 2, task->getConnectionInfo());
            task->cancel();
        } catch (...) {
            task->cancel();
        }
    }
    ZuMutexLocker locker(lock);
    current.reset();
}

void CorvaneWorker::runTask(WorkerTask& task)
{
    task.run(*this);
}

void CorvaneWorker::setupThread()
{
    auto hosts = std::make_unique<VHostTable>();
    hosts->build(config, control);
    vHosts = std::move(hosts);
    modRewrite = std::make_unique<ModRewrite>();
}

void CorvaneWorker::teardownThread()
{
    modRewrite.reset();
    vHosts.reset();
}
