#pragma once
// RequestLines: the raw lines of one request's header block as received (the request line
// first), kept in the list's own TextArena: a line costs no allocation of its own once the list is
// in use. A copy copies the lines. Not thread-safe.

#include "TextArena.h"

#include <cstddef>
#include <string_view>
#include <vector>

class RequestLines {
public:
    RequestLines() = default;
    RequestLines(const RequestLines& other) { *this = other; }
    RequestLines& operator=(const RequestLines& other)
    {
        if (this != &other) {
            clear();
            for (std::string_view line : other.lines)
                add(line);
        }
        return *this;
    }

    // Appends a copy of the line.
    void add(std::string_view line) { lines.push_back(arena.copy(line)); }
    void add(const char* line) { add(std::string_view(line)); }
    std::size_t size() const { return lines.size(); }
    // The line at index (below size()), NUL-terminated.
    std::string_view at(std::size_t index) const { return lines[index]; }
    // The request line, "" when no line came.
    const char* first() const { return lines.empty() ? "" : lines.front().data(); }
    // Forgets every line; the arena's blocks stay for the next request.
    void clear()
    {
        lines.clear();
        arena.clear();
    }

private:
    TextArena arena;
    std::vector<std::string_view> lines;
};
