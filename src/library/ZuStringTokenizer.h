#pragma once
// ZuStringTokenizer: the pieces of a text cut at every occurrence of a delimiter string, as a
// list of ZuString read with hasMoreElements()/nextValue() and counted with size().
//
// A text without any occurrence of the delimiter (the empty text included) gives NO pieces;
// callers that want the whole text as one piece add it themselves when size() is 0.
// k occurrences give k + 1 pieces, empty pieces included.

#include "ZuLinkedList.h"
#include "ZuString.h"

class ZuStringTokenizer : public ZuLinkedList<ZuString, const char*> {
public:
    // No pieces.
    ZuStringTokenizer() = default;
    // parse(text, delimiter, trim).
    ZuStringTokenizer(const char* text, const char* delimiter, bool trim);
    ZuStringTokenizer(const ZuStringTokenizer& other) = default;
    ZuStringTokenizer& operator=(const ZuStringTokenizer& other) = default;
    ~ZuStringTokenizer() override;

    // Removes all pieces, then cuts text at every occurrence of delimiter (an empty delimiter
    // never occurs). With trim, each piece loses spaces, TABs and CRs at both ends (an LF stays).
    // Returns the number of pieces. Null text or delimiter read as empty.
    ZuULong parse(const char* text, const char* delimiter, bool trim);
};
