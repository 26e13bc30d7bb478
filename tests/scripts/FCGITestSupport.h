#pragma once
// Helpers for the FastCGI tests: building a responder's record stream, reading a client's
// request back into records and name-value pairs, and a small responder on a Unix-domain socket
// that answers one connection with a scripted stream.

#include "scripts/FCGIRecord.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fcgitest {

// One record with the given content, request id and padding.
inline std::string record(std::uint8_t type, const std::string& content, std::uint16_t id = 1,
                          std::uint8_t padding = 0)
{
    std::string out;
    out.push_back(1);
    out.push_back(static_cast<char>(type));
    out.push_back(static_cast<char>(id >> 8));
    out.push_back(static_cast<char>(id & 0xFF));
    out.push_back(static_cast<char>((content.size() >> 8) & 0xFF));
    out.push_back(static_cast<char>(content.size() & 0xFF));
    out.push_back(static_cast<char>(padding));
    out.push_back(0);
    out += content;
    out.append(padding, '\xEE');
    return out;
}

inline std::string stdoutRecord(const std::string& text, std::uint8_t padding = 0)
{
    return record(FCGIRecord::STDOUT, text, 1, padding);
}

inline std::string endRequest()
{
    return record(FCGIRecord::END_REQUEST, std::string(8, '\0'));
}

struct Record {
    FCGIRecord::Header header;
    std::string content;
};

// Splits a byte stream into records; fails the test on a cut record.
inline std::vector<Record> splitRecords(const std::string& data)
{
    std::vector<Record> records;
    std::size_t pos = 0;
    while (pos + FCGIRecord::HEADER_LENGTH <= data.size()) {
        Record r;
        r.header = FCGIRecord::parseHeader(reinterpret_cast<const unsigned char*>(data.data() + pos));
        pos += FCGIRecord::HEADER_LENGTH;
        r.content = data.substr(pos, r.header.contentLength);
        pos += r.header.contentLength + r.header.paddingLength;
        records.push_back(r);
    }
    EXPECT_EQ(pos, data.size()) << "the stream ends inside a record";
    return records;
}

// The name-value pairs of a PARAMS stream, in order.
inline std::vector<std::pair<std::string, std::string>> decodePairs(const std::string& data)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t pos = 0;
    auto length = [&](std::size_t& n) {
        if (pos >= data.size())
            return false;
        auto b = static_cast<unsigned char>(data[pos]);
        if (b < 128) {
            n = b;
            pos += 1;
            return true;
        }
        if (pos + 4 > data.size())
            return false;
        n = ((b & 0x7Fu) << 24) | (static_cast<unsigned char>(data[pos + 1]) << 16) |
            (static_cast<unsigned char>(data[pos + 2]) << 8) |
            static_cast<unsigned char>(data[pos + 3]);
        pos += 4;
        return true;
    };
    while (pos < data.size()) {
        std::size_t nameLength = 0;
        std::size_t valueLength = 0;
        if (!length(nameLength) || !length(valueLength) ||
            pos + nameLength + valueLength > data.size()) {
            ADD_FAILURE() << "cut pair at " << pos;
            break;
        }
        pairs.emplace_back(data.substr(pos, nameLength), data.substr(pos + nameLength, valueLength));
        pos += nameLength + valueLength;
    }
    return pairs;
}

// A FastCGI responder on a Unix-domain socket: accepts one connection, reads the request up to
// its empty STDIN record, writes the scripted answer in the given pieces and closes (unless
// hang is set: then it keeps the connection open until the client closes it).
class Responder {
public:
    Responder(const std::string& path, std::vector<std::string> pieces, bool hang = false)
        : socketPath(path), pieces(std::move(pieces)), hang(hang)
    {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 4) != 0)
            throw std::runtime_error("cannot listen on " + path);
        thread = std::thread([this] { serve(); });
    }
    ~Responder()
    {
        ::shutdown(listener, SHUT_RDWR);
        if (thread.joinable())
            thread.join();
        ::close(listener);
        ::unlink(socketPath.c_str());
    }
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    // Everything the client sent; valid after the client's execute returned.
    std::string request()
    {
        if (thread.joinable())
            thread.join();
        return received;
    }

private:
    void serve()
    {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20000) <= 0)
            return;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return;
        readRequest(fd);
        for (const std::string& piece : pieces) {
            if (::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        if (hang) {
            char c;
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 20000) > 0)
                static_cast<void>(::read(fd, &c, 1));
        }
        ::close(fd);
    }

    // Until the empty STDIN record (bounded by 20 s of silence).
    void readRequest(int fd)
    {
        char buffer[65536];
        for (;;) {
            if (endsWithEmptyStdin())
                return;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0)
                return;
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0)
                return;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    bool endsWithEmptyStdin() const
    {
        std::size_t pos = 0;
        while (pos + FCGIRecord::HEADER_LENGTH <= received.size()) {
            auto h = FCGIRecord::parseHeader(
                reinterpret_cast<const unsigned char*>(received.data() + pos));
            pos += FCGIRecord::HEADER_LENGTH + h.contentLength + h.paddingLength;
            if (pos <= received.size() && h.type == FCGIRecord::STDIN && h.contentLength == 0)
                return true;
        }
        return false;
    }

    std::string socketPath;
    std::vector<std::string> pieces;
    bool hang;
    int listener = -1;
    std::thread thread;
    std::string received;
};

}  // namespace fcgitest
