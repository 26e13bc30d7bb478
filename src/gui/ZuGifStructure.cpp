#include "ZuGifStructure.h"

#include <cstring>

// The blocks of a GIF (GIF89a specification): header (6), logical screen descriptor (7), an
// optional global colour table, then extensions (0x21) and images (0x2C) until the trailer
// (0x3B). Extensions and image data are chains of sub-blocks ended by an empty one.

ZuGifStructure::ZuGifStructure(const unsigned char* data, std::size_t size) : d(data), n(size)
{
    if (n < 13 || (std::memcmp(d, "GIF87a", 6) != 0 && std::memcmp(d, "GIF89a", 6) != 0))
        return;
    gif = true;
    screenWidth = d[6] | (d[7] << 8);
    screenHeight = d[8] | (d[9] << 8);
    std::size_t at = 13;
    if ((d[10] & 0x80) != 0) {
        std::size_t count = std::size_t{1} << ((d[10] & 7) + 1);
        depth = static_cast<ZuULong>((d[10] & 7) + 1);
        for (std::size_t i = 0; i < count && at + 2 < n; ++i, at += 3) {
            RGBQUAD c;
            c.rgbRed = d[at];
            c.rgbGreen = d[at + 1];
            c.rgbBlue = d[at + 2];
            palette.push_back(c);
        }
        if (palette.size() < count)
            return;  // the table is cut: nothing sound follows
    }
    // A screen without pixels holds no frame.
    bool ok = screenWidth != 0 && screenHeight != 0;
    unsigned long pendingDelay = 0;
    while (ok && at < n) {
        unsigned char kind = d[at++];
        if (kind == 0x3B)
            break;
        if (kind == 0x21)
            ok = readExtension(at, pendingDelay);
        else if (kind == 0x2C)
            ok = readImage(at);
        else
            ok = false;
        if (kind == 0x2C && ok) {
            delays.push_back(pendingDelay);
            pendingDelay = 0;
            if (firstImageEnd == 0)
                firstImageEnd = at;
        }
    }
    // A file may end after a whole block without its trailer; it needs a frame to show.
    sound = ok && !delays.empty();
}

bool ZuGifStructure::skipSubBlocks(std::size_t& at) const
{
    while (at < n) {
        std::size_t length = d[at++];
        if (length == 0)
            return true;
        if (length > n - at)
            return false;
        at += length;
    }
    return false;
}

bool ZuGifStructure::readExtension(std::size_t& at, unsigned long& pendingDelay)
{
    if (at >= n)
        return false;
    unsigned char label = d[at++];
    // Graphic control extension: block size 4, flags, delay, transparent index.
    if (label == 0xF9 && at + 5 < n && d[at] == 4) {
        pendingDelay = d[at + 2] | (d[at + 3] << 8);
        if ((d[at + 1] & 1) != 0 && transparent < 0)
            transparent = d[at + 4];
    }
    return skipSubBlocks(at);
}

bool ZuGifStructure::readImage(std::size_t& at)
{
    if (n - at < 9)
        return false;
    unsigned left = d[at] | (d[at + 1] << 8);
    unsigned top = d[at + 2] | (d[at + 3] << 8);
    unsigned width = d[at + 4] | (d[at + 5] << 8);
    unsigned height = d[at + 6] | (d[at + 7] << 8);
    unsigned char flags = d[at + 8];
    at += 9;
    // The frame must be a rectangle inside the logical screen.
    if (width == 0 || height == 0 || left + width > screenWidth || top + height > screenHeight)
        return false;
    if ((flags & 0x80) != 0) {
        std::size_t table = 3 * (std::size_t{1} << ((flags & 7) + 1));
        if (table > n - at)
            return false;
        at += table;
    }
    // The LZW minimum code size: 2 to 8 bits (1 only for two-colour images of some writers).
    if (at >= n || d[at] < 1 || d[at] > 8)
        return false;
    ++at;
    return skipSubBlocks(at);
}

std::string ZuGifStructure::firstImageOnly() const
{
    if (!hasSoundFirstImage())
        return std::string();
    std::string out(reinterpret_cast<const char*>(d), firstImageEnd);
    out += '\x3B';
    return out;
}
