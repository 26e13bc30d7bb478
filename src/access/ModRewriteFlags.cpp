// The .htaccess engine's line tokenizer, the flag lists of RewriteRule and RewriteCond, and the
// redirect status words.

#include "ModRewrite.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <strings.h>

namespace {

// The RewriteRule flag table, in its documented row order.
const ModRewrite::FlagRow RULE_FLAGS[] = {
    {"L", "last", ModRewrite::FLAG_L},          {"R", "redirect", ModRewrite::FLAG_R},
    {"NC", "nocase", ModRewrite::FLAG_NC},      {"QSA", "qsappend", ModRewrite::FLAG_QSA},
    {"S", "skip", ModRewrite::FLAG_S},          {"N", "next", ModRewrite::FLAG_N},
    {"T", "type", ModRewrite::FLAG_T},          {"C", "chain", ModRewrite::FLAG_C},
    {"CO", "cookie", ModRewrite::FLAG_CO},      {"DPI", "discardpath", ModRewrite::FLAG_DPI},
    {"END", nullptr, ModRewrite::FLAG_END},     {"E", "ENV", ModRewrite::FLAG_E},
    {"F", "forbidden", ModRewrite::FLAG_F},     {"G", "gone", ModRewrite::FLAG_G},
    {"H", "Handler", ModRewrite::FLAG_H},       {"NE", "noescape", ModRewrite::FLAG_NE},
    {"NS", "nosubreq", ModRewrite::FLAG_NS},    {"P", "proxy", ModRewrite::FLAG_P},
    {"PT", "passthrough", ModRewrite::FLAG_PT}, {"QSD", "qsdiscard", ModRewrite::FLAG_QSD},
    {"QSL", "qslast", ModRewrite::FLAG_QSL},    {"B", nullptr, ModRewrite::FLAG_B},
    {"BNP", "backrefnoplus", ModRewrite::FLAG_BNP},
};
const ModRewrite::FlagRow COND_FLAGS[] = {
    {"NC", "nocase", ModRewrite::FLAG_NC},
    {"OR", nullptr, ModRewrite::FLAG_OR},
};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

ZuString trimmedText(const char* begin, const char* end)
{
    while (begin < end && isBlank(*begin))
        ++begin;
    while (end > begin && isBlank(end[-1]))
        --end;
    return ZuString(begin, static_cast<ZuULong>(end - begin));
}

const ModRewrite::FlagRow* findFlag(const ModRewrite::FlagRow* table, int rows,
                                    const ZuString& name)
{
    for (int i = 0; i < rows; ++i) {
        if (strcasecmp(name, table[i].shortName) == 0
            || (table[i].longName != nullptr && strcasecmp(name, table[i].longName) == 0))
            return &table[i];
    }
    return nullptr;
}

}  // namespace

// ---- tokens and flags -------------------------------------------------------------------------

namespace {

// Splits line into words (at most limit of them, or all when limit is 0), by the rules of the
// file format: blanks separate words; a double quote opens or closes a quoted word (two in a row
// are text of the word, so an empty quoted value stays as its two characters; the text right
// after a closing quote starts the next word); a backslash protects a following backslash,
// double quote or blank, and stays in the word. rest receives where the words stopped.
std::vector<std::string> scanWords(const char* line, int limit, const char*& rest)
{
    std::vector<std::string> words;
    std::string current;
    auto push = [&]() {
        words.push_back(current);
        current.clear();
    };
    bool quoted = false;
    const char* p = line;
    while (*p != '\0' && (limit == 0 || static_cast<int>(words.size()) < limit)) {
        char c = *p;
        if (c == '\\') {
            // "\\" keeps both; "\"" keeps both and the quote does not count as one; "\ "
            // keeps both and the blank does not end the word.
            current += c;
            if (p[1] == '\\' || p[1] == '"' || isBlank(p[1]))
                current += *++p;
            ++p;
        } else if (c == '"' && p[1] == '"') {
            current += "\"\"";
            p += 2;
        } else if (c == '"') {
            if (quoted || !current.empty())
                push();
            quoted = !quoted;
            ++p;
        } else if (isBlank(c) && !quoted) {
            if (!current.empty())
                push();
            while (isBlank(*p))
                ++p;
        } else {
            current += c;
            ++p;
        }
    }
    if (!current.empty() && (limit == 0 || static_cast<int>(words.size()) < limit))
        push();
    rest = p;
    return words;
}

}  // namespace

int ModRewrite::tokenize(const char* line, ZuString tokens[6])
{
    // Three separated tokens, five for the header directives, then the rest of the line.
    const char* rest = nullptr;
    std::vector<std::string> first = scanWords(line, 1, rest);
    int limit = !first.empty() && (strcasecmp(first[0].c_str(), "Header") == 0
                                   || strcasecmp(first[0].c_str(), "RequestHeader") == 0)
                    ? 5
                    : 3;
    std::vector<std::string> words = scanWords(line, limit, rest);
    int count = 0;
    for (const std::string& word : words)
        tokens[count++].assign(word.data(), static_cast<ZuULong>(word.size()));
    if (count == limit) {
        while (isBlank(*rest))
            ++rest;
        if (*rest != '\0')
            tokens[count++] = rest;
    }
    return count;
}

std::vector<std::string> ModRewrite::splitWords(const char* text)
{
    const char* rest = nullptr;
    return scanWords(text, 0, rest);
}

bool ModRewrite::parseFlags(const FlagRow* table, int rows, const char* text, int& bits,
                            int wantedBit, ZuString* value)
{
    bits = 0;
    if (text == nullptr || *text == '\0')
        return true;
    if (*text != '[')
        return false;
    const char* nameStart = text + 1;
    for (const char* p = nameStart; *p != '\0'; ++p) {
        if (*p != ',' && *p != '=' && *p != ']')
            continue;
        const FlagRow* flag = findFlag(table, rows, trimmedText(nameStart, p));
        if (flag != nullptr)
            bits |= flag->bit;
        if (*p == '=') {
            const char* end = p + 1;
            while (*end != '\0' && *end != ',' && *end != ']')
                ++end;
            if (flag != nullptr && (flag->bit & wantedBit) != 0) {
                if (value != nullptr)
                    *value = trimmedText(p + 1, end);
                return true;
            }
            if (*end == '\0')
                break;
            p = end;
        }
        nameStart = p + 1;
    }
    return true;
}

bool ModRewrite::parseRuleFlags(const char* text, int& bits, int wantedBit, ZuString* value)
{
    return parseFlags(RULE_FLAGS, static_cast<int>(sizeof RULE_FLAGS / sizeof RULE_FLAGS[0]), text,
                      bits, wantedBit, value);
}

bool ModRewrite::parseCondFlags(const char* text, int& bits, int wantedBit, ZuString* value)
{
    return parseFlags(COND_FLAGS, static_cast<int>(sizeof COND_FLAGS / sizeof COND_FLAGS[0]), text,
                      bits, wantedBit, value);
}

int ModRewrite::getFlagInt(const char* text, int bit, int defaultValue)
{
    int bits = 0;
    ZuString value;
    parseRuleFlags(text, bits, bit, &value);
    char* end = nullptr;
    long n = std::strtol(value, &end, 10);
    if (value.length() == 0 || *end != '\0' || n == 0 || n < -1000000 || n > 1000000)
        return defaultValue;
    return static_cast<int>(n);
}

bool ModRewrite::getFlagString(const char* text, int bit, ZuString& out, const char* defaultValue)
{
    int bits = 0;
    ZuString value;
    parseRuleFlags(text, bits, bit, &value);
    if (value.length() == 0) {
        out = defaultValue;
        return false;
    }
    out = value;
    return true;
}

int ModRewrite::parseRedirectStatus(const char* text, int defaultValue)
{
    if (text == nullptr || *text == '\0')
        return defaultValue;
    static const struct {
        const char* word;
        int status;
    } words[] = {{"permanent", 301}, {"temp", 302}, {"seeother", 303}, {"gone", 410}};
    for (const auto& word : words) {
        if (strcasecmp(text, word.word) == 0)
            return word.status;
    }
    if (std::strspn(text, "0123456789") != std::strlen(text) || std::strlen(text) > 3)
        return -1;
    int status = std::atoi(text);
    if (status == 0)
        return defaultValue;
    return status >= 100 && status <= 599 ? status : -1;
}
