// Fuzz target: the command-line splitter of child processes (Process::splitCommandLine) and the
// quoting of one word (Process::quoteArgument).
//
// Input: a command line. The invariants: no word holds a NUL byte; quoting every word and joining
// them with spaces gives a command line that splits into the same words; and quoting the whole
// input gives one word equal to it.

#include "FuzzSupport.h"

#include "scripts/Process.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string line = fuzz::textOf(data, size);
    std::vector<std::string> words = Process::splitCommandLine(line.c_str());
    std::string joined;
    for (const std::string& word : words) {
        fuzz::require(word.find('\0') == std::string::npos, "a word holds a NUL byte", line);
        if (!joined.empty())
            joined += ' ';
        joined += static_cast<const char*>(Process::quoteArgument(word.c_str()));
    }
    fuzz::require(Process::splitCommandLine(joined.c_str()) == words,
                  "quoted words split differently", line);
    ZuString whole = Process::quoteArgument(line.c_str());
    std::vector<std::string> one = Process::splitCommandLine(whole);
    fuzz::require(one.size() == 1 && one[0] == line, "a quoted word does not split back", line);
    return 0;
}
