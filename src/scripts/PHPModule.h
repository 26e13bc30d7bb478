#pragma once
// PHPModule: the PHP engine embedded in the server ("PHPBuildIn"), as a server module of PHP's
// own embedding interface.
//
// The engine is a library of the system's PHP, built without thread safety: it holds one
// request at a time in process-wide state. It therefore runs on one engine thread of its own,
// with a large stack; a worker reads the request body first (so a slow client never holds the
// engine), hands the request over and waits until the script has ended. The script writes its
// answer to the worker's HTTPIO while the worker waits. FastCGI ("PHPFCGI") runs scripts in
// parallel; this module runs one at a time.
//
// A crash guard catches SIGSEGV and SIGBUS on the engine thread while a script runs (on an
// alternate signal stack): a fault in the stack's guard zone is a stack overflow, the request is
// shut down and the engine serves on; any other fault leaves the engine's memory untrusted, so
// from then on every PHP request is answered 500 while the rest of the server keeps serving.
// Faults outside a script go to the handler that was installed before.
//
// max_execution_time counts the script's own CPU time, as PHP does: the engine thread's CPU
// clock, read by a watchdog thread that sets the engine's time-out flags; set_time_limit() begins
// the count anew. The engine's own CPU-time timer, which counts every thread of the process, is
// switched off.

#include "runtime/ServerComponents.h"

class HTTPRequest;

class PHPModule : public ScriptEngine {
public:
    // The one engine of the program.
    static PHPModule& instance();

    // Starts the engine thread and the engine on it (PHP reads cfg/php.ini of the program
    // folder). Throws ZuException "Cannot initialize PHP module. Please install VC++ 2008
    // redistributable package." (-1) when the engine does not start. Several calls start it once.
    void startup() override;
    // Ends the engine and its threads. A script still running is ended at its next statement;
    // one that does not end within a few seconds leaves the engine as it is.
    void shutdown() override;

    // Runs the request's script and writes its answer (on the engine thread, while the caller
    // waits). Answers 501 when the engine is not running, 500 when it stopped after a crash.
    void execute(HTTPRequest& request);

    // Whether the engine's log messages are printed on standard output (the console program) or
    // dropped (the desktop program). Default: printed.
    static void setConsoleLog(bool enabled);

    // The texts sent for the engine's faults.
    static constexpr const char* STOPPED_TEXT =
        "PHP engine stopped after a crash; restart the server";
    static constexpr const char* STACK_OVERFLOW_TEXT = "PHP has encountered a Stack overflow";

private:
    PHPModule() = default;
};

// Runs the request's script through the program's engine.
void phpExecuteScript(HTTPRequest& request);
