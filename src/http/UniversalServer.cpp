#include "UniversalServer.h"

#include "UniversalSocket.h"
#include "UniversalWorker.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

UniversalServer::UniversalServer() : stopFlag(false), localPort(0), workers{}, workerCount(0) {}

UniversalServer::~UniversalServer()
{
    stop(true, 1000);
}

void UniversalServer::setConfig(const UniversalServerCFG& newConfig)
{
    config = newConfig;
    workerCount = 0;
}

void UniversalServer::addWorker(UniversalWorker* worker)
{
    if (workerCount < MAX_WORKERS && worker != nullptr)
        workers[workerCount++] = worker;
}

void UniversalServer::start()
{
    if (thread.isActive())
        return;
    listeningSocket.init(config.host.equals("all") ? "" : static_cast<const char*>(config.host),
                         config.port, false);
    listeningSocket.setBacklog(config.backlog);
    listeningSocket.create(false);
    try {
        listeningSocket.bind();
    } catch (...) {
        listeningSocket.close();
        throw;
    }
    localPort = listeningSocket.getPort();
    // Cleared here, not on the new thread, so that a stop right after start is never lost.
    stopFlag = false;
    try {
        thread.start(this);
    } catch (...) {
        listeningSocket.close();
        throw;
    }
    thread.setPriority(ZuThread::PRIORITY_TIME_CRITICAL);
}

void UniversalServer::stop(bool join, ZuULong ms)
{
    if (!thread.isActive())
        return;
    stopFlag = true;
    thread.signal();
    // Closing shuts the socket down, which wakes the blocked accept.
    listeningSocket.close();
    if (join && !thread.join(ms))
        thread.kill();
}

void UniversalServer::run()
{
    try {
        connectionInfo = ConnectionInfo();
        connectionInfo.host = config.host;
        connectionInfo.port = config.port;
        defaultContext.setLoader(this);
        if (config.ssl) {
            defaultContext.create();
            // A listener whose certificate failed still accepts (the loader has reported it);
            // the handshakes of its connections then fail.
            loadCertificate(&defaultContext, "");
        }
        onStart();
        acceptLoop();
    } catch (ZuException& e) {
        onException(e);
    } catch (...) {
    }
    try {
        defaultContext.freeCTX();
        listeningSocket.close();
    } catch (...) {
    }
    try {
        onStop();
    } catch (...) {
    }
}

void UniversalServer::acceptLoop()
{
    int index = 0;
    while (!stopFlag) {
        UniversalSocket client;
        client.setConnectionInfo(connectionInfo);
        try {
            if (!listeningSocket.accept(client))
                continue;
        } catch (ZuSocketException&) {
            if (stopFlag)
                return;
            throw;
        }
        if (stopFlag) {
            client.closeConnection(false);
            return;
        }
        client.setSendBufSize(config.sendBufSize);
        client.setRecvBufSize(config.recvBufSize);
        client.setRecvTimeout(config.recvTimeout);
        // A client that stops reading (or vanished without a word) must not hold a worker in a
        // write for ever: writes get the same time-out.
        client.setSendTimeout(config.recvTimeout);
        // The response writer gathers each step into one write, so Nagle's algorithm only adds
        // a delayed-ACK stall (about 40 ms) before the last piece of an answer that goes out in
        // several writes (a script's body, then the final chunk); nginx sets it on too.
        int on = 1;
        setsockopt(client.getHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        handOff(client, index);
        // After a hand-off the worker's copy owns the connection; this copy just lets go.
    }
}

bool UniversalServer::handOff(UniversalSocket& client, int& index)
{
    SSLContext* context = config.ssl ? &defaultContext : nullptr;
    while (!stopFlag) {
        for (int step = 0; step < workerCount && !stopFlag; ++step) {
            if (index >= workerCount)
                index = 0;
            int taken = index;
            UniversalWorker* worker = workers[taken];
            index = (index + 1) % workerCount;
            // A worker counts as free only when it says so twice.
            if (worker->isBusy() || worker->isBusy())
                continue;
            client.setConnectionNumber(taken + 1);
            try {
                if (worker->assign(this, client, context))
                    return true;
            } catch (ZuException& e) {
                onLog(e.toString());
                client.closeConnection(false);
                return false;
            }
        }
        if (!stopFlag)
            thread.wait(HAND_OFF_RETRY_MS);
    }
    client.closeConnection(false);
    return false;
}
