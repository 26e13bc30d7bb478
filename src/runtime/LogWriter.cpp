/*
 * Formats log messages and sends them to the error file, the status file or the console according
 * to level. Ordinary messages become one line with time, prefix and escaped text; header blocks
 * branch off early, because they keep their line breaks and need masking instead. Files are opened
 * and closed for each line under a lock of the writer object, while console output goes through
 * one lock shared by the whole process. The two locks are taken one after the other, never nested.
 */
#include "runtime/LogWriter.h"

#include "ZuDate.h"
#include "ZuException.h"
#include "ZuFile.h"

#include <cstring>
#include <strings.h>

namespace {

std::mutex consoleLock;

// The separator a chained exception puts between the lines of its message.
constexpr const char* CHAIN_SEPARATOR = "\r\n   ->";

// The parameter must be unsigned: as a negative char, a UTF-8 byte from 0x80 up would count as
// below 0x20 and be escaped.
bool isControl(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

void appendEscaped(ZuString& out, unsigned char c)
{
    static const char hex[] = "0123456789ABCDEF";
    // The high half of the byte comes first: 0x1B gives 1 and B, written as \x1B. The array has no
    // terminating zero, hence the explicit length.
    char code[4] = {'\\', 'x', hex[c >> 4], hex[c & 0x0F]};
    out.append(code, 4);
}

// Escapes the bytes [begin, end) into out.
void escapeRange(ZuString& out, const char* begin, const char* end)
{
    // run marks the first byte not yet copied, so clean stretches are appended in one piece. "ab",
    // a line feed and "cd" become "ab", "\x0A" and "cd".
    const char* run = begin;
    for (const char* p = begin; p < end; ++p) {
        if (!isControl(static_cast<unsigned char>(*p)))
            continue;
        out.append(run, static_cast<ZuULong>(p - run));
        appendEscaped(out, static_cast<unsigned char>(*p));
        run = p + 1;
    }
    out.append(run, static_cast<ZuULong>(end - run));
}

bool isSecretHeader(const char* line, std::size_t nameLength)
{
    static const char* const secrets[] = {"Authorization", "Proxy-Authorization", "Cookie"};
    for (const char* secret : secrets) {
        // The lengths must match as well, otherwise a name such as "Cook" would pass as a prefix
        // of "Cookie". Case is ignored, as in HTTP.
        if (std::strlen(secret) == nameLength && strncasecmp(line, secret, nameLength) == 0)
            return true;
    }
    return false;
}

// One line of a header block (without its line end), escaped and masked, appended to out.
void appendHeaderLine(ZuString& out, const char* begin, const char* end)
{
    const char* colon = static_cast<const char*>(std::memchr(begin, ':', end - begin));
    if (colon != nullptr) {
        std::size_t nameLength = static_cast<std::size_t>(colon - begin);
        // Blanks before the colon are not part of the name, so "Cookie : x" is masked too.
        while (nameLength > 0 && (begin[nameLength - 1] == ' ' || begin[nameLength - 1] == '\t'))
            --nameLength;
        if (isSecretHeader(begin, nameLength)) {
            // Only the name and colon are copied; the value never reaches out.
            escapeRange(out, begin, colon + 1);
            out += " ***";
            return;
        }
    }
    escapeRange(out, begin, end);
}

}  // namespace

void printConsole(std::FILE* out, const char* text, ZuULong length)
{
    std::lock_guard<std::mutex> guard(consoleLock);
    std::fwrite(text, 1, length, out);
    std::fflush(out);
}

LogWriter::LogWriter(const char* folder, std::FILE* console)
    : folder(folder)
    , console(console)
{
}

void LogWriter::write(const char* message, int level, const ConnectionInfo* info)
{
    if (!writes(level))
        return;
    if (message == nullptr)
        message = "";
    // Header blocks must leave before escapeControls, which would turn their line ends into
    // \x0D\x0A. They are never written to a file.
    if (level == 3) {
        if (consoleLevel >= 3) {
            ZuString block("\r\n");
            block += maskHeaderBlock(message);
            block += "\r\n";
            print(block);
        }
        return;
    }
    ZuDate now;
    ZuString line(now.format(ZuDate::TIME_FORMAT_ASCII));
    line += ": ";
    line += formatPrefix(info);
    line += escapeControls(message);
    line += "\r\n";
    // Levels -2 and 2 match neither file test, so they can reach only the console.
    if (level == -1)
        append("error.log", line);
    if (level <= consoleLevel)
        print(line);
    if (level == 0 || level == 1)
        append("status.log", line);
}

ZuString LogWriter::formatPrefix(const ConnectionInfo* info)
{
    if (info == nullptr)
        return ZuString();
    ZuString host = escapeControls(info->host);
    // The first part of the address is in the lowest byte: 0x0100007F gives 127, 0, 0 and 1,
    // printed as 127.0.0.1.
    if (info->ipAddress != 0) {
        std::uint32_t a = info->ipAddress;
        return ZuFormattedString("(%u.%u.%u.%u / %s:%u #%u) ", a & 0xFFu, (a >> 8) & 0xFFu,
                                 (a >> 16) & 0xFFu, (a >> 24) & 0xFFu,
                                 static_cast<const char*>(host), static_cast<unsigned>(info->port),
                                 static_cast<unsigned>(info->connectionNumber));
    }
    if (info->connectionNumber != 0)
        return ZuFormattedString("(%s:%u #%u) ", static_cast<const char*>(host),
                                 static_cast<unsigned>(info->port),
                                 static_cast<unsigned>(info->connectionNumber));
    if (host.length() == 0)
        return ZuString();
    if (info->port != 0)
        return ZuFormattedString("(%s:%u) ", static_cast<const char*>(host),
                                 static_cast<unsigned>(info->port));
    return ZuFormattedString("(%s) ", static_cast<const char*>(host));
}

ZuString LogWriter::escapeControls(const char* text)
{
    ZuString out;
    if (text == nullptr)
        return out;
    const char* end = text + std::strlen(text);
    const char* p = text;
    while (p < end) {
        // The separator contains CR and LF itself, so the text is cut around it: the parts between
        // are escaped and the separator is copied unchanged.
        const char* chain = std::strstr(p, CHAIN_SEPARATOR);
        if (chain == nullptr) {
            escapeRange(out, p, end);
            break;
        }
        escapeRange(out, p, chain);
        out += CHAIN_SEPARATOR;
        p = chain + std::strlen(CHAIN_SEPARATOR);
    }
    return out;
}

ZuString LogWriter::maskHeaderBlock(const char* block)
{
    ZuString out;
    if (block == nullptr)
        return out;
    const char* p = block;
    const char* end = block + std::strlen(block);
    while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const char* lineEnd = lf != nullptr ? lf : end;
        // The CR belongs to the line end only directly before the LF; elsewhere it stays in the
        // line and is escaped. The test against p keeps an empty line from looking at the byte
        // before it.
        bool crlf = lf != nullptr && lineEnd > p && lineEnd[-1] == '\r';
        appendHeaderLine(out, p, crlf ? lineEnd - 1 : lineEnd);
        // A last line without LF gets none added.
        if (lf == nullptr)
            break;
        out += crlf ? "\r\n" : "\n";
        p = lf + 1;
    }
    return out;
}

ZuString LogWriter::fileLine(const ZuString& line)
{
    if (line.length() <= MAX_FILE_LINE)
        return line;
    // Leaves 1022 bytes for the text, as CR LF takes the other two.
    ZuULong keep = MAX_FILE_LINE - 2;
    // Never cut inside a UTF-8 sequence: step back over continuation bytes.
    const uchar* bytes = line.getBuf();
    // bytes[keep] is the first byte cut off. If a three-byte character starts at 1021, byte 1022
    // is a continuation, so keep drops to 1021 and the character goes whole.
    while (keep > 0 && (bytes[keep] & 0xC0) == 0x80)
        --keep;
    ZuString out(reinterpret_cast<const char*>(bytes), keep);
    out += "\r\n";
    return out;
}

void LogWriter::append(const char* fileName, const ZuString& line)
{
    ZuString path(folder);
    path += "/";
    path += fileName;
    // Only the file's copy is shortened; the console gets the full line.
    ZuString text = fileLine(line);
    std::lock_guard<std::mutex> guard(fileLock);
    try {
        ZuFile file;
        file.create(path, true);
        file.write(text.getBuf(), text.length());
        file.close();
    } catch (ZuException&) {
        // A log file that cannot be written is skipped; the console still shows errors.
    }
}

void LogWriter::print(const ZuString& text)
{
    printConsole(console, text, text.length());
}
