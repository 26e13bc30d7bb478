#pragma once
// The console program corvane_cmd: start-up in the program folder, the options, and one of its
// modes: the version or usage text, the administrator password, the relaunch in the background
// (--hide-window), or the server itself until it stops, restarting it on request.

#include "runtime/ServerComponents.h"

// Runs the program; returns its exit code: 0, or 1 when the server could not start or ended with
// errors, a one-shot mode failed, or start-up failed; 2 when the command line was refused (the
// reason and the usage text go to standard error). While the server runs, SIGTERM stops it as
// the "stop" file does (with its log lines) and the program ends with the run's exit code.
// SIGINT, SIGHUP, a second SIGTERM and SIGTERM in the other modes end the process with the
// signal's default action after every pooled FastCGI process was ended. The caller must
// have blocked those signals (os::blockTerminationSignals) before any thread started. components
// are the subsystems the program is built with.
int runConsoleProgram(int argc, const char* const* argv, ServerComponents components);
