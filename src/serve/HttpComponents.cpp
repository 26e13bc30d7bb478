/*
 * Adapts the concrete HTTP engine classes to the abstract listener, worker and TLS registry
 * interfaces. The wrappers hold their engine object by value and forward calls unchanged; callers
 * get them only through the factory functions at the end, as interface pointers.
 */
#include "serve/HttpComponents.h"

#include "serve/CorvaneWorker.h"
#include "serve/HTTPConnection.h"
#include "http/SSLContextCache.h"
#include "http/ZuHTTPServer.h"

namespace {

class PoolWorker final : public HttpWorker {
public:
    void configure(CorvaneControl* control, const ServerCFG& config) override
    {
        worker.configure(control, config);
    }
    void start() override { worker.start(); }
    void stop(bool join, ZuULong ms) override { worker.stop(join, ms); }
    bool isBusy() const override { return worker.isBusy(); }

    // Public because Listener::addWorker passes this inner object's address to the server.
    CorvaneWorker worker;
};

class Listener final : public HttpListener {
public:
    void configure(CorvaneControl* control, const UniversalServerCFG& settings) override
    {
        server.configure(control, settings);
    }
    const UniversalServerCFG& getConfig() const override { return server.getConfig(); }
    // Every worker of the manager's pool comes from createHttpWorker.
    void addWorker(HttpWorker* worker) override
    {
        // The cast is unchecked: an HttpWorker of another class here would be undefined behaviour.
        server.addWorker(&static_cast<PoolWorker*>(worker)->worker);
    }
    void start() override { server.start(); }
    void stop(bool join, ZuULong ms) override { server.stop(join, ms); }

private:
    ZuHTTPServer server;
};

class Registry final : public TlsContextRegistry {
public:
    void freeAll() override { sslContextCache.freeAll(); }
};

}  // namespace

std::unique_ptr<HttpListener> createHttpListener()
{
    return std::make_unique<Listener>();
}

std::unique_ptr<HttpWorker> createHttpWorker()
{
    return std::make_unique<PoolWorker>();
}

ZuULong countHttpLoopScripts()
{
    return HTTPConnection::loopScriptsRunning();
}

TlsContextRegistry* httpTlsRegistry()
{
    // Built once, on the first call, even when threads race; callers share it and must not delete
    // it.
    static Registry registry;
    return &registry;
}
