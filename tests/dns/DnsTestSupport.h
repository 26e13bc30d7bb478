#pragma once
// Helpers of the DNS tests: a temporary folder for record and resolver files, a database loaded
// from given file contents, and DNS messages built byte by byte.

#include "dns/ZuDNSDatabase.h"

#include "../common/SilentControl.h"
#include "runtime/ServerCFG.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace dnstest {

using Bytes = std::vector<unsigned char>;

class TempFolder {
public:
    TempFolder()
    {
        char name[] = "/tmp/corvane-dns-XXXXXX";
        if (mkdtemp(name) != nullptr)
            path = name;
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
    std::string write(const std::string& name, const std::string& content) const
    {
        std::ofstream(path + "/" + name, std::ios::binary) << content;
        return path + "/" + name;
    }
    std::string file(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

// Loads a database from a record file and a resolv.conf with the given contents; the record
// file is left out when records is null.
inline void loadDatabase(ZuDNSDatabase& db, const TempFolder& folder, const char* records,
                         const std::string& resolver = "", const char* forwardTo = "false",
                         int defaultTTL = 3600)
{
    std::string recordFile = records != nullptr ? folder.write("dnsrecord.txt", records)
                                                : folder.file("missing-dnsrecord.txt");
    db.setFiles(recordFile.c_str(), folder.write("resolv.conf", resolver).c_str());
    db.load(forwardTo, defaultTTL);
}

// A name as labels and a zero byte (dotted text; no check of the label lengths).
inline Bytes wireName(const std::string& dotted)
{
    Bytes out;
    std::size_t begin = 0;
    while (begin < dotted.size()) {
        std::size_t dot = dotted.find('.', begin);
        if (dot == std::string::npos)
            dot = dotted.size();
        out.push_back(static_cast<unsigned char>(dot - begin));
        out.insert(out.end(), dotted.begin() + static_cast<long>(begin), dotted.begin() + static_cast<long>(dot));
        begin = dot + 1;
    }
    out.push_back(0);
    return out;
}

struct Q {
    Q(const char* name, std::uint16_t type, std::uint16_t qclass) : name(name), type(type), qclass(qclass) {}
    Q(const std::string& name, std::uint16_t type, std::uint16_t qclass) : name(name), type(type), qclass(qclass) {}
    std::string name;
    std::uint16_t type;
    std::uint16_t qclass;
};

inline void put16(Bytes& out, unsigned value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value));
}

inline unsigned get16(const Bytes& in, std::size_t at)
{
    return static_cast<unsigned>(in.at(at) << 8 | in.at(at + 1));
}

// A query: ID, flags (RD set), the questions, and extra bytes after them counted as
// additional records.
inline Bytes query(std::uint16_t id, const std::vector<Q>& questions, const Bytes& extra = {},
                   unsigned additional = 0, unsigned flags = 0x0100)
{
    Bytes out;
    put16(out, id);
    put16(out, flags);
    put16(out, static_cast<unsigned>(questions.size()));
    put16(out, 0);
    put16(out, 0);
    put16(out, additional);
    for (const Q& q : questions) {
        Bytes name = wireName(q.name);
        out.insert(out.end(), name.begin(), name.end());
        put16(out, q.type);
        put16(out, q.qclass);
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// A query of one question whose name is made of the given labels, each taken byte for byte (a
// label may hold a dot or any other byte).
inline Bytes labelQuery(std::uint16_t id, const std::vector<std::string>& labels, std::uint16_t type)
{
    Bytes out = query(id, {});
    out[5] = 1;
    for (const std::string& label : labels) {
        out.push_back(static_cast<unsigned char>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
    put16(out, type);
    put16(out, 1);
    return out;
}

// A message as it travels over TCP: its two-byte length, then its bytes.
inline Bytes framed(const Bytes& message)
{
    Bytes out(2 + message.size());
    out[0] = static_cast<unsigned char>(message.size() >> 8);
    out[1] = static_cast<unsigned char>(message.size());
    std::copy(message.begin(), message.end(), out.begin() + 2);
    return out;
}

// The EDNS OPT record of a query (root owner, type 41, 4096-byte payload).
inline Bytes ednsRecord()
{
    return Bytes{0, 0, 41, 0x10, 0, 0, 0, 0, 0, 0, 0};
}

// The dotted name at offset of message (compression pointers followed), "" for the root; the
// offset after it where it stands. Throws std::out_of_range when it leaves the message.
inline std::string readName(const Bytes& message, std::size_t& offset)
{
    std::string name;
    std::size_t at = offset;
    bool jumped = false;
    for (int steps = 0; steps < 128; ++steps) {
        unsigned label = message.at(at);
        if (label == 0) {
            if (!jumped)
                offset = at + 1;
            return name;
        }
        if ((label & 0xC0) == 0xC0) {
            if (!jumped)
                offset = at + 2;
            jumped = true;
            at = (label & 0x3F) << 8 | message.at(at + 1);
            continue;
        }
        name.append(reinterpret_cast<const char*>(&message.at(at + 1)), label);
        name += '.';
        at += 1 + label;
    }
    throw std::out_of_range("name loops");
}

// One answer record of a response, its names as dotted text.
struct Answer {
    std::string owner;
    unsigned type;
    std::uint32_t ttl;
    std::string data;  // CNAME: the target name; A: dotted quad; others: empty
    bool operator==(const Answer& other) const = default;
};

// The answer records of a response (questions skipped).
inline std::vector<Answer> answersOf(const Bytes& message)
{
    std::size_t offset = 12;
    for (unsigned i = get16(message, 4); i > 0; --i) {
        readName(message, offset);
        offset += 4;
    }
    std::vector<Answer> out;
    for (unsigned i = get16(message, 6); i > 0; --i) {
        Answer a;
        a.owner = readName(message, offset);
        a.type = get16(message, offset);
        a.ttl = get16(message, offset + 4) << 16 | get16(message, offset + 6);
        std::size_t length = get16(message, offset + 8);
        offset += 10;
        std::size_t data = offset;
        if (a.type == 5)
            a.data = readName(message, data);
        else if (a.type == 1 && length == 4)
            a.data = std::to_string(message.at(offset)) + "." + std::to_string(message.at(offset + 1)) + "." +
                     std::to_string(message.at(offset + 2)) + "." + std::to_string(message.at(offset + 3));
        offset += length;
        out.push_back(a);
    }
    return out;
}

inline std::ostream& operator<<(std::ostream& out, const Answer& a)
{
    return out << "{" << a.owner << " " << a.type << " " << a.ttl << " " << a.data << "}";
}

// A TCP client of the test with a ten-second receive time-out, from a loopback address of its
// own (127.0.0.1 unless given), to port of 127.0.0.1.
class TcpClient {
public:
    explicit TcpClient(int port, const char* from = "127.0.0.1")
        : fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        timeval tv{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~TcpClient() { close(fd); }
    TcpClient(const TcpClient&) = delete;
    TcpClient& operator=(const TcpClient&) = delete;
    // Sends the bytes as they are (framed() makes a message of a query).
    void send(const Bytes& data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }
    // One framed message; empty when the server closed the connection or nothing came.
    Bytes message()
    {
        unsigned char prefix[2];
        if (recv(fd, prefix, 2, MSG_WAITALL) != 2)
            return Bytes();
        Bytes out(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
        if (recv(fd, out.data(), out.size(), MSG_WAITALL) != static_cast<ssize_t>(out.size()))
            return Bytes();
        return out;
    }
    // True when the server closed the connection (within the receive time-out).
    bool closedByServer()
    {
        unsigned char byte;
        return recv(fd, &byte, 1, 0) == 0;
    }

    int fd;
    bool connected;
};

// A control whose configuration record the tests set.
class ConfigControl : public testsupport::SilentControl {
public:
    const ServerCFG* getConfig() override { return &config; }
    ServerCFG config;
};

}  // namespace dnstest
