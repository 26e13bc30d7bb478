#include "dns/ZuDNSMessage.h"

#include "ZuException.h"

#include <cctype>
#include <cstring>

namespace {

constexpr int MIN_QUESTION = 5;   // root name, TYPE, CLASS
constexpr int MIN_RECORD = 11;    // root name, TYPE, CLASS, TTL, RDLENGTH

[[noreturn]] void drop(const char* reason)
{
    throw ZuException(reason, -1);
}

// Appends one byte of a label to a key. A label may hold any byte, "." included (RFC 2181 11):
// the key escapes a dot, a backslash and the bytes that are no visible text (as "\DDD", RFC 1035
// 5.1), so that each sequence of labels has a key of its own. The record file cannot name such
// labels, so they never match a record; their answers are kept apart in the cache.
void appendLabelByte(std::string& key, unsigned char byte)
{
    if (byte == '.' || byte == '\\') {
        key += '\\';
        key += static_cast<char>(byte);
    } else if (byte <= ' ' || byte == 0x7F) {
        char escaped[5] = {'\\', static_cast<char>('0' + byte / 100), static_cast<char>('0' + byte / 10 % 10),
                           static_cast<char>('0' + byte % 10), 0};
        key += escaped;
    } else {
        key += static_cast<char>(std::tolower(byte));
    }
}

// Reads one question name made of plain labels into key; returns the offset after its zero byte.
int readQuestionName(const unsigned char* data, int length, int offset, std::string& key)
{
    int begin = offset;
    key.clear();
    for (;;) {
        if (offset >= length)
            drop("Wrong question length");
        int label = data[offset];
        if (label == 0)
            return offset + 1;
        // Compression pointers (0xC0) and the reserved forms are no label of a question.
        if (label > ZuDNSMessage::MAX_LABEL || offset + 1 + label > length)
            drop("Wrong question length");
        for (int i = 1; i <= label; ++i)
            appendLabelByte(key, data[offset + i]);
        key += '.';
        offset += 1 + label;
        if (offset + 1 - begin > ZuDNSMessage::MAX_NAME)
            drop("Wrong question length");
    }
}

// A bounded writer: each put checks the room up to limit first.
class Cursor {
public:
    Cursor(unsigned char* out, int position, int limit) : out(out), at(position), limit(limit) {}
    bool room(int n) const { return ok && at + n <= limit; }
    void u8(unsigned value) { put(value, 1); }
    void u16(unsigned value) { put(value, 2); }
    void u32(std::uint32_t value) { put(value, 4); }
    void bytes(const unsigned char* data, int n)
    {
        if (!room(n)) {
            ok = false;
            return;
        }
        std::memcpy(out + at, data, static_cast<std::size_t>(n));
        at += n;
    }
    void name(const char* dotted)
    {
        int next = ok ? ZuDNSResponse::encodeName(out, at, limit, dotted) : -1;
        ok = next >= 0;
        at = ok ? next : at;
    }
    int position() const { return at; }
    bool good() const { return ok; }

private:
    void put(std::uint32_t value, int n)
    {
        if (!room(n)) {
            ok = false;
            return;
        }
        for (int i = n - 1; i >= 0; --i)
            out[at++] = static_cast<unsigned char>(value >> (8 * i));
    }

    unsigned char* out;
    int at;
    int limit;
    bool ok = true;
};

}  // namespace

int ZuDNSMessage::parseQuery(const unsigned char* data, int length, Question (&questions)[MAX_QUESTIONS])
{
    if (length < HEADER_SIZE)
        drop("Datagram shorter than a header");
    // A response sent to the server (or reflected by a spoofer) is never answered: two servers
    // would otherwise answer each other for ever.
    if ((data[2] & FLAG_QR) != 0)
        drop("Response received as a query");
    int count = get16(data + 4);
    long records = static_cast<long>(get16(data + 6)) + get16(data + 8) + get16(data + 10);
    if (count * MIN_QUESTION + records * MIN_RECORD > length - HEADER_SIZE)
        drop("Counts larger than the datagram");
    if (count > MAX_QUESTIONS)
        drop("Too many questions");
    int offset = HEADER_SIZE;
    for (int i = 0; i < count; ++i) {
        Question& q = questions[i];
        q.start = offset;
        offset = readQuestionName(data, length, offset, q.name);
        if (offset + 4 > length)
            drop("Wrong question length");
        q.type = get16(data + offset);
        q.qclass = get16(data + offset + 2);
        offset += 4;
        q.end = offset;
    }
    return count;
}

int ZuDNSMessage::skipName(const unsigned char* message, int length, int offset)
{
    int begin = offset;
    while (offset < length) {
        int label = message[offset];
        if (label == 0)
            return offset + 1;
        if ((label & 0xC0) == 0xC0) {
            // A pointer ends the name; it may only point back to an earlier name (RFC 1035 4.1.4).
            if (offset + 2 > length)
                return -1;
            int target = (label & 0x3F) << 8 | message[offset + 1];
            return target < begin ? offset + 2 : -1;
        }
        if (label > MAX_LABEL || offset + 1 + label >= length || offset + 1 + label - begin >= MAX_NAME)
            return -1;
        offset += 1 + label;
    }
    return -1;
}

bool ZuDNSMessage::answersQuestion(const unsigned char* answer, int length, std::uint16_t id,
                                   const unsigned char* question, int questionLength)
{
    if (length < HEADER_SIZE + questionLength || get16(answer) != id || (answer[2] & FLAG_QR) == 0 ||
        get16(answer + 4) != 1)
        return false;
    // RFC 5452 9.1: the answer must repeat the question; names compare without case.
    for (int i = 0; i < questionLength; ++i) {
        if (std::tolower(answer[HEADER_SIZE + i]) != std::tolower(question[i]))
            return false;
    }
    return true;
}

bool ZuDNSMessage::walkAnswer(const unsigned char* message, int length, int& lastType, int& ttl)
{
    lastType = 0;
    ttl = 3600;
    if (length < HEADER_SIZE)
        return false;
    int questions = get16(message + 4);
    if (questions > 1)
        return false;
    int offset = HEADER_SIZE;
    if (questions == 1) {
        offset = skipName(message, length, offset);
        if (offset < 0 || offset + 4 > length)
            return false;
        offset += 4;
    }
    int records = get16(message + 6) + get16(message + 8);
    for (int i = 0; i < records; ++i) {
        offset = skipName(message, length, offset);
        if (offset < 0 || offset + 10 > length)
            return false;
        lastType = get16(message + offset);
        std::uint32_t value = static_cast<std::uint32_t>(get16(message + offset + 4)) << 16 |
                              get16(message + offset + 6);
        // RFC 2181 8: a TTL with the top bit set counts as 0.
        ttl = value > 0x7FFFFFFFu ? 0 : static_cast<int>(value);
        int dataLength = get16(message + offset + 8);
        offset += 10;
        if (offset + dataLength > length)
            return false;
        offset += dataLength;
    }
    return true;
}

ZuDNSResponse::ZuDNSResponse(const unsigned char* query, int questionsEnd, int limit)
    : buffer(static_cast<std::size_t>(limit)), position(questionsEnd < limit ? questionsEnd : limit),
      answersStart(position)
{
    std::memcpy(buffer.data(), query, static_cast<std::size_t>(position));
    buffer[2] = static_cast<unsigned char>(buffer[2] | ZuDNSMessage::FLAG_QR);
    // AD in a query only says the client understands it; this server validates nothing, so its
    // answers never claim authenticated data (RFC 6840 5.7).
    buffer[3] = static_cast<unsigned char>(buffer[3] & ~ZuDNSMessage::FLAG_AD);
    std::memset(buffer.data() + 6, 0, 6);
}

namespace {

// Appends the name at offset of message to out as plain labels, following compression pointers
// (each only backwards, so a loop cannot form); returns the offset after the name where it
// stands, or -1 when it breaks the wire rules.
int expandName(const unsigned char* message, int length, int offset, std::vector<unsigned char>& out)
{
    int after = -1;
    int written = 0;
    int limit = offset;  // a pointer must point before the name that holds it
    while (offset < length) {
        int label = message[offset];
        if (label == 0) {
            out.push_back(0);
            return after >= 0 ? after : offset + 1;
        }
        if ((label & 0xC0) == 0xC0) {
            if (offset + 2 > length)
                return -1;
            int target = (label & 0x3F) << 8 | message[offset + 1];
            if (target >= limit)
                return -1;
            if (after < 0)
                after = offset + 2;
            offset = limit = target;
            continue;
        }
        written += 1 + label;
        if (label > ZuDNSMessage::MAX_LABEL || offset + 1 + label >= length || written >= ZuDNSMessage::MAX_NAME)
            return -1;
        out.insert(out.end(), message + offset, message + offset + 1 + label);
        offset += 1 + label;
    }
    return -1;
}

}  // namespace

bool ZuDNSMessage::appendUpstreamAnswers(std::vector<unsigned char>& response, int questionEnd,
                                         const unsigned char* answer, int length, int limit)
{
    if (length < HEADER_SIZE || get16(answer + 4) > 1 || response.size() < static_cast<std::size_t>(HEADER_SIZE))
        return false;
    int offset = HEADER_SIZE;
    if (get16(answer + 4) == 1) {
        offset = skipName(answer, length, offset);
        if (offset < 0 || offset + 4 > length)
            return false;
        offset += 4;
    }
    std::vector<unsigned char> out = response;
    int count = get16(out.data() + 6);
    for (int i = get16(answer + 6); i > 0; --i, ++count) {
        offset = expandName(answer, length, offset, out);
        if (offset < 0 || offset + 10 > length || count >= 0xFFFF)
            return false;
        int type = get16(answer + offset);
        int dataLength = get16(answer + offset + 8);
        out.insert(out.end(), answer + offset, answer + offset + 8);  // TYPE, CLASS, TTL
        offset += 10;
        if (offset + dataLength > length)
            return false;
        std::size_t lengthAt = out.size();
        out.insert(out.end(), 2, 0);
        // The names inside these records' data may be compressed too (RFC 3597 4: only the
        // types of RFC 1035 may be).
        int dataStart = offset;
        if (type == TYPE_MX && dataLength >= 2) {
            out.insert(out.end(), answer + offset, answer + offset + 2);
            dataStart += 2;
        }
        if (type == TYPE_CNAME || type == TYPE_NS || type == TYPE_PTR || type == TYPE_MX) {
            if (expandName(answer, offset + dataLength, dataStart, out) != offset + dataLength)
                return false;
        } else {
            out.insert(out.end(), answer + offset, answer + offset + dataLength);
        }
        offset += dataLength;
        std::size_t written = out.size() - lengthAt - 2;
        if (written > 0xFFFF)
            return false;
        put16(out.data() + lengthAt, static_cast<unsigned>(written));
    }
    put16(out.data() + 6, static_cast<unsigned>(count));
    out[3] = static_cast<unsigned char>((out[3] & 0xF0) | (answer[3] & 0x0F));
    out.resize(static_cast<std::size_t>(
        truncateToQuestion(out.data(), static_cast<int>(out.size()), questionEnd, limit)));
    response = std::move(out);
    return true;
}

int ZuDNSMessage::truncateToQuestion(unsigned char* message, int length, int questionEnd, int limit)
{
    if (length <= limit)
        return length;
    message[2] = static_cast<unsigned char>(message[2] | FLAG_TC);
    std::memset(message + 6, 0, 6);
    return questionEnd;
}

int ZuDNSResponse::encodeName(unsigned char* out, int position, int limit, const char* name)
{
    int begin = position;
    const char* p = name;
    while (*p != 0) {
        const char* dot = std::strchr(p, '.');
        int label = static_cast<int>(dot != nullptr ? dot - p : std::strlen(p));
        if (label == 0 || label > ZuDNSMessage::MAX_LABEL)
            return -1;
        if (position + 1 + label > limit)
            return -1;
        out[position] = static_cast<unsigned char>(label);
        std::memcpy(out + position + 1, p, static_cast<std::size_t>(label));
        position += 1 + label;
        p += label;
        if (*p == '.')
            ++p;
    }
    if (position + 1 > limit || position + 1 - begin > ZuDNSMessage::MAX_NAME)
        return -1;
    out[position++] = 0;
    return position;
}

bool ZuDNSResponse::hasEncodableTarget(int type, const ZuDNSDatabase::_SDNSRecord& record)
{
    // A target name of the record file that breaks the wire rules (an empty label, a label over
    // 63 bytes) cannot be sent; that record is skipped, the others are answered.
    if (type != ZuDNSMessage::TYPE_CNAME && type != ZuDNSMessage::TYPE_PTR && type != ZuDNSMessage::TYPE_MX)
        return true;
    unsigned char scratch[ZuDNSMessage::MAX_NAME + 1];
    return encodeName(scratch, 0, sizeof scratch, record.data) >= 0;
}

bool ZuDNSResponse::writeAnswer(const ZuDNSMessage::Question& question,
                                const ZuDNSDatabase::_SDNSRecord& record)
{
    // The owner: PTR answers write the name out, all others point to the question's name.
    return writeRecord(question, question.type == ZuDNSMessage::TYPE_PTR ? question.name.c_str() : nullptr,
                       question.type, record);
}

bool ZuDNSResponse::writeRecord(const ZuDNSMessage::Question& question, const char* owner, std::uint16_t type,
                                const ZuDNSDatabase::_SDNSRecord& record)
{
    if (isTruncated() || !hasEncodableTarget(type, record))
        return false;
    Cursor out(buffer.data(), position, static_cast<int>(buffer.size()));
    if (owner != nullptr)
        out.name(owner);
    else
        out.u16(0xC000u | static_cast<unsigned>(question.start));
    out.u16(type);
    out.u16(question.qclass);
    out.u32(static_cast<std::uint32_t>(record.ttl));
    int lengthAt = out.position();
    out.u16(0);
    const char* data = record.data;
    switch (type) {
    case ZuDNSMessage::TYPE_A:
        out.bytes(reinterpret_cast<const unsigned char*>(&record.ipv4), 4);
        break;
    case ZuDNSMessage::TYPE_AAAA:
        out.bytes(record.ipv6, 16);
        break;
    case ZuDNSMessage::TYPE_MX:
        out.u16(record.preference);
        out.name(data);
        break;
    case ZuDNSMessage::TYPE_TXT: {
        // Character strings of at most 255 bytes each (RFC 1035 3.3.14); "" is one empty piece.
        int total = static_cast<int>(record.data.length());
        int done = 0;
        do {
            int piece = total - done > 255 ? 255 : total - done;
            out.u8(static_cast<unsigned>(piece));
            out.bytes(record.data.getBuf() + done, piece);
            done += piece;
        } while (done < total);
        break;
    }
    default:  // CNAME, PTR
        out.name(data);
        break;
    }
    if (!out.good()) {
        // Never half a record: the answer is left out and the client told so (RFC 2181 9).
        buffer[2] = static_cast<unsigned char>(buffer[2] | ZuDNSMessage::FLAG_TC);
        return false;
    }
    ZuDNSMessage::put16(buffer.data() + lengthAt, static_cast<unsigned>(out.position() - lengthAt - 2));
    position = out.position();
    ZuDNSMessage::put16(buffer.data() + 6, static_cast<unsigned>(getAnswerCount() + 1));
    return true;
}
