#pragma once
// DNS messages as the DNS server reads and writes them (RFC 1035 section 4): the questions of a
// query, the responses built from the record database, and the checks and TTL walk of an
// upstream answer. No message sent over UDP exceeds 512 bytes (RFC 1035 4.2.1; without EDNS a
// larger answer would let a spoofed query amplify traffic); over TCP a message may take up to
// 65535 bytes (RFC 1035 4.2.2), so an answer there is never cut.
//
// Every reader stays inside the bytes it is given; every writer inside its 512-byte buffer.

#include "dns/ZuDNSDatabase.h"

#include <cstdint>
#include <string>
#include <vector>

class ZuDNSMessage {
public:
    static constexpr int HEADER_SIZE = 12;
    static constexpr int MAX_UDP_SIZE = 512;
    static constexpr int MAX_TCP_SIZE = 65535;
    static constexpr int MAX_QUESTIONS = 3;
    static constexpr int MAX_LABEL = 63;     // RFC 1035 2.3.4
    static constexpr int MAX_NAME = 255;     // wire bytes, labels and the closing zero

    enum Type : std::uint16_t {
        TYPE_A = 1, TYPE_NS = 2, TYPE_CNAME = 5, TYPE_SOA = 6, TYPE_PTR = 12, TYPE_MX = 15,
        TYPE_TXT = 16, TYPE_AAAA = 28
    };
    static constexpr std::uint16_t CLASS_IN = 1;
    // Flag bits of byte 2 and the RCODE values of byte 3.
    static constexpr unsigned char FLAG_QR = 0x80;
    static constexpr unsigned char FLAG_AA = 0x04;
    static constexpr unsigned char FLAG_TC = 0x02;
    static constexpr unsigned char FLAG_AD = 0x20;  // byte 3
    static constexpr unsigned char RCODE_SERVFAIL = 2;
    static constexpr unsigned char RCODE_NXDOMAIN = 3;
    static constexpr unsigned char RCODE_NOTIMP = 4;

    // One question of a query.
    struct Question {
        int start = 0;          // offset of its name in the message
        int end = 0;            // offset after its CLASS
        // The labels joined by ".", a final ".", letters in lower case; root: "". Inside a label
        // a dot, a backslash and the bytes up to the blank and DEL are escaped ("\.", "\\",
        // "\DDD"), so the text stands for exactly one sequence of labels.
        std::string name;
        std::uint16_t type = 0;
        std::uint16_t qclass = 0;
    };

    // Parses the questions of the query datagram into questions; returns their count. Throws
    // ZuException (id -1) for a datagram that is dropped without an answer: shorter than a
    // header, a response (QR set), counts the datagram cannot hold, "Too many questions" (4 or
    // more), "Wrong question length" (a question that leaves the datagram, a label over 63 bytes
    // or a compression pointer, a name over 255 bytes).
    static int parseQuery(const unsigned char* data, int length, Question (&questions)[MAX_QUESTIONS]);

    // True when answer is a response to the upstream query: QR set, the given ID, one question
    // equal to question (its wire bytes, letters compared without case).
    static bool answersQuestion(const unsigned char* answer, int length, std::uint16_t id,
                                const unsigned char* question, int questionLength);
    // Walks the question and the answer and authority records of an upstream answer; gives the
    // TYPE and TTL of the last record walked (type 0 and TTL 3600 without records). False when
    // the message breaks a rule (then nothing may be cached from it).
    static bool walkAnswer(const unsigned char* message, int length, int& lastType, int& ttl);
    // The offset after the name at offset (labels up to a zero byte, or a compression pointer
    // to an earlier offset), or -1 when the name leaves the message or breaks the wire rules.
    static int skipName(const unsigned char* message, int length, int offset);
    // Appends the answer records of an upstream answer to response, whose answers so far (a
    // local alias's CNAME records) lead to the name the upstream server was asked for: every
    // name written out in full (the upstream's compression points into its own message), the
    // upstream's RCODE in place of response's; its authority and additional records are left
    // out (RFC 1034 4.3.2: the answer to the alias's target follows the CNAME). A result longer
    // than limit is cut to its questions (questionEnd bytes), marked truncated. False, with
    // response unchanged, when the upstream answer breaks the wire rules.
    static bool appendUpstreamAnswers(std::vector<unsigned char>& response, int questionEnd,
                                      const unsigned char* answer, int length, int limit);
    // Cuts a response longer than limit down to its header and its one question (questionEnd
    // bytes), marked truncated (TC) with no records, so the client asks again over TCP (RFC 2181
    // 9). Returns the length to send: length itself when it fits.
    static int truncateToQuestion(unsigned char* message, int length, int questionEnd, int limit);

    static std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
    static void put16(unsigned char* p, unsigned value)
    {
        p[0] = static_cast<unsigned char>(value >> 8);
        p[1] = static_cast<unsigned char>(value);
    }

    ZuDNSMessage() = delete;
};

// A response under construction: the query's header and questions, then answer records, never
// more than its limit (512 bytes over UDP, 65535 over TCP). An answer that does not fit is left
// out whole and the response is marked truncated (TC), so the client knows the answer set is
// incomplete and asks again over TCP.
class ZuDNSResponse {
public:
    // Starts from the query's first questionsEnd bytes (at most limit): QR set, AD cleared,
    // ANCOUNT, NSCOUNT, ARCOUNT 0; whatever followed the questions (an EDNS record) is dropped.
    ZuDNSResponse(const unsigned char* query, int questionsEnd, int limit = ZuDNSMessage::MAX_UDP_SIZE);

    // Writes one answer for question from record (TYPE and CLASS as in the question). False
    // when it was left out: it does not fit (TC is then set) or a name cannot be encoded.
    bool writeAnswer(const ZuDNSMessage::Question& question, const ZuDNSDatabase::_SDNSRecord& record);
    // The same for a record of another owner or type than the question's (the CNAME records of a
    // local alias and its target's addresses): owner is the dotted name written out, or null for
    // a pointer to the question's name.
    bool writeRecord(const ZuDNSMessage::Question& question, const char* owner, std::uint16_t type,
                     const ZuDNSDatabase::_SDNSRecord& record);
    // Ors value into the RCODE bits of byte 3.
    void addRcode(unsigned char value) { buffer[3] = static_cast<unsigned char>(buffer[3] | value); }
    bool hasRcodeBits(unsigned char value) const { return (buffer[3] & value) == value; }
    bool isTruncated() const { return (buffer[2] & ZuDNSMessage::FLAG_TC) != 0; }
    int getAnswerCount() const { return ZuDNSMessage::get16(buffer.data() + 6); }

    const unsigned char* data() const { return buffer.data(); }
    int length() const { return position; }
    // The offset where the answers begin (after the questions).
    int questionsEnd() const { return answersStart; }

    // Writes the dotted name as labels and a closing zero byte at position, up to limit. A final
    // dot adds no empty label. Returns the new position, or -1 when it does not fit, a label is
    // empty or longer than 63 bytes, or the name exceeds 255 bytes.
    static int encodeName(unsigned char* out, int position, int limit, const char* name);

private:
    static bool hasEncodableTarget(int type, const ZuDNSDatabase::_SDNSRecord& record);

    std::vector<unsigned char> buffer;
    int position;
    int answersStart;
};
