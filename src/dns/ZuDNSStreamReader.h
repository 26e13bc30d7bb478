#pragma once
// ZuDNSStreamReader: cuts the byte stream of a DNS connection over TCP into messages. Each message
// travels behind a two-byte length, most significant byte first (RFC 1035 4.2.2); a connection
// may carry several messages one after the other (RFC 7766 6.2.1).
//
// Bounded: it holds at most one read's worth of bytes beyond the messages not yet taken, and the
// caller decides how much it feeds. Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

class ZuDNSStreamReader {
public:
    // The shortest message that can be a query: its header.
    static constexpr int MIN_MESSAGE = 12;

    ZuDNSStreamReader() = default;

    // Appends bytes received from the connection.
    void append(const unsigned char* data, std::size_t length);
    // The next whole message: true with its bytes (valid until the next append or next). False
    // when none is complete yet, or the stream is broken (see isBroken).
    bool next(const unsigned char*& data, int& length);
    // A length below MIN_MESSAGE was announced: the stream cannot be a DNS client's, and nothing
    // more is taken from it.
    bool isBroken() const { return broken; }
    // Bytes held that no next() has handed out yet.
    std::size_t buffered() const { return bytes.size() - start; }

private:
    std::vector<unsigned char> bytes;
    std::size_t start = 0;
    bool broken = false;
};
