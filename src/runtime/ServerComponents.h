#pragma once
// The subsystems that the server manager and the console front end drive, each behind a small
// interface: HTTP listeners and workers, the FTP server, the scheduler, the DNS server, and the
// process-wide FastCGI pool, TLS context registry and embedded PHP engine.
//
// ServerComponents::builtIn() names what this program is built with. A slot left empty means the
// subsystem is not part of the build: the server manager then skips its steps and says so in the
// log where a user would miss it. The program assembles it (src/app/ServerComponents.cpp), where
// each subsystem fills its own slot.

#include "ZuString.h"
#include "ZuTypes.h"

#include <functional>
#include <memory>
#include <vector>

class CorvaneControl;
class HttpWorker;
struct ServerCFG;
struct UniversalServerCFG;

// One HTTP or HTTPS listener.
class HttpListener {
public:
    virtual ~HttpListener() = default;
    // Keeps the control and a copy of the settings; forgets the workers added before.
    virtual void configure(CorvaneControl* control, const UniversalServerCFG& settings) = 0;
    // The settings of the last configure.
    virtual const UniversalServerCFG& getConfig() const = 0;
    // Adds a worker of the shared pool (not owned).
    virtual void addWorker(HttpWorker* worker) = 0;
    // Binds and starts accepting on a thread of its own; a running listener stays running.
    // Throws ZuSocketException when the socket cannot be bound.
    virtual void start() = 0;
    // Stops accepting; with join waits up to ms milliseconds for the thread. Never leaves a
    // thread behind that uses a destroyed object.
    virtual void stop(bool join, ZuULong ms) = 0;
};

// One worker of the HTTP worker pool, shared by every listener.
class HttpWorker {
public:
    // The destructor runs only after stop() and never while the worker's thread uses the object.
    virtual ~HttpWorker() = default;
    // Keeps the control and a copy of the configuration (a running worker reloads its
    // virtual-host setup on its own thread before its next connection).
    virtual void configure(CorvaneControl* control, const ServerCFG& config) = 0;
    // Starts the worker's thread; a running worker reloads its configuration.
    virtual void start() = 0;
    // Stops the worker; with join waits up to ms milliseconds.
    virtual void stop(bool join, ZuULong ms) = 0;
    // True while the worker serves a connection. No side effect; thread-safe.
    virtual bool isBusy() const = 0;
};

// The FTP server with its settings record.
class FtpService {
public:
    virtual ~FtpService() = default;
    // Reads the settings file at path (defaults: defaultHost, defaultDocPath) and adds a line to
    // warnings for every value it cannot use as written. Throws the file exceptions when it
    // cannot be read. Returns whether the FTP server is enabled.
    virtual bool load(const char* path, const char* defaultHost, const char* defaultDocPath,
                      std::vector<ZuString>& warnings) = 0;
    // Configures the server with the loaded settings and starts it (a running one is stopped
    // first). Throws ZuSocketException when its listener cannot be bound.
    virtual void start(CorvaneControl* control) = 0;
    virtual void stop(bool join, ZuULong ms) = 0;
};

// The scheduler of cfg/crontab.txt.
class JobScheduler {
public:
    virtual ~JobScheduler() = default;
    virtual void setControl(CorvaneControl* control) = 0;
    virtual void setTimeout(int ms) = 0;
    virtual void setHTTPTimeout(int ms) = 0;
    // Starts its thread; atProgramStart runs the start-up jobs as well.
    virtual void start(bool atProgramStart) = 0;
    // Stops its thread and runs the shutdown jobs (programEnd) or the stop jobs.
    virtual void stop(bool programEnd) = 0;
};

// The DNS server, owned by the front end and kept across restarts of the HTTP server.
class DnsService {
public:
    virtual ~DnsService() = default;
    // Keeps the control; the DNS server reads its settings through control->getConfig().
    virtual void setControl(CorvaneControl* control) = 0;
    // Starts it; throws ZuSocketException when its socket cannot be bound.
    virtual void start() = 0;
    virtual void stop(bool join, ZuULong ms) = 0;
};

// The pool of PHP FastCGI processes (one per program).
class FastCgiPool {
public:
    virtual ~FastCgiPool() = default;
    // Prepares the pool so that its processes end with the program. Called once before any start.
    virtual void createJobObject() = 0;
    virtual void setMaxProcesses(int count) = 0;
    // Ends every pooled process. Also called from the signal thread.
    virtual void stopAll() = 0;
    // Processes in the pool's table.
    virtual ZuULong getProcessCount() const = 0;
};

// The registry of per-host TLS contexts (one per program).
class TlsContextRegistry {
public:
    virtual ~TlsContextRegistry() = default;
    // Frees every context.
    virtual void freeAll() = 0;
};

// The embedded PHP engine (one per program).
class ScriptEngine {
public:
    virtual ~ScriptEngine() = default;
    // Starts the engine; called once by each server manager's constructor.
    virtual void startup() = 0;
    // Shuts it down; called by the server manager's destructor.
    virtual void shutdown() = 0;
};

struct ServerComponents {
    std::function<std::unique_ptr<HttpListener>()> createListener;
    std::function<std::unique_ptr<HttpWorker>()> createWorker;
    std::function<std::unique_ptr<FtpService>()> createFtpServer;
    std::function<std::unique_ptr<JobScheduler>()> createScheduler;
    std::function<std::unique_ptr<DnsService>()> createDnsServer;
    // Process-wide objects, not owned; null when not built in.
    FastCgiPool* fastCgiPool = nullptr;
    TlsContextRegistry* tlsRegistry = nullptr;
    ScriptEngine* scriptEngine = nullptr;
    // The script requests that the listeners' event loops run themselves at this moment (they
    // keep no worker busy); thread-safe. Empty when the loops run none.
    std::function<ZuULong()> countLoopScripts;

    // The components this program is built with; defined where the program is assembled.
    static ServerComponents builtIn();
};
