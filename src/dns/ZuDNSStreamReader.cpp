#include "dns/ZuDNSStreamReader.h"

void ZuDNSStreamReader::append(const unsigned char* data, std::size_t length)
{
    // The bytes already handed out go first, so the buffer holds only what is still to come.
    if (start > 0) {
        bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(start));
        start = 0;
    }
    bytes.insert(bytes.end(), data, data + length);
}

bool ZuDNSStreamReader::next(const unsigned char*& data, int& length)
{
    if (broken || bytes.size() - start < 2)
        return false;
    int announced = bytes[start] << 8 | bytes[start + 1];
    if (announced < MIN_MESSAGE) {
        broken = true;
        return false;
    }
    if (bytes.size() - start < 2 + static_cast<std::size_t>(announced))
        return false;
    data = bytes.data() + start + 2;
    length = announced;
    start += 2 + static_cast<std::size_t>(announced);
    return true;
}
