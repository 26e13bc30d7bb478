#pragma once
// The HTTP engine's part of the server components: listeners (ZuHTTPServer), pool workers
// (CorvaneWorker) and the TLS context registry, behind the interfaces the server manager drives.

#include "runtime/ServerComponents.h"

#include <memory>

// A new HTTP/HTTPS listener, not configured yet.
std::unique_ptr<HttpListener> createHttpListener();
// A new worker for the shared pool, not started yet.
std::unique_ptr<HttpWorker> createHttpWorker();
// The FastCGI scripts that the listeners' event loops run at this moment.
ZuULong countHttpLoopScripts();
// The process-wide registry of TLS contexts (sslContextCache).
TlsContextRegistry* httpTlsRegistry();
