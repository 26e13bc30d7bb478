#pragma once
// Fixtures for the tests that speak HTTP to a real server: a program folder that is the current
// directory, one CorvaneWorker behind a plain listener on 127.0.0.1 (port 0) with one event loop
// (so the per-thread caches of the answers are one loop's and one worker's), and a raw client
// that sends bytes and reads responses one by one, framed as a browser frames them.

#include "http/TlsTestSupport.h"

#include "serve/CorvaneWorker.h"
#include "http/ZuHTTPServer.h"

#include <gtest/gtest.h>

#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace servingtest {

struct Reply {
    bool complete = false;  // the whole response (head and body) arrived
    int status = 0;
    std::vector<std::string> headers;  // "Name: value"
    std::string body;

    // The value of the first header of that name (any case); "" when absent.
    std::string header(const std::string& name) const
    {
        for (const std::string& line : headers)
            if (line.size() > name.size() + 1 && line[name.size()] == ':'
                && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
                return line.substr(name.size() + 2);
        return std::string();
    }
};

// A TCP client of 127.0.0.1 (every wait bounded by a 5 second receive time-out).
class RawClient {
public:
    explicit RawClient(int port) : fd(tlstest::connectLoopback(port)) {}
    ~RawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return fd >= 0; }
    // Sends every byte; false when the connection refused them.
    bool send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // The next response. headOnly: the answer to a HEAD request (no body). A body without length
    // or chunks ends with the connection.
    Reply next(bool headOnly = false)
    {
        Reply reply;
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return reply;
        std::string head = buffer.substr(0, end);
        buffer.erase(0, end + 4);
        std::size_t pos = head.find("\r\n");
        std::string statusLine = head.substr(0, pos);
        if (statusLine.compare(0, 9, "HTTP/1.1 ") != 0)
            return reply;
        reply.status = std::atoi(statusLine.c_str() + 9);
        while (pos != std::string::npos) {
            std::size_t next = head.find("\r\n", pos + 2);
            reply.headers.push_back(head.substr(pos + 2, next == std::string::npos
                                                             ? std::string::npos
                                                             : next - pos - 2));
            pos = next;
        }
        bool bodiless = headOnly || reply.status < 200 || reply.status == 204
                        || reply.status == 304;
        if (bodiless)
            reply.complete = true;
        else if (reply.header("Transfer-Encoding") == "chunked")
            reply.complete = readChunks(reply.body);
        else if (!reply.header("Content-Length").empty())
            reply.complete = take(std::stoull(reply.header("Content-Length")), reply.body);
        else
            reply.complete = readToEnd(reply.body);
        return reply;
    }

    // True when the server closes the connection without sending anything more.
    bool closedByServer()
    {
        char c;
        if (!buffer.empty())
            return false;
        return ::recv(fd, &c, 1, 0) == 0;
    }

    int handle() const { return fd; }

private:
    bool fill()
    {
        char chunk[16384];
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    bool take(std::size_t n, std::string& out)
    {
        while (buffer.size() < n)
            if (!fill())
                return false;
        out.append(buffer, 0, n);
        buffer.erase(0, n);
        return true;
    }
    bool readLine(std::string& line)
    {
        std::size_t end;
        while ((end = buffer.find("\r\n")) == std::string::npos)
            if (!fill())
                return false;
        line = buffer.substr(0, end);
        buffer.erase(0, end + 2);
        return true;
    }
    bool readChunks(std::string& out)
    {
        for (;;) {
            std::string size;
            if (!readLine(size))
                return false;
            std::size_t n = std::stoul(size, nullptr, 16);
            if (n == 0)
                return readLine(size);
            std::string crlf;
            if (!take(n, out) || !take(2, crlf))
                return false;
        }
    }
    bool readToEnd(std::string& out)
    {
        while (fill()) {
        }
        out += buffer;
        buffer.clear();
        return true;
    }

    int fd;
    std::string buffer;
};

// A program folder (the current directory) with htdocs/ as document root, served by one worker
// behind a plain listener. Tests change control.config and write files, then call start().
class ServingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        control.config.docPath = root("htdocs").c_str();
        control.config.receive_timeout = 5000;
        control.config.keep_alive_timeout = 5000;
        write("htdocs/index.html", "<p>home</p>");
    }
    void TearDown() override
    {
        listener.stop(true, 1000);
        worker.stop(true, 3000);
    }

    void start()
    {
        worker.configure(&control, control.config);
        worker.start();
        UniversalServerCFG settings;
        settings.host = "127.0.0.1";
        settings.port = 0;
        settings.recvTimeout = static_cast<ZuULong>(control.config.receive_timeout);
        settings.addressText = "127.0.0.1";
        settings.hostName = "localhost";
        settings.eventLoops = 1;
        listener.configure(&control, settings);
        listener.addWorker(&worker);
        listener.start();
        ASSERT_TRUE(listener.isActive());
        port = listener.getLocalPort();
    }

    std::string root(const std::string& relative) const { return dir.path() + "/" + relative; }
    void write(const std::string& relative, const std::string& content) const
    {
        dir.temp().write(relative, content);
    }
    // A whole request on a fresh connection; the reply to it.
    Reply ask(const std::string& request)
    {
        RawClient client(port);
        EXPECT_TRUE(client.send(request));
        return client.next(request.compare(0, 5, "HEAD ") == 0);
    }
    // GET path with Host host (HTTP/1.1) on a fresh connection.
    Reply get(const std::string& path, const std::string& host = "localhost",
              const std::string& extra = "")
    {
        return ask("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n");
    }

    tlstest::WorkDir dir;
    tlstest::RecordingControl control;
    CorvaneWorker worker;
    ZuHTTPServer listener;
    int port = 0;
};

inline long elapsedMs(std::chrono::steady_clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - since)
                                 .count());
}

}  // namespace servingtest
