/*
 * Runs a byte-driven state machine over a chunked body, keeping its position in members so that a
 * body may be split anywhere between calls. decode() copies chunk data to the sink in runs and
 * hands other bytes singly to the handler of the current state. A size line leads to data, or to
 * the trailer section when the size is 0, and each chunk's data leads back to a size line. DONE
 * and FAILED are final: further calls use no bytes.
 */
#include "ChunkedDecoder.h"
#include "URIHelpers.h"

#include <algorithm>

namespace {

// 15 hexadecimal digits: sizes below 2^60, far beyond any body limit and safe from overflow.
constexpr std::size_t MAX_SIZE_DIGITS = 15;

}  // namespace

std::size_t ChunkedDecoder::decode(const char* data, std::size_t length, const Sink& sink)
{
    std::size_t used = 0;
    while (used < length && state != State::DONE && state != State::FAILED) {
        if (state == State::DATA) {
            // Takes what the chunk still needs or what the input still holds, whichever is less.
            // With 10 bytes left in the chunk and 4 in the input, 4 go out and chunkLeft stays at
            // 6 for the next call.
            std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(chunkLeft, length - used));
            if (sink)
                sink(data + used, n);
            decoded += n;
            chunkLeft -= n;
            used += n;
            if (chunkLeft == 0)
                state = State::DATA_CR;
            continue;
        }
        // The byte counts as used before it is judged, so the returned count includes one that
        // causes a refusal.
        char c = data[used++];
        switch (state) {
        case State::SIZE: sizeByte(c); break;
        case State::EXTENSION:
            if (c == '\r' || c == '\n') {
                lineEnd(c);
            } else if (bool control = isControlByte(static_cast<unsigned char>(c));
                       control || ++lineLength > MAX_LINE_LENGTH) {
                refuse(control ? "Control character in a chunk size line."
                               : "Chunk size line too long.");
            } else if (!inExtension && c != ' ' && c != '\t') {
                // After the size only blanks and a ";" that starts an extension may follow.
                if (c != ';')
                    refuse("Invalid chunk size.");
                inExtension = true;
            }
            break;
        case State::SIZE_LF:
            if (c != '\n')
                refuse("Lone CR in a chunk size line.");
            else
                finishSizeLine();
            break;
        case State::DATA_CR:
            if (c == '\r')
                state = State::DATA_LF;
            else if (c == '\n')
                state = State::SIZE;
            else
                refuse("Chunk data longer than its size.");
            break;
        case State::DATA_LF:
            if (c != '\n')
                refuse("Chunk data longer than its size.");
            else
                state = State::SIZE;
            break;
        case State::TRAILER: trailerByte(c); break;
        case State::TRAILER_LF:
            if (c != '\n')
                refuse("Lone CR in a trailer line.");
            else
                endTrailerLine();
            break;
        default: break;
        }
    }
    return used;
}

void ChunkedDecoder::sizeByte(char c)
{
    int value = hexValue(c);
    if (value >= 0) {
        // Leading zeros count as digits too, so a 16th digit is refused whatever its value.
        if (++digits > MAX_SIZE_DIGITS) {
            refuse("Chunk size too large.");
            return;
        }
        // "1A" gives 1, then 1 * 16 + 10 = 26. The sum starts from 0 because the previous chunk's
        // data ran chunkLeft down to zero.
        chunkLeft = chunkLeft * 16 + static_cast<std::uint64_t>(value);
        ++lineLength;
        return;
    }
    if (digits == 0) {
        refuse("Invalid chunk size.");
        return;
    }
    if (c == '\r' || c == '\n') {
        lineEnd(c);
        return;
    }
    // RFC 9112 section 7.1.1: blanks may come before the ";" of an extension.
    if (c != ';' && c != ' ' && c != '\t') {
        refuse("Invalid chunk size.");
        return;
    }
    // After a blank this stays false, so decode() still insists on a ";" before it accepts other
    // text.
    inExtension = c == ';';
    ++lineLength;
    state = State::EXTENSION;
}

// A CR or LF that ends the size line.
void ChunkedDecoder::lineEnd(char c)
{
    if (c == '\r')
        state = State::SIZE_LF;
    else
        finishSizeLine();
}

void ChunkedDecoder::finishSizeLine()
{
    // The trailer lines share lineLength, and a leftover count would make the empty line that ends
    // the body look filled.
    lineLength = 0;
    digits = 0;
    inExtension = false;
    // The last chunk (size 0) is followed by the trailer section.
    state = chunkLeft == 0 ? State::TRAILER : State::DATA;
}

void ChunkedDecoder::trailerByte(char c)
{
    if (c == '\r') {
        state = State::TRAILER_LF;
        return;
    }
    if (c == '\n') {
        endTrailerLine();
        return;
    }
    if (isControlByte(static_cast<unsigned char>(c))) {
        refuse("Control character in a trailer line.");
        return;
    }
    // Neither count includes line ends. lineLength restarts with each line while trailerLength
    // runs on, which also bounds a long series of short lines.
    if (++lineLength > MAX_LINE_LENGTH || ++trailerLength > MAX_TRAILER_LENGTH)
        refuse("Trailer section too large.");
}

// An empty line ends the body; any other trailer line is dropped.
void ChunkedDecoder::endTrailerLine()
{
    state = lineLength == 0 ? State::DONE : State::TRAILER;
    lineLength = 0;
}

void ChunkedDecoder::refuse(const char* reason)
{
    error = reason;
    state = State::FAILED;
}
