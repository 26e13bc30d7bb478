// The .htaccess engine's parser: reading a file line by line, the directive table and the checks
// and parse-time work of each directive.

#include "ModRewriteParseContext.h"

#include "ApacheDirectives.h"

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
    {"ORDER", ModRewrite::TYPE_ORDER},
    {"ALLOW", ModRewrite::TYPE_ALLOW},
    {"DENY", ModRewrite::TYPE_DENY},
    {"SATISFY", ModRewrite::TYPE_SATISFY},
    {"SETENV", ModRewrite::TYPE_SET_ENV},
    {"UNSETENV", ModRewrite::TYPE_SET_ENV},
    {"SETENVIF", ModRewrite::TYPE_SET_ENV_IF},
    {"SETENVIFNOCASE", ModRewrite::TYPE_SET_ENV_IF},
    {"BROWSERMATCH", ModRewrite::TYPE_SET_ENV_IF},
    {"BROWSERMATCHNOCASE", ModRewrite::TYPE_SET_ENV_IF},
    {"SETENVIFEXPR", ModRewrite::TYPE_SET_ENV_IF},
    {"REQUESTHEADER", ModRewrite::TYPE_REQUEST_HEADER},
    {"REMOVEHANDLER", ModRewrite::TYPE_SCRIPT_STOP},
    {"REMOVETYPE", ModRewrite::TYPE_SCRIPT_STOP},
    {"SETHANDLER", ModRewrite::TYPE_SCRIPT_STOP},
    {"PHP_FLAG", ModRewrite::TYPE_SCRIPT_STOP},
    {"PHP_ADMIN_FLAG", ModRewrite::TYPE_SCRIPT_STOP},
    {"PHP_VALUE", ModRewrite::TYPE_SCRIPT_STOP},
    {"PHP_ADMIN_VALUE", ModRewrite::TYPE_SCRIPT_STOP},
};

// Redirect directives with their status in the name.
const struct {
    const char* upperName;
    const char* status;
} FIXED_REDIRECTS[] = {{"REDIRECTPERMANENT", "permanent"}, {"REDIRECTTEMP", "temp"}};

// A physical line that ends in one backslash goes on in the next line (as Apache reads its
// configuration files); two backslashes are one escaped backslash.
bool continues(const ZuString& line)
{
    ZuULong length = line.length();
    return length > 0 && line.charAt(length - 1) == '\\'
           && (length < 2 || line.charAt(length - 2) != '\\');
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

using htaccessparse::throwLineError;

// RewriteCond: flags in token 3; token 2 is "!", then an operator and its operand, or a pattern.
void parseCondition(const char* path, ModRewrite::SRewrite& record)
{
    if (record.argCount != 3 && record.argCount != 4)
        throwLineError(path, record.line, "RewriteCond error. %s.", "Invalid expression");
    if (!ModRewrite::parseCondFlags(record.argCount == 4 ? record.args[3] : "", record.flags, 0,
                                    nullptr))
        throwLineError(path, record.line, "RewriteCond error. %s.", "Invalid flags");
    // RewriteCond expr "expression": the condition is an expression of its own.
    if (record.args[1].equals("expr")) {
        std::string error;
        record.expression = RewriteExpression::parse(static_cast<const char*>(record.args[2]),
                                                     error);
        if (!record.expression)
            throwLineError(path, record.line, "RewriteCond error. %s.", error.c_str());
        record.condOperator = "expr";
        return;
    }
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

// ---- shared helpers -----------------------------------------------------------------------------

std::string htaccessparse::lineText(const char* path, int line, const std::string& text)
{
    return std::string(path) + " (Line " + std::to_string(line) + "): " + text;
}

void htaccessparse::throwLineError(const char* path, int line, const char* format, ...)
{
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::string message = lineText(path, line, text);
    throw ZuException(message.c_str(), -1);
}

void htaccessparse::upperCaseAscii(ZuString& s)
{
    uchar* p = s.getBuf();
    for (ZuULong i = 0; i < s.length(); ++i) {
        if (p[i] >= 'a' && p[i] <= 'z')
            p[i] = static_cast<uchar>(p[i] - 'a' + 'A');
    }
}

// ---- files ----------------------------------------------------------------------------------

std::unique_ptr<ModRewrite::SRewriteChache> ModRewrite::parseFile(const char* path, int fd)
{
    ZuFile file(fd, true, true);
    auto entry = std::make_unique<SRewriteChache>();
    entry->path = path;
    entry->directory = rewriteBase;
    entry->directoryLength = static_cast<int>(rewriteBase.length());
    ParseContext context{*entry, path, SRewrite(), {}, {0}};
    ZuString line;
    ZuString next;
    int lineNumber = 0;
    // An exception leaves with the half-built entry, which releases its lists and patterns.
    while (file.readln(line, true)) {
        int first = ++lineNumber;
        while (continues(line)) {
            line.truncate(line.length() - 1);
            if (!file.readln(next, true))
                break;
            ++lineNumber;
            line += next;
        }
        parseLine(context, line, first);
    }
    // Apache refuses a file whose block is not closed; its lines would apply to the wrong
    // requests.
    if (!context.blocks.empty()) {
        const ParseContext::Block& open = context.blocks.back();
        throwLineError(path, open.line, "<%s> was not closed.", open.name.c_str());
    }
    return entry;
}

void ModRewrite::notice(ParseContext& context, int lineNumber, const std::string& text)
{
    context.entry.notices.push_back(htaccessparse::lineText(context.path, lineNumber, text));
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
        record.type = TYPE_FILES_MATCH;
    }
    record.argCount = tokenize(text, record.args);
    htaccessparse::upperCaseAscii(record.args[0]);
    if (record.type == TYPE_FILES_MATCH) {
        parseFilesMatch(context, record);
        return;
    }
    for (const auto& fixed : FIXED_REDIRECTS) {
        if (record.args[0].equals(fixed.upperName)) {
            // "RedirectPermanent /a /b" is "Redirect permanent /a /b".
            ZuString rewritten("Redirect ");
            rewritten += fixed.status;
            rewritten += static_cast<const char*>(text) + std::strlen(fixed.upperName);
            record.argCount = tokenize(rewritten, record.args);
            htaccessparse::upperCaseAscii(record.args[0]);
        }
    }
    if (record.args[0].equals("OPTIONS")) {
        parseOptions(context, text, lineNumber);
        return;
    }
    for (const Directive& directive : DIRECTIVES) {
        if (record.args[0].equals(directive.upperName))
            record.type = directive.type;
    }
    switch (record.type) {
    case 0:
        skipUnknownDirective(context, text, lineNumber);
        return;
    case TYPE_REWRITE_ENGINE:
    case TYPE_REWRITE_BASE:
    case TYPE_REWRITE_COND:
    case TYPE_REWRITE_RULE:
    case TYPE_REWRITE_MAP:
    case TYPE_REWRITE_OPTIONS:
        parseRewriteDirective(context, record);
        return;
    case TYPE_REDIRECT:
    case TYPE_REDIRECT_MATCH:
        parseRedirectDirective(context, record);
        return;
    case TYPE_REQUIRE:
        parseRequire(context, record, text);
        return;
    case TYPE_ORDER:
    case TYPE_ALLOW:
    case TYPE_DENY:
    case TYPE_SATISFY:
        parseHostDirective(context, record, text);
        return;
    case TYPE_SET_ENV:
    case TYPE_SET_ENV_IF:
        parseEnvironmentDirective(context, record, text);
        return;
    case TYPE_SCRIPT_STOP:
        if (!parseScriptStop(context, record, text))
            skipUnknownDirective(context, text, lineNumber);
        return;
    case TYPE_HEADER:
    case TYPE_REQUEST_HEADER:
        parseHeaderDirective(context, record);
        return;
    default:
        parseAuthDirective(context, record);
        return;
    }
}

// A line whose directive the engine does not carry out (or not in this form). A directive of a
// module whose work this server does not do (AddType, ExpiresActive, ...) changes nothing that
// protects: it is skipped with a notice. A word that no module of Apache knows is a typo, which
// Apache answers with 500 for every request below the file: "Requre valid-user" must not leave
// the folder open.
void ModRewrite::skipUnknownDirective(ParseContext& context, const ZuString& text, int lineNumber)
{
    ZuString tokens[6];
    tokenize(text, tokens);
    std::string word = static_cast<const char*>(tokens[0]);
    if (!ApacheDirectives::isDirective(word))
        throwLineError(context.path, lineNumber, "%s",
                       ApacheDirectives::invalidCommand(word).c_str());
    notice(context, lineNumber, word + " is not carried out here; the line is skipped.");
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

// Header and RequestHeader: [always|onsuccess] action name [value] [condition...].
void ModRewrite::parseHeaderDirective(ParseContext& context, SRewrite& record)
{
    const char* path = context.path;
    bool response = record.type == TYPE_HEADER;
    const char* directive = response ? "Header" : "RequestHeader";
    if (record.argCount < 3)
        throwLineError(path, record.line, "%s error. %s.", directive, "Too less arguments");
    int at = 1;
    if (response && record.args[1].equals("always")) {
        record.headerCondition = HEADER_ALWAYS;
        at = 2;
    } else if (response && record.args[1].equals("onsuccess")) {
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
        if (record.args[at].equals(action.name) && (response || action.action != HEADER_ECHO))
            record.headerAction = action.action;
    }
    if (record.headerAction == 0) {
        // edit, edit*, note and unknown actions: the line is not kept.
        notice(context, record.line,
               std::string(directive) + " " + static_cast<const char*>(record.args[at])
                   + " is not carried out here; the line is skipped.");
        return;
    }
    record.headerName = ++at;
    if (at >= record.argCount)
        throwLineError(path, record.line, "%s error. %s.", directive, "Header required");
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
        throwLineError(path, record.line, "%s error. %s.", directive, "Value required");
    if (needsValue) {
        // An empty quoted value is written as two double quotes.
        ZuString& value = record.args[at + 1];
        if (value.equals("\"\""))
            value.clear();
        else
            unescapeValue(value);
    }
    if (parseHeaderCondition(context, record, needsValue ? at + 2 : at + 1))
        appendRecord(context, record);
}

// What follows a Header line's value: "env=[!]NAME" limits it to requests with (without) that
// variable, "expr=..." to responses for which the expression holds; "early" changes nothing
// here. A value format other than %{NAME}e (Apache's %t, %D, %i, ... tell the server's own
// state), or an expression the engine cannot evaluate, cannot be honoured: the line is not kept
// (false), with a notice, rather than sending the literal text or applying it unconditionally.
bool ModRewrite::parseHeaderCondition(ParseContext& context, SRewrite& record, int conditionAt)
{
    std::string skipped;
    const char* directive = record.type == TYPE_HEADER ? "Header" : "RequestHeader";
    if (record.headerAction <= HEADER_MERGE) {
        const char* value = record.args[record.headerName + 1];
        for (const char* p = std::strchr(value, '%'); p != nullptr && skipped.empty();
             p = std::strchr(p + 1, '%')) {
            if (p[1] == '%') {
                record.headerFormat = true;
                ++p;
            } else if (p[1] == '{') {
                const char* close = std::strchr(p, '}');
                if (close != nullptr && close[1] == 'e')
                    record.headerFormat = true;
                else if (close != nullptr && close[1] != '\0'
                         && (std::isalpha(static_cast<unsigned char>(close[1])) || close[1] == '^'))
                    skipped = "its value uses a format other than %{NAME}e";
            } else if (p[1] != '\0' && std::strchr("tDlib", p[1]) != nullptr
                       && !std::isalnum(static_cast<unsigned char>(p[2]))) {
                skipped = "its value uses a format other than %{NAME}e";
            }
        }
    }
    // Words after the value: separated tokens, and the rest of the line split into its words.
    std::vector<std::string> words;
    for (int i = conditionAt; i < record.argCount; ++i) {
        if (i == 5) {
            for (const std::string& word : splitWords(record.args[i]))
                words.push_back(word);
        } else {
            words.emplace_back(static_cast<const char*>(record.args[i]));
        }
    }
    for (const std::string& word : words) {
        if (!skipped.empty())
            break;
        if (word.compare(0, 4, "env=") == 0) {
            const char* name = word.c_str() + 4;
            record.headerEnvNegate = *name == '!';
            record.headerEnv = name + (record.headerEnvNegate ? 1 : 0);
        } else if (word.compare(0, 5, "expr=") == 0) {
            std::string error;
            record.expression = RewriteExpression::parse(word.substr(5), error);
            if (!record.expression)
                skipped = "its condition cannot be evaluated here (" + error + ")";
        }
    }
    if (skipped.empty())
        return true;
    notice(context, record.line, std::string(directive) + " line skipped: " + skipped + ".");
    return false;
}

void ModRewrite::parseFilesMatch(ParseContext& context, SRewrite& record)
{
    // <Files name> takes a wildcard, <Files ~ "regex"> and <FilesMatch "regex"> a pattern.
    bool files = strcasecmp(htaccessparse::blockName(record.args[0]).c_str(), "FILES") == 0;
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
        entry.rewrites = true;
        return;
    case TYPE_REDIRECT:
    case TYPE_REDIRECT_MATCH:
        listOf(entry.redirectList).add(record);
        return;
    case TYPE_HEADER:
        listOf(entry.headerList).add(record);
        return;
    case TYPE_FILES_MATCH:
    case TYPE_FILES_MATCH_END:
    case TYPE_BLOCK:
    case TYPE_BLOCK_END: {
        // The auth list's copy owns the pattern and holds the block's state for the request;
        // the copies in the other lists point to it. <Files> and <If> blocks limit every kind of
        // directive, the access blocks only the access rules of the auth list.
        RuleList::ZuEntry* owner = listOf(entry.authList).add(record);
        bool everywhere = record.type == TYPE_FILES_MATCH || record.type == TYPE_FILES_MATCH_END
                          || record.blockKind <= BLOCK_ELSE;
        if (!everywhere)
            return;
        SRewrite copy = record;
        copy.regex = nullptr;
        copy.expression = nullptr;
        copy.filesMatch = &owner->value;
        listOf(entry.redirectList).add(copy);
        listOf(entry.headerList).add(copy);
        if (record.type == TYPE_BLOCK || record.type == TYPE_BLOCK_END)
            listOf(entry.rewriteList).add(copy);
        return;
    }
    default:
        listOf(entry.authList).add(record);
        return;
    }
}
