/*
 * Finds the leftmost delimiter again and again, copies the bytes before it into a list and moves a
 * cursor past it. The list is local to parse until a final swap.
 */
#include "ZuStringTokenizer.h"

#include <cstring>

template class ZuLinkedList<ZuString, const char*>;

ZuStringTokenizer::ZuStringTokenizer(const char* text, const char* delimiter, bool trim)
{
    parse(text, delimiter, trim);
}

ZuStringTokenizer::~ZuStringTokenizer() = default;

namespace {

// Leftmost occurrence of the whole delimiter in text, or null.
const char* findDelimiter(const char* text, const char* delimiter)
{
    // strstr finds an empty delimiter at the very start, so the cursor in parse would never
    // advance and its loop would not end.
    if (*delimiter == 0)
        return nullptr;
    return std::strstr(text, delimiter);
}

}  // namespace

ZuULong ZuStringTokenizer::parse(const char* text, const char* delimiter, bool trim)
{
    removeAll();
    if (text == nullptr || delimiter == nullptr)
        return 0;
    std::size_t delimiterLength = std::strlen(delimiter);
    // Cut into a separate list first: a failed allocation leaves no half-filled result behind.
    ZuLinkedList<ZuString, const char*> pieces;
    ZuString piece;
    const char* cursor = text;
    bool found = false;
    for (const char* at = findDelimiter(cursor, delimiter); at != nullptr;
         at = findDelimiter(cursor, delimiter)) {
        piece.assign(cursor, static_cast<ZuULong>(at - cursor));
        if (trim)
            piece.trim('\t');
        pieces.add(piece);
        cursor = at + delimiterLength;
        found = true;
    }
    // The text after the last delimiter is a piece too, even when empty: "a,b," cut at "," gives
    // "a", "b" and "".
    if (found) {
        piece.assign(cursor);
        if (trim)
            piece.trim('\t');
        pieces.add(piece);
    }
    swap(pieces);
    return size();
}
