#pragma once
// The state of ModRewrite's parser while it reads one .htaccess file, and the helpers its two
// source files share (ModRewriteParser.cpp: files, lines and the classic directives;
// ModRewriteBlocks.cpp: blocks and the access, environment and script-stopping directives).
// Private to the engine.

#include "ModRewrite.h"

#include <string>
#include <vector>

struct ModRewrite::ParseContext {
    struct Block {
        std::string name;     // as written in its opening line
        bool skipped;         // its lines do not apply (decided false, or not understood)
        bool unknown;         // skipped because the engine cannot evaluate it
        int kind;             // a block decided per request: its BLOCK_ kind, or -1 for <Files>
                              // and <FilesMatch>; 0 for every other block
        int line;             // where it opens
    };
    SRewriteChache& entry;
    const char* path;
    SRewrite record;
    std::vector<Block> blocks;     // the open blocks, outermost first
    std::vector<int> ifChains;     // per depth: 0 none, 1 an <If> chain ended just now, 2 one
                                   // the engine could not evaluate

    bool skipping() const { return !blocks.empty() && blocks.back().skipped; }
    bool insideUnknown() const { return !blocks.empty() && blocks.back().unknown; }
};

namespace htaccessparse {

// "<path> (Line <n>): <text>".
std::string lineText(const char* path, int line, const std::string& text);
// Throws ZuException (-1) "<path> (Line <n>): " followed by the formatted text.
[[noreturn]] void throwLineError(const char* path, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The name of a block line: "<IfModule x>" and "</IfModule>" give "IfModule".
std::string blockName(const char* line);
// The text of a block line between its name and the final ">", trimmed: "<If "a == b">" gives
// "\"a == b\"".
std::string blockArgument(const char* line);
// True when name is a directive that grants or refuses access (a block that holds one must not
// be skipped).
bool isAccessDirective(const char* name);
// Letters a-z upper-cased in place.
void upperCaseAscii(ZuString& text);

}  // namespace htaccessparse
