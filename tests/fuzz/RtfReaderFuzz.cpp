// Fuzz target: RTF documents read by the rich-text control (ZuRtfReader).
//
// Input: the bytes of a document (RTF or plain text). The invariants: the runs cover the text
// exactly and none is empty; the text is valid UTF-8 without NUL bytes; reading the same bytes
// again gives the same text and runs.

#include "FuzzSupport.h"

#include "gui/ZuRtfReader.h"

#include <glib.h>

#include <cstdint>
#include <cstring>

namespace {

void readChecked(const char* data, std::size_t size, ZuString& text, std::vector<ZuTextRun>& runs)
{
    ZuCharFormat base;
    base.setFace("Sans");
    ZuRtfReader::read(data, size, base, text, runs);
    ZuULong covered = 0;
    for (const ZuTextRun& run : runs) {
        fuzz::require(run.length != 0, "an empty run");
        covered += run.length;
    }
    fuzz::require(covered == text.length(), "the runs do not cover the text");
    fuzz::require(std::memchr(static_cast<const char*>(text), 0, text.length()) == nullptr,
                  "a NUL byte in the text");
    fuzz::require(g_utf8_validate(text, static_cast<gssize>(text.length()), nullptr) != 0,
                  "the text is not UTF-8", static_cast<const char*>(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const char* bytes = reinterpret_cast<const char*>(data);
    ZuString first;
    std::vector<ZuTextRun> firstRuns;
    readChecked(bytes, size, first, firstRuns);
    ZuString second;
    std::vector<ZuTextRun> secondRuns;
    readChecked(bytes, size, second, secondRuns);
    fuzz::require(first.equals(second) && firstRuns.size() == secondRuns.size(),
                  "a second read differs");
    for (std::size_t i = 0; i < firstRuns.size(); ++i)
        fuzz::require(firstRuns[i].length == secondRuns[i].length
                          && firstRuns[i].format.sameLook(secondRuns[i].format),
                      "a second read differs in its runs");
    return 0;
}
