// ZuDNSDatabase: reading the record file cfg/dnsrecord.txt, one zone-like line at a time:
//     [name] [ttl] class [ttl] type data [data2]      ; comment
// with the directives $TTL and $ORIGIN. A bad line stops the load with the line's number.

#include "dns/ZuDNSDatabase.h"

#include "ZuFile.h"
#include "ZuSocketUtils.h"
#include "ZuSystem.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>

namespace {

// Counts the bytes of the owner field as written, before the origin is appended to it.
constexpr std::size_t MAX_NAME_LENGTH = 230;
// Counts the unescaped bytes of all quoted strings of a line together, so "\t" in the file counts
// as one.
constexpr std::size_t MAX_TEXT_LENGTH = 400;

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// One line cut into at most five fields; text holds the unescaped contents of its quotes.
struct SplitLine {
    std::vector<std::string> fields;
    std::string text;
    // Starts as the TTL in force for the file and is replaced when the line carries its own
    // number.
    int ttl;
};

// The modification time of path in nanoseconds, 0 when it does not exist.
std::uint64_t modificationTime(const std::string& path)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return 0;
    return static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
           static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
}

// Maps the character after a backslash inside quotes to the byte it stands for. Any other
// character is reported as a parse error with the line's number.
char unescape(char c, int number)
{
    switch (c) {
    case 't': return '\t';
    case 'r': return '\r';
    case 'n': return '\n';
    case '\\': return '\\';
    case '"': return '"';
    default: ZuDNSDatabase::throwParseError("Unknown enquoted character", number);
    }
}

// Scans the line once, left to right. A number that ends with a blank while one or two fields
// have been cut is the line's TTL, not a field (so "web 60 IN A" and "web IN 60 A" both work);
// after four fields the rest of the line is the fifth field, unchanged.
SplitLine splitLine(const std::string& line, int ttl, int number)
{
    SplitLine out{{}, {}, ttl};
    bool inQuote = false;
    bool escaped = false;
    bool quoteSeen = false;
    std::size_t fieldStart = std::string::npos;
    std::size_t i = 0;
    const std::size_t n = line.size();
    for (; i < n; ++i) {
        char c = line[i];
        // Tested before the quote, comment and backslash rules, so none of them applies to the
        // fifth field. Quoted data never gets here: once a quote was seen no further field is cut
        // inside the loop, and the count stays at three.
        if (out.fields.size() == 4 && fieldStart == std::string::npos && !inQuote) {
            while (i < n && isBlank(line[i]))
                ++i;
            if (i < n)
                out.fields.push_back(line.substr(i));
            return out;
        }
        // Quoted characters are consumed before the checks below, which is why a ';' or a blank
        // inside quotes is text and not a comment or a separator.
        if (inQuote) {
            if (escaped) {
                out.text += unescape(c, number);
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inQuote = false;
            } else {
                out.text += c;
            }
            continue;
        }
        if (c == ';')
            break;
        if (c == '\\')
            ZuDNSDatabase::throwParseError("Illegal '\\' outside of a quote", number);
        // At least three fields must already be cut, so a quote can only appear in the data. The
        // quoted part also counts as the fourth field, quotes included: web IN TXT "a" "b" gives
        // four fields and the text ab.
        if (c == '"') {
            if (out.fields.size() < 3)
                ZuDNSDatabase::throwParseError("Quote not allowed", number);
            inQuote = true;
            quoteSeen = true;
            if (fieldStart == std::string::npos)
                fieldStart = i;
            continue;
        }
        if (quoteSeen) {
            // Between quoted strings only blanks; they are joined without a separator.
            if (!isBlank(c))
                ZuDNSDatabase::throwParseError("Unenquoted text data", number);
            continue;
        }
        if (!isBlank(c)) {
            if (fieldStart == std::string::npos)
                fieldStart = i;
            continue;
        }
        if (fieldStart == std::string::npos)
            continue;
        std::string field = line.substr(fieldStart, i - fieldStart);
        fieldStart = std::string::npos;
        // The position decides what a number means. In "web 60 IN MX 10 mail", 60 comes with one
        // field cut and becomes the TTL, while 10 comes with three cut and stays a field, as does
        // a numeric owner name at the line's start. With numbers in both places the later one
        // wins. The cast keeps isdigit defined for bytes above 127.
        std::size_t cut = out.fields.size();
        if ((cut == 1 || cut == 2) && std::isdigit(static_cast<unsigned char>(field[0])))
            out.ttl = std::atoi(field.c_str());
        else
            out.fields.push_back(field);
    }
    // A field that runs up to the end of the line or a ';' has no blank to close it, so it is cut
    // here and is not tried as a TTL.
    if (fieldStart != std::string::npos)
        out.fields.push_back(line.substr(fieldStart, i - fieldStart));
    return out;
}

// Removing '\r' as well lets files with CRLF line ends parse the same. A line of blanks gives an
// empty string.
std::string trimLine(const std::string& line)
{
    std::size_t begin = line.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return std::string();
    std::size_t end = line.find_last_not_of(" \t\r");
    return line.substr(begin, end - begin + 1);
}

ZuString lowerCase(const std::string& text)
{
    ZuString result(text.c_str());
    result.toLowerCase();
    return result;
}

}  // namespace

// Carried from line to line during one load, so a directive affects only the lines below it.
struct ZuDNSDatabase::FileState {
    ZuString origin;
    int ttl;  // the last $TTL, else the default TTL
};

// Only a later modification time counts as a change. A deleted file gives 0 and therefore reports
// none, which leaves the loaded records in use.
bool ZuDNSDatabase::recordFileChanged() const
{
    std::uint64_t time = modificationTime(recordFilePath);
    return time != 0 && time > recordFileTime;
}

void ZuDNSDatabase::readRecordFile(int defaultTTL)
{
    // Reset before the early return, so the flag is also false when there is no file to read.
    hasWildcards = false;
    FileState state{localDomain, defaultTTL};
    std::uint64_t time = modificationTime(recordFilePath);
    if (time == 0 || !ZuSystem::existsFile(recordFilePath.c_str(), false))
        return;
    // The time was taken before the file is opened: an edit made while it is being read has a
    // later time and is noticed by the next check.
    recordFileTime = time;
    ZuFile file;
    file.open(recordFilePath.c_str(), ZuFile::MODE_READ);
    ZuString line;
    int number = 0;
    while (file.readln(line, true)) {
        // Blank and comment lines are counted too, so the number in an error matches the line in
        // an editor.
        ++number;
        addRecordLine(state, std::string(static_cast<const char*>(line), line.length()), number);
    }
}

void ZuDNSDatabase::addRecordLine(FileState& state, const std::string& rawLine, int number)
{
    std::string line = trimLine(rawLine);
    if (line.empty() || line[0] == ';')
        return;
    // The line is neither empty nor a comment here, so at least one non-empty field comes back and
    // fields[0][0] below exists.
    SplitLine split = splitLine(line, state.ttl, number);
    const std::vector<std::string>& fields = split.fields;
    if ((fields.size() == 2 || fields.size() == 3) && fields[0][0] == '$') {
        // "$TTL 60" or "$TTL = 60"; "$ORIGIN =" alone has an empty value.
        std::string value = fields.size() == 2 && fields[1] == "=" ? std::string() : fields.back();
        if (fields[0] == "$TTL") {
            state.ttl = std::atoi(value.c_str());
        } else if (fields[0] == "$ORIGIN") {
            // An empty value or "." returns to the local domain the load started with, not to the
            // DNS root.
            state.origin = value.empty() || value == "." ? localDomain : ZuString(value.c_str());
        } else {
            throwParseError(ZuFormattedString("Unsupported command %s", fields[0].c_str()), number);
        }
        return;
    }
    addRecord(state, fields, split.text, split.ttl, number);
}

void ZuDNSDatabase::addRecord(FileState& state, const std::vector<std::string>& fields,
                              const std::string& text, int ttl, int number)
{
    if (!fields.empty() && fields[0].size() > MAX_NAME_LENGTH)
        throwParseError("Name too long (max. 230 Bytes allowed)", number);
    if (text.size() > MAX_TEXT_LENGTH)
        throwParseError("TXT data too long (max. 400 Bytes allowed)", number);
    if (fields.size() < 4)
        throwParseError("Wrong DNS record format", number);
    // A line of another class is skipped without an error, but only after it passed the length and
    // field count checks above. The comparison is case-sensitive.
    if (fields[1] != "IN")
        return;
    ZuString owner;
    if (fields[0] == "@") {
        owner = state.origin;
    } else {
        owner = fields[0].c_str();
        // A final dot marks a complete name. Otherwise the origin is added: "web" under the origin
        // "example" becomes "web.example", and with an empty origin it stays "web".
        if (fields[0].back() != '.' && state.origin.length() > 0) {
            owner.append(".");
            owner.append(state.origin);
        }
    }
    owner.toLowerCase();
    // Tested on the finished owner, but only A and AAAA records that are really stored set
    // hasWildcards; wildcard owners of other types leave it alone.
    bool wildcard = owner.startsWith('*');
    _SDNSRecord record;
    record.ttl = ttl;
    const std::string& type = fields[2];
    const std::string& data = fields[3];
    if (type == "A") {
        in_addr address;
        // An address that does not parse, or is all zero, drops just this record, whereas a syntax
        // error ends the load. The stored value stays in network byte order, as inet_pton writes
        // it.
        if (::inet_pton(AF_INET, data.c_str(), &address) != 1 || address.s_addr == 0)
            return;
        record.ipv4 = address.s_addr;
        append(aTable, owner, record);
        hasWildcards = hasWildcards || wildcard;
    } else if (type == "AAAA") {
        in6_addr address;
        if (!ZuSocketUtils::ipAddr2INADDR(data.c_str(), address))
            return;
        std::copy(address.s6_addr, address.s6_addr + 16, record.ipv6);
        append(aaaaTable, owner, record);
        hasWildcards = hasWildcards || wildcard;
    } else if (type == "MX") {
        // "MX 10 mail" gives five fields, with the preference in the fourth and the host in the
        // fifth. "MX mail" gives four, so the host is the fourth and the preference 0.
        bool withPreference = fields.size() == 5;
        record.preference = static_cast<std::uint16_t>(withPreference ? std::atoi(data.c_str()) : 0);
        record.data = lowerCase(withPreference ? fields[4] : data);
        qualifyName(record.data, state.origin);
        append(mxTable, owner, record);
    } else if (type == "TXT") {
        // Taken from the unescaped quotes instead of the data field, and kept in its original
        // case, unlike the host names of the other types.
        record.data.assign(text.data(), text.size());
        append(txtTable, owner, record);
    } else if (type == "PTR" || type == "CNAME") {
        record.data = lowerCase(data);
        qualifyName(record.data, state.origin);
        append(type == "PTR" ? ptrTable : cnameTable, owner, record);
    } else if (type == "SOA") {
        // Types that match no branch are ignored without an error; SOA is the one type that stops
        // the load.
        throwParseError("SOA record not supported by Corvane", number);
    }
}
