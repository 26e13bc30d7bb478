// The .htaccess engine's parser: reading a file line by line, the directive table and the checks
// and parse-time work of each directive.

#include "ModRewrite.h"

#include "ZuException.h"
#include "ZuFile.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

struct Directive {
    const char* upperName;
    int type;
};
const Directive DIRECTIVES[] = {
    {"REWRITEENGINE", ModRewrite::TYPE_REWRITE_ENGINE},
    {"REWRITEBASE", ModRewrite::TYPE_REWRITE_BASE},
    {"REWRITECOND", ModRewrite::TYPE_REWRITE_COND},
    {"REWRITERULE", ModRewrite::TYPE_REWRITE_RULE},
    {"REWRITEMAP", ModRewrite::TYPE_REWRITE_MAP},
    {"REWRITEOPTIONS", ModRewrite::TYPE_REWRITE_OPTIONS},
    {"REDIRECT", ModRewrite::TYPE_REDIRECT},
    {"REDIRECTMATCH", ModRewrite::TYPE_REDIRECT_MATCH},
    {"ERRORDOCUMENT", ModRewrite::TYPE_ERROR_DOCUMENT},
    {"REQUIRE", ModRewrite::TYPE_REQUIRE},
    {"AUTHUSERFILE", ModRewrite::TYPE_AUTH_USER_FILE},
    {"AUTHNAME", ModRewrite::TYPE_AUTH_NAME},
    {"AUTHTYPE", ModRewrite::TYPE_AUTH_TYPE},
    {"HEADER", ModRewrite::TYPE_HEADER},
};

// Access directives of the host-based kind, which this engine does not evaluate. A file that
// uses them is refused instead of leaving its folder open.
const char* const UNSUPPORTED_ACCESS[] = {"Order", "Allow", "Deny", "Satisfy"};

// Directives that grant or refuse access. A block this engine cannot evaluate is skipped, unless
// it holds one of them: skipping a login or a deny would open what the block protects.
const char* const ACCESS_DIRECTIVES[] = {"Require", "Order", "Allow",       "Deny",
                                         "Satisfy", "AuthType", "AuthUserFile"};

// Modules whose directives this engine understands, for <IfModule>: "rewrite" stands for
// mod_rewrite.c, mod_rewrite and rewrite_module alike.
const char* const KNOWN_MODULES[] = {"rewrite",   "headers",    "alias", "auth_basic",
                                     "authn_file", "authz_core", "dir"};

// The name of a block line: "<IfModule x>" and "</IfModule>" give "IfModule".
std::string blockName(const char* line)
{
    const char* p = line + (line[1] == '/' ? 2 : 1);
    std::size_t length = std::strcspn(p, " \t>");
    return std::string(p, length);
}

bool isKnownModule(std::string name)
{
    if (!name.empty() && name.back() == '>')
        name.pop_back();
    if (name.size() > 2 && name.compare(name.size() - 2, 2, ".c") == 0)
        name.resize(name.size() - 2);
    if (strncasecmp(name.c_str(), "mod_", 4) == 0)
        name.erase(0, 4);
    else if (name.size() > 7 && strcasecmp(name.c_str() + name.size() - 7, "_module") == 0)
        name.resize(name.size() - 7);
    for (const char* module : KNOWN_MODULES) {
        if (strcasecmp(name.c_str(), module) == 0)
            return true;
    }
    return false;
}

std::string lineText(const char* path, int line, const std::string& text)
{
    return std::string(path) + " (Line " + std::to_string(line) + "): " + text;
}

void upperCaseAscii(ZuString& s)
{
    uchar* p = s.getBuf();
    for (ZuULong i = 0; i < s.length(); ++i) {
        if (p[i] >= 'a' && p[i] <= 'z')
            p[i] = static_cast<uchar>(p[i] - 'a' + 'A');
    }
}

// Removes a backslash before every byte (a backslash at the end is dropped).
void unescapeValue(ZuString& token)
{
    std::string out;
    const char* p = token;
    for (; *p != '\0'; ++p) {
        if (*p == '\\') {
            if (p[1] == '\0')
                break;
            ++p;
        }
        out += *p;
    }
    token.assign(out.data(), static_cast<ZuULong>(out.size()));
}

[[noreturn]] void throwLineError(const char* path, int line, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
[[noreturn]] void throwLineError(const char* path, int line, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = std::string(path) + " (Line " + std::to_string(line) + "): " + text;
    throw ZuException(message.c_str(), -1);
}

// RewriteCond: flags in token 3; token 2 is "!", then an operator and its operand, or a pattern.
void parseCondition(const char* path, ModRewrite::SRewrite& record)
{
    if (record.argCount != 3 && record.argCount != 4)
        throwLineError(path, record.line, "RewriteCond error. %s.", "Invalid expression");
    if (!ModRewrite::parseCondFlags(record.argCount == 4 ? record.args[3] : "", record.flags, 0,
                                    nullptr))
        throwLineError(path, record.line, "RewriteCond error. %s.", "Invalid flags");
    const char* condition = record.args[2];
    int offset = 0;
    if (condition[0] == '!') {
        record.negate = true;
        offset = 1;
    }
    const char* rest = condition + offset;
    std::size_t restLength = std::strlen(rest);
    int operatorLength = 0;
    if (rest[0] == '-')
        operatorLength = restLength >= 3 ? 3 : static_cast<int>(restLength);  // -eq, -f, ...
    else if (rest[0] == '<' || rest[0] == '>')
        operatorLength = rest[1] == '=' ? 2 : 1;
    else if (rest[0] == '=')
        operatorLength = 1;
    record.patternOffset = offset + operatorLength;
    if (operatorLength > 0) {
        record.condOperator.assign(rest, static_cast<ZuULong>(operatorLength));
        return;
    }
    ZuString error;
    record.regex = RewriteRegex::compile(rest, (record.flags & ModRewrite::FLAG_NC) != 0, error);
    if (!record.regex)
        throwLineError(path, record.line, "RewriteCond error. %s.",
                       static_cast<const char*>(error));
}

// RewriteRule: pattern (after an optional "!"), substitution, flags in token 3.
void parseRule(const char* path, ModRewrite::SRewrite& record)
{
    if (record.argCount != 3 && record.argCount != 4)
        throwLineError(path, record.line, "RewriteRule error. %s.", "Invalid expression");
    if (!ModRewrite::parseRuleFlags(record.argCount == 4 ? record.args[3] : "", record.flags, 0,
                                    nullptr))
        throwLineError(path, record.line, "RewriteRule error. %s.", "Invalid flags");
    const char* pattern = record.args[1];
    if (pattern[0] == '!') {
        record.negate = true;
        record.patternOffset = 1;
    }
    ZuString error;
    record.regex = RewriteRegex::compile(pattern + record.patternOffset,
                                         (record.flags & ModRewrite::FLAG_NC) != 0, error);
    if (!record.regex)
        throwLineError(path, record.line, "RewriteRule error. %s.",
                       static_cast<const char*>(error));
}


}  // namespace

// What the parser of one file works on.
struct ModRewrite::ParseContext {
    struct Block {
        std::string name;
        bool skipped;   // its lines do not apply
        bool unknown;   // skipped because the engine cannot evaluate it
    };
    SRewriteChache& entry;
    const char* path;
    SRewrite record;
    std::vector<Block> blocks;  // the open blocks, outermost first

    bool skipping() const { return !blocks.empty() && blocks.back().skipped; }
    bool insideUnknown() const { return !blocks.empty() && blocks.back().unknown; }
};

// ---- files ----------------------------------------------------------------------------------

std::unique_ptr<ModRewrite::SRewriteChache> ModRewrite::parseFile(const char* path, int fd)
{
    ZuFile file(fd, true, true);
    auto entry = std::make_unique<SRewriteChache>();
    entry->path = path;
    entry->directory = rewriteBase;
    entry->directoryLength = static_cast<int>(rewriteBase.length());
    ParseContext context{*entry, path, SRewrite(), {}};
    ZuString line;
    int lineNumber = 0;
    // An exception leaves with the half-built entry, which releases its lists and patterns.
    while (file.readln(line, true))
        parseLine(context, line, ++lineNumber);
    return entry;
}

void ModRewrite::parseLine(ParseContext& context, ZuString& text, int lineNumber)
{
    text.trim();
    if (text.length() == 0 || text.startsWith('#'))
        return;
    if (context.skipping()) {
        skipBlockLine(context, text, lineNumber);
        return;
    }
    SRewrite& record = context.record;
    record = SRewrite();
    record.line = lineNumber;
    if (text.startsWith('<')) {
        if (parseBlockLine(context, text, lineNumber))
            return;
        record.type = text.charAt(1) == '/' ? TYPE_FILES_MATCH_END : TYPE_FILES_MATCH;
    }
    record.argCount = tokenize(text, record.args);
    upperCaseAscii(record.args[0]);
    if (record.type == TYPE_FILES_MATCH || record.type == TYPE_FILES_MATCH_END) {
        parseFilesMatch(context, record);
        return;
    }
    if (record.args[0].equals("OPTIONS")) {
        parseOptions(context, text);
        return;
    }
    for (const char* name : UNSUPPORTED_ACCESS) {
        if (strcasecmp(record.args[0], name) == 0)
            throwLineError(context.path, lineNumber, "%s is not supported.", name);
    }
    for (const Directive& directive : DIRECTIVES) {
        if (record.args[0].equals(directive.upperName))
            record.type = directive.type;
    }
    if (record.type == 0)
        return;  // not a directive of this engine
    if (record.type <= TYPE_REWRITE_OPTIONS)
        parseRewriteDirective(context, record);
    else if (record.type <= TYPE_REDIRECT_MATCH)
        parseRedirectDirective(context, record);
    else if (record.type <= TYPE_AUTH_TYPE)
        parseAuthDirective(context, record);
    else
        parseHeaderDirective(context, record);
}

// A block line: <IfModule [!]module> is decided here against the modules this engine
// understands; <Files> and <FilesMatch> (and their ends) are left to the caller (false); any
// other block is skipped whole with a notice. True when the line is done with.
bool ModRewrite::parseBlockLine(ParseContext& context, const ZuString& text, int lineNumber)
{
    std::string name = blockName(text);
    bool closing = text.charAt(1) == '/';
    bool files = strcasecmp(name.c_str(), "Files") == 0
                 || strcasecmp(name.c_str(), "FilesMatch") == 0;
    if (closing) {
        if (!context.blocks.empty() && strcasecmp(context.blocks.back().name.c_str(),
                                                  name.c_str()) == 0)
            context.blocks.pop_back();
        return !files;
    }
    if (files) {
        context.blocks.push_back({name, false, false});
        return false;
    }
    if (strcasecmp(name.c_str(), "IfModule") == 0) {
        ZuString tokens[6];
        tokenize(text, tokens);
        const char* module = tokens[1];
        bool negate = *module == '!';
        bool known = isKnownModule(module + (negate ? 1 : 0));
        context.blocks.push_back({name, known == negate, false});
        return true;
    }
    context.entry.notices.push_back(lineText(context.path, lineNumber,
                                             "<" + name + "> is not supported; its block is "
                                             "skipped."));
    context.blocks.push_back({name, true, true});
    return true;
}

// A line inside a skipped block: nested blocks are followed to find the block's end. A block
// the engine cannot evaluate must not hold access directives (see ACCESS_DIRECTIVES).
void ModRewrite::skipBlockLine(ParseContext& context, const ZuString& text, int lineNumber)
{
    if (text.startsWith("</")) {
        context.blocks.pop_back();
        return;
    }
    if (text.startsWith('<')) {
        bool unknown = context.insideUnknown();
        context.blocks.push_back({blockName(text), true, unknown});
        return;
    }
    if (!context.insideUnknown())
        return;
    ZuString tokens[6];
    tokenize(text, tokens);
    for (const char* name : ACCESS_DIRECTIVES) {
        if (strcasecmp(tokens[0], name) == 0) {
            std::string outer;
            for (const auto& block : context.blocks) {
                if (block.unknown) {
                    outer = block.name;
                    break;
                }
            }
            throwLineError(context.path, lineNumber,
                           "%s inside <%s> is not supported.", name, outer.c_str());
        }
    }
}

// "Options": only -Indexes counts (the listing of this folder and those below is refused); the
// other words are of no concern to this server.
void ModRewrite::parseOptions(ParseContext& context, const ZuString& text)
{
    std::string words = static_cast<const char*>(text);
    std::size_t at = 0;
    while (at < words.size()) {
        std::size_t start = words.find_first_not_of(" \t", at);
        if (start == std::string::npos)
            break;
        std::size_t end = words.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = words.size();
        if (strcasecmp(words.substr(start, end - start).c_str(), "-Indexes") == 0)
            context.entry.listingOff = true;
        at = end;
    }
}

void ModRewrite::parseRewriteDirective(ParseContext& context, SRewrite& record)
{
    const char* path = context.path;
    switch (record.type) {
    case TYPE_REWRITE_ENGINE:
        if (record.argCount != 2)
            throwLineError(path, record.line, "RewriteEngine error. %s.", "Invalid expression");
        break;
    case TYPE_REWRITE_BASE:
        if (record.argCount != 2)
            throwLineError(path, record.line, "RewriteBase error. %s.", "Invalid expression");
        if (record.args[1].length() > 0
            && record.args[1].charAt(record.args[1].length() - 1) != '/')
            record.args[1] += "/";
        break;
    case TYPE_REWRITE_COND:
        parseCondition(path, record);
        break;
    case TYPE_REWRITE_RULE:
        parseRule(path, record);
        break;
    case TYPE_REWRITE_MAP:
        throwLineError(path, record.line, "RewriteMap is not supported.");
    default:
        return;  // RewriteOptions: nothing to keep
    }
    appendRecord(context, record);
}

void ModRewrite::parseRedirectDirective(ParseContext& context, SRewrite& record)
{
    const char* name = record.type == TYPE_REDIRECT ? "Redirect" : "RedirectMatch";
    if (record.argCount < 3)
        throwLineError(context.path, record.line, "%s error. %s.", name, "Invalid expression");
    // Token 1 is a status when a status word or number stands there, when the line has a token
    // more than prefix and target need, or (Redirect) when it is a bare word, which can be
    // neither a path nor a URL: an unknown word is refused rather than read as status 0.
    const char* first = record.args[1];
    bool bareWord = record.type == TYPE_REDIRECT && std::strspn(first,
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::strlen(first);
    bool statusForm = record.argCount > 3 || parseRedirectStatus(first, 0) > 0 || bareWord;
    record.redirectStatus = statusForm ? parseRedirectStatus(first, 302) : 302;
    if (record.redirectStatus < 0)
        throwLineError(context.path, record.line, "%s error. %s.", name, "Invalid status");
    record.redirectArg = statusForm ? 2 : 1;
    // A redirect needs a target; a status outside 3xx (such as gone) needs only the prefix.
    bool redirects = record.redirectStatus >= 300 && record.redirectStatus <= 399;
    if (redirects && record.redirectArg + 1 >= record.argCount)
        throwLineError(context.path, record.line, "%s error. %s.", name, "Invalid expression");
    if (record.type == TYPE_REDIRECT_MATCH) {
        ZuString error;
        record.regex = RewriteRegex::compile(record.args[record.redirectArg], false, error);
        if (!record.regex)
            throwLineError(context.path, record.line, "RedirectMatch error. %s.",
                           static_cast<const char*>(error));
    }
    appendRecord(context, record);
}

void ModRewrite::parseAuthDirective(ParseContext& context, SRewrite& record)
{
    const char* path = context.path;
    int line = record.line;
    switch (record.type) {
    case TYPE_ERROR_DOCUMENT:
        if (record.argCount < 3)
            throwLineError(path, line, "ErrorDocument error. %s.", "Invalid expression");
        break;
    case TYPE_REQUIRE: {
        if (record.argCount < 2)
            throwLineError(path, line, "require error. %s.", "Invalid expression");
        const char* mode = record.args[1];
        bool known = strcasecmp(mode, "valid-user") == 0
                     || (strcasecmp(mode, "user") == 0 && record.argCount >= 3)
                     || (strcasecmp(mode, "all") == 0 && record.argCount == 3
                         && (strcasecmp(record.args[2], "granted") == 0
                             || strcasecmp(record.args[2], "denied") == 0));
        // Any other form (ip, host, env, group, expr, ...) would not be evaluated: refuse the
        // file rather than leave the folder open.
        if (!known) {
            std::string form = static_cast<const char*>(record.args[1]);
            for (int i = 2; i < record.argCount; ++i)
                form += std::string(" ") + static_cast<const char*>(record.args[i]);
            throwLineError(path, line, "require error. Require %s is not supported.",
                           form.c_str());
        }
        break;
    }
    case TYPE_AUTH_USER_FILE:
        if (record.argCount < 2)
            throwLineError(path, line, "AuthUserFile error. %s.", "Invalid expression");
        break;
    case TYPE_AUTH_NAME:
        if (record.argCount < 2)
            throwLineError(path, line, "AuthName error. %s.", "Invalid expression");
        break;
    default:
        if (record.argCount < 2)
            throwLineError(path, line, "AuthType error. %s.", "Invalid expression");
        if (strcasecmp(record.args[1], "Basic") != 0)
            throwLineError(path, line, "Invalid AuthType. Only Basic is allowed.");
        break;
    }
    appendRecord(context, record);
}

void ModRewrite::parseHeaderDirective(ParseContext& context, SRewrite& record)
{
    const char* path = context.path;
    if (record.argCount < 3)
        throwLineError(path, record.line, "Header error. %s.", "Too less arguments");
    int at = 1;
    if (record.args[1].equals("always")) {
        record.headerCondition = HEADER_ALWAYS;
        at = 2;
    } else if (record.args[1].equals("onsuccess")) {
        at = 2;
    }
    static const struct {
        const char* name;
        int action;
    } actions[] = {{"set", HEADER_SET},       {"setifempty", HEADER_SETIFEMPTY},
                   {"add", HEADER_ADD},       {"append", HEADER_APPEND},
                   {"merge", HEADER_MERGE},   {"unset", HEADER_UNSET},
                   {"echo", HEADER_ECHO}};
    for (const auto& action : actions) {
        if (record.args[at].equals(action.name))
            record.headerAction = action.action;
    }
    if (record.headerAction == 0)
        return;  // an unknown action: the line is not kept
    record.headerName = ++at;
    if (at >= record.argCount)
        throwLineError(path, record.line, "Header error. %s.", "Header required");
    ZuString& name = record.args[at];
    if (name.length() > 0 && name.charAt(name.length() - 1) == ':')
        name.truncate(name.length() - 1);
    if (record.headerAction == HEADER_ECHO) {
        // The echo pattern is a regular expression: its backslashes are its own.
        ZuString error;
        record.regex = RewriteRegex::compile(name, true, error);
        if (!record.regex)
            throwLineError(path, record.line, "Header error.  %s.",
                           static_cast<const char*>(error));
    } else {
        unescapeValue(name);
    }
    bool needsValue = record.headerAction <= HEADER_MERGE;
    if (needsValue && at + 1 >= record.argCount)
        throwLineError(path, record.line, "Header error. %s.", "Value required");
    for (int i = at + 1; i < record.argCount; ++i) {
        // An empty quoted value is written as two double quotes.
        if (record.args[i].equals("\"\""))
            record.args[i].clear();
        else
            unescapeValue(record.args[i]);
    }
    if (parseHeaderCondition(context, record, needsValue ? at + 2 : at + 1))
        appendRecord(context, record);
}

// What follows a Header line's value: "env=[!]NAME" limits it to requests with (without) that
// E value; "early" changes nothing here. A value with a %{NAME}x format or an "expr=" condition
// cannot be honoured: the line is not kept (false), with a notice, rather than sending the
// literal text or applying it unconditionally.
bool ModRewrite::parseHeaderCondition(ParseContext& context, SRewrite& record, int conditionAt)
{
    const char* skipped = nullptr;
    const ZuString& value = record.args[record.headerName + 1];
    if (record.headerAction <= HEADER_MERGE) {
        const char* format = std::strstr(value, "%{");
        const char* close = format != nullptr ? std::strchr(format, '}') : nullptr;
        if (close != nullptr && std::isalpha(static_cast<unsigned char>(close[1])))
            skipped = "its value uses a %{...} format, which is not supported";
    }
    for (int i = conditionAt; i < record.argCount && skipped == nullptr; ++i) {
        const ZuString& word = record.args[i];
        if (word.startsWith("env=")) {
            const char* name = static_cast<const char*>(word) + 4;
            record.headerEnvNegate = *name == '!';
            record.headerEnv = name + (record.headerEnvNegate ? 1 : 0);
        } else if (word.startsWith("expr=")) {
            skipped = "expr= conditions are not supported";
        }
    }
    if (skipped == nullptr)
        return true;
    context.entry.notices.push_back(lineText(context.path, record.line,
                                             std::string("Header line skipped: ") + skipped
                                                 + "."));
    return false;
}

void ModRewrite::parseFilesMatch(ParseContext& context, SRewrite& record)
{
    if (record.type == TYPE_FILES_MATCH) {
        // <Files name> takes a wildcard, <Files ~ "regex"> and <FilesMatch "regex"> a pattern.
        bool files = strcasecmp(blockName(record.args[0]).c_str(), "FILES") == 0;
        int at = files && record.args[1].equals("~") ? 2 : 1;
        ZuString pattern(at < record.argCount ? static_cast<const char*>(record.args[at]) : "");
        if (pattern.length() > 0 && pattern.charAt(pattern.length() - 1) == '>')
            pattern.truncate(pattern.length() - 1);
        if (files && at == 1) {
            record.wildcard = true;
            record.args[1] = pattern;
            appendRecord(context, record);
            return;
        }
        ZuString error;
        record.regex = RewriteRegex::compile(pattern, false, error);
        if (!record.regex)
            throwLineError(context.path, record.line, "FilesMatch error. %s.",
                           static_cast<const char*>(error));
    }
    appendRecord(context, record);
}

void ModRewrite::appendRecord(ParseContext& context, const SRewrite& record)
{
    SRewriteChache& entry = context.entry;
    auto listOf = [](std::unique_ptr<RuleList>& list) -> RuleList& {
        if (!list)
            list = std::make_unique<RuleList>();
        return *list;
    };
    switch (record.type) {
    case TYPE_REWRITE_ENGINE:
    case TYPE_REWRITE_BASE:
    case TYPE_REWRITE_COND:
    case TYPE_REWRITE_RULE:
        listOf(entry.rewriteList).add(record);
        return;
    case TYPE_REDIRECT:
    case TYPE_REDIRECT_MATCH:
        listOf(entry.redirectList).add(record);
        return;
    case TYPE_HEADER:
        listOf(entry.headerList).add(record);
        return;
    case TYPE_FILES_MATCH:
    case TYPE_FILES_MATCH_END: {
        // The auth list's copy owns the pattern and the per-request state; the copies in the
        // redirect and header lists point to it.
        RuleList::ZuEntry* owner = listOf(entry.authList).add(record);
        SRewrite copy = record;
        copy.regex = nullptr;
        copy.filesMatch = &owner->value;
        listOf(entry.redirectList).add(copy);
        listOf(entry.headerList).add(copy);
        return;
    }
    default:
        listOf(entry.authList).add(record);
        return;
    }
}
