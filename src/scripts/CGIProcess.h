#pragma once
// CGIProcess: runs one CGI program for one HTTP request (RFC 3875) and turns its output into the
// response. The program gets the CGI/1.1 variables (CGIVars, with the server's environment in
// front), the request body on its standard input, and answers with header lines, an empty line
// and a body on its standard output. Its standard error is its log: the text goes to the error
// log, line by line with the script's name (at most MAX_ERROR_TEXT bytes per request), never
// to the client. A program that wrote nothing to standard output but something to standard
// error is answered 500.
//
// All three pipes are served together (poll), so a program that writes much before it has read
// its input, or fills its standard-error pipe while standard output is still open, never stalls.
// The order of effects stays: the request body goes to the program; its output is written to the
// client once the body was handed over (until then it is held, up to HOLD_LIMIT bytes; beyond
// that it goes out as it comes).
//
// A program that neither writes nor ends for the time-out is killed (504 when nothing was sent
// yet, else the body is cut off); a client that goes away kills the program. A Status value
// outside 100-599 is ignored. The destructor kills what the program left running in its process
// group.
//
// One object per script request, on the worker's thread.

#include "scripts/Process.h"

#include <cstddef>

class HTTPRequest;

class CGIProcess : public Process {
public:
    // Output held while the request body is still being handed over.
    static constexpr std::size_t HOLD_LIMIT = 4u << 20;
    // Standard-error text logged per request; what goes beyond is counted and dropped.
    static constexpr std::size_t MAX_ERROR_TEXT = 4096;

    CGIProcess() = default;

    // Milliseconds the program may stay silent (default 30000, the server's receive time-out);
    // 0 or less: no limit.
    void setTimeout(int timeoutMs) { this->timeoutMs = timeoutMs; }

    // Runs commandLine for request and writes the answer into the request's response object
    // (request.httpIO). Throws the ZuException of Process::start when the program cannot be
    // started; failures of the client connection end the run quietly (keep-alive off), as does
    // the time-out after its 504 answer.
    void execute(const char* commandLine, HTTPRequest& request);

    void kill() { Process::kill(); }
    // Throws ZuException(message, -1).
    [[noreturn]] static void raiseError(const char* message) { Process::raiseError(message); }

private:
    int timeoutMs = 30000;
};
