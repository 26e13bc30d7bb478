#pragma once
// A connected TCP pair on 127.0.0.1 for response tests: the server end is a UniversalSocket that
// a response object writes to; a thread reads everything the client end receives, and
// parseResponse splits it into status line, header lines and body.

#include "common/SilentControl.h"
#include "http/UniversalSocket.h"
#include "ZuSocketUtils.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// A control object that records every log line.
class RecordingControl : public testsupport::SilentControl {
public:
    void log(const char* message, int level, const ConnectionInfo*) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.emplace_back(level, message);
    }

    // True when a line of that level equals text.
    bool logged(int level, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : lines) {
            if (line.first == level && line.second == text)
                return true;
        }
        return false;
    }

    // The number of lines of that level that start with prefix.
    int count(int level, const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& line : lines)
            n += line.first == level && line.second.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    std::mutex mutex;
    std::vector<std::pair<int, std::string>> lines;
};

class Connection {
public:
    // closeClientAtOnce: the client end closes before anything is read (a client that went away).
    explicit Connection(bool closeClientAtOnce = false)
    {
        ZuSocketUtils::startup();  // the server's process set-up: SIGPIPE ignored
        int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0
            || ::listen(listener, 1) != 0
            || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen on 127.0.0.1");
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
        int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        server.init(accepted);
        if (closeClientAtOnce) {
            ::close(client);
            client = -1;
            return;
        }
        reader = std::thread([this] { readUntilEnd(); });
    }
    ~Connection()
    {
        server.close();
        if (reader.joinable())
            reader.join();
        if (client >= 0)
            ::close(client);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    UniversalSocket& socket() { return server; }

    // Sends data from the client end (a request body that the server side reads).
    void clientSend(const std::string& data)
    {
        if (::send(client, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size()))
            throw std::runtime_error("cannot send from the client end");
    }

    // Closes the server end and returns every byte the client received.
    std::string received()
    {
        server.close();
        if (reader.joinable())
            reader.join();
        return data;
    }

private:
    void readUntilEnd()
    {
        char buffer[65536];
        for (;;) {
            pollfd p{client, POLLIN, 0};
            // Bounded, yet long enough for an answer that a sanitizer build works out for tens of
            // seconds on a busy machine (a rule loop up to its limit): the end normally comes
            // from received(), which closes the server end.
            if (::poll(&p, 1, 120000) <= 0)
                return;
            ssize_t n = ::read(client, buffer, sizeof buffer);
            if (n <= 0)
                return;
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int client = -1;
    UniversalSocket server;
    std::thread reader;
    std::string data;
};

struct Response {
    std::string statusLine;
    std::vector<std::string> headers;  // "Name: value" lines in order
    std::string body;                  // raw bytes after the empty line
    bool complete = false;             // the header block ended with an empty line

    // The value of the first header of that name (case-insensitive); "" when absent.
    std::string header(const std::string& name) const
    {
        for (const std::string& line : headers) {
            if (line.size() > name.size() && line[name.size()] == ':'
                && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
                return line.substr(name.size() + 2);
        }
        return std::string();
    }
    bool has(const std::string& name) const
    {
        for (const std::string& line : headers) {
            if (line.size() > name.size() && line[name.size()] == ':'
                && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
                return true;
        }
        return false;
    }
    int count(const std::string& name) const
    {
        int n = 0;
        for (const std::string& line : headers) {
            if (line.size() > name.size() && line[name.size()] == ':'
                && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0)
                ++n;
        }
        return n;
    }
};

// Splits raw bytes into a response. Header lines must end in CR LF.
inline Response parseResponse(const std::string& raw)
{
    Response r;
    std::size_t end = raw.find("\r\n\r\n");
    if (end == std::string::npos)
        return r;
    r.complete = true;
    std::string head = raw.substr(0, end + 2);
    r.body = raw.substr(end + 4);
    std::size_t pos = 0;
    bool first = true;
    while (pos < head.size()) {
        std::size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        EXPECT_EQ(line.find('\n'), std::string::npos) << "bare LF in header line " << line;
        if (first)
            r.statusLine = line;
        else
            r.headers.push_back(line);
        first = false;
        pos = eol + 2;
    }
    return r;
}

// Decodes a chunked body strictly. terminated tells whether the last chunk "0\r\n\r\n" came and
// ended the data; false for a cut body. Malformed framing fails the test.
inline std::string dechunk(const std::string& body, bool& terminated)
{
    std::string out;
    terminated = false;
    std::size_t pos = 0;
    while (pos < body.size()) {
        std::size_t eol = body.find("\r\n", pos);
        if (eol == std::string::npos) {
            ADD_FAILURE() << "chunk head without CR LF";
            return out;
        }
        std::string sizeText = body.substr(pos, eol - pos);
        std::size_t size = std::stoul(sizeText, nullptr, 16);
        EXPECT_EQ(sizeText.find_first_of("abcdef"), std::string::npos) << "lower-case chunk size";
        pos = eol + 2;
        if (size == 0) {
            EXPECT_EQ(body.substr(pos), "\r\n") << "data after the last chunk";
            terminated = body.substr(pos) == "\r\n";
            return out;
        }
        if (pos + size + 2 > body.size() || body.compare(pos + size, 2, "\r\n") != 0) {
            ADD_FAILURE() << "cut or malformed chunk";
            return out;
        }
        out += body.substr(pos, size);
        pos += size + 2;
    }
    return out;
}

}  // namespace httptest
