// The .htaccess engine's parser, second part: block lines (<IfModule>, <IfVersion>, <IfDefine>
// decided while reading; <Files>, <FilesMatch>, <If>, <ElseIf>, <Else>, <Limit>, <LimitExcept>,
// <RequireAll>, <RequireAny>, <RequireNone> kept as records decided per request; any other block
// skipped), Options, and the access, environment and script-stopping directives.

#include "ModRewriteParseContext.h"

#include "ApacheDirectives.h"

#include "ZuException.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

using htaccessparse::throwLineError;

namespace {

// Directives that grant or refuse access, and the blocks that hold such rules. A block this
// engine cannot evaluate is skipped, unless it holds one of them: skipping a login or a deny would
// open what the block protects.
const char* const ACCESS_DIRECTIVES[] = {
    "Require",     "Order",      "Allow",      "Deny",        "Satisfy",   "AuthType",
    "AuthUserFile", "RequireAll", "RequireAny", "RequireNone", "Limit",     "LimitExcept",
};

// The blocks decided per request, by their names.
const struct {
    const char* name;
    int kind;
} RUNTIME_BLOCKS[] = {
    {"If", ModRewrite::BLOCK_IF},
    {"ElseIf", ModRewrite::BLOCK_ELSE_IF},
    {"Else", ModRewrite::BLOCK_ELSE},
    {"Limit", ModRewrite::BLOCK_LIMIT},
    {"LimitExcept", ModRewrite::BLOCK_LIMIT_EXCEPT},
    {"RequireAll", ModRewrite::BLOCK_REQUIRE_ALL},
    {"RequireAny", ModRewrite::BLOCK_REQUIRE_ANY},
    {"RequireNone", ModRewrite::BLOCK_REQUIRE_NONE},
};

// major[.minor[.patch]] with the missing parts 0; false when text is no version.
bool parseVersion(const std::string& text, int version[3])
{
    version[0] = version[1] = version[2] = 0;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t end = text.find('.', at);
        std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos)
            return false;
        version[i] = std::atoi(part.c_str());
        if (end == std::string::npos)
            return true;
        at = end + 1;
    }
    return false;
}

// <IfVersion [[!]operator] version>: decided against APACHE_VERSION. False in known when the
// line is no comparison this engine understands.
bool decideVersion(const std::vector<std::string>& words, bool& known)
{
    known = false;
    if (words.empty() || words.size() > 2)
        return false;
    std::string op = words.size() == 2 ? words[0] : "=";
    std::string value = words.back();
    bool negate = !op.empty() && op[0] == '!';
    if (negate)
        op.erase(0, 1);
    const int* ours = ModRewrite::APACHE_VERSION;
    std::string text = std::to_string(ours[0]) + "." + std::to_string(ours[1]) + "."
                       + std::to_string(ours[2]);
    bool result = false;
    bool slashed = value.size() >= 2 && value.front() == '/' && value.back() == '/';
    if (op == "~" || slashed) {
        if (slashed)
            value = value.substr(1, value.size() - 2);
        if ((op != "~" && op != "=" && op != "==") || value.empty())
            return false;
        ZuString error;
        auto regex = RewriteRegex::compile(value.c_str(), false, error);
        if (!regex)
            return false;
        RewriteMatcher matcher;
        result = matcher.match(*regex, text.data(), text.size(), nullptr, error)
                 == RewriteMatcher::MATCH;
    } else {
        int version[3];
        if (!parseVersion(value, version))
            return false;
        int order = 0;
        for (int i = 0; i < 3 && order == 0; ++i)
            order = ours[i] < version[i] ? -1 : (ours[i] > version[i] ? 1 : 0);
        if (op == "=" || op == "==")
            result = order == 0;
        else if (op == ">")
            result = order > 0;
        else if (op == ">=")
            result = order >= 0;
        else if (op == "<")
            result = order < 0;
        else if (op == "<=")
            result = order <= 0;
        else
            return false;
    }
    known = true;
    return result != negate;
}

std::string lowerCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string joinWords(const std::vector<std::string>& words, std::size_t from)
{
    std::string text;
    for (std::size_t i = from; i < words.size(); ++i)
        text += (i > from ? " " : "") + words[i];
    return text;
}

}  // namespace

// ---- shared helpers -----------------------------------------------------------------------------

std::string htaccessparse::blockName(const char* line)
{
    const char* p = line + (line[1] == '/' ? 2 : 1);
    std::size_t length = std::strcspn(p, " \t>");
    return std::string(p, length);
}

std::string htaccessparse::blockArgument(const char* line)
{
    std::string text = line;
    std::size_t start = 1 + blockName(line).size();
    std::size_t end = text.rfind('>');
    if (end == std::string::npos || end < start)
        end = text.size();
    std::string argument = text.substr(start, end - start);
    std::size_t first = argument.find_first_not_of(" \t");
    std::size_t last = argument.find_last_not_of(" \t");
    return first == std::string::npos ? std::string() : argument.substr(first, last - first + 1);
}

bool htaccessparse::isAccessDirective(const char* name)
{
    for (const char* access : ACCESS_DIRECTIVES) {
        if (strcasecmp(name, access) == 0)
            return true;
    }
    return false;
}

// ---- blocks -------------------------------------------------------------------------------------

// A block line when no skipped block is open. <Files> and <FilesMatch> openings are left to the
// caller (false); every other line is done with here (true).
bool ModRewrite::parseBlockLine(ParseContext& context, const ZuString& text, int lineNumber)
{
    if (text.charAt(1) == '/') {
        closeBlock(context, text, lineNumber);
        return true;
    }
    std::string name = htaccessparse::blockName(text);
    std::size_t depth = context.blocks.size();
    context.ifChains.resize(depth + 2, 0);
    bool chained = strcasecmp(name.c_str(), "ElseIf") == 0 || strcasecmp(name.c_str(), "Else") == 0;
    if (!chained)
        context.ifChains[depth] = 0;
    context.ifChains[depth + 1] = 0;
    if (strcasecmp(name.c_str(), "Files") == 0 || strcasecmp(name.c_str(), "FilesMatch") == 0) {
        context.blocks.push_back({name, false, false, -1, lineNumber});
        return false;
    }
    std::vector<std::string> words = splitWords(htaccessparse::blockArgument(text).c_str());
    bool decided = false;
    bool applies = false;
    if (strcasecmp(name.c_str(), "IfModule") == 0 && words.size() == 1) {
        const std::string& module = words[0];
        bool negate = !module.empty() && module[0] == '!';
        applies = ApacheDirectives::isPresentModule(module.substr(negate ? 1 : 0)) != negate;
        decided = true;
    } else if (strcasecmp(name.c_str(), "IfVersion") == 0) {
        applies = decideVersion(words, decided);
    } else if (strcasecmp(name.c_str(), "IfDefine") == 0 && words.size() == 1) {
        // No parameter is defined for .htaccess files: only the negated form applies.
        applies = !words[0].empty() && words[0][0] == '!';
        decided = true;
    }
    if (decided) {
        context.blocks.push_back({name, !applies, false, 0, lineNumber});
        return true;
    }
    if (openRuntimeBlock(context, name, text, lineNumber))
        return true;
    // A section no module of Apache has is a typo, which Apache refuses: skipping it would drop
    // what it holds, a login for example.
    if (!ApacheDirectives::isSection(name))
        throwLineError(context.path, lineNumber, "%s",
                       ApacheDirectives::invalidCommand("<" + name).c_str());
    notice(context, lineNumber, "<" + name + "> is not supported; its block is skipped.");
    context.blocks.push_back({name, true, true, 0, lineNumber});
    return true;
}

// <If>, <ElseIf>, <Else>, <Limit>, <LimitExcept>, <RequireAll>, <RequireAny>, <RequireNone>: a
// block record decided per request. An expression the engine cannot evaluate makes the block (and
// the rest of its <If> chain) one that is skipped.
bool ModRewrite::openRuntimeBlock(ParseContext& context, const std::string& name,
                                  const ZuString& text, int lineNumber)
{
    int kind = 0;
    for (const auto& block : RUNTIME_BLOCKS) {
        if (strcasecmp(name.c_str(), block.name) == 0)
            kind = block.kind;
    }
    if (kind == 0)
        return false;
    std::size_t depth = context.blocks.size();
    if ((kind == BLOCK_ELSE_IF || kind == BLOCK_ELSE) && context.ifChains[depth] == 0)
        throwLineError(context.path, lineNumber, "<%s> without a preceding <If> or <ElseIf>.",
                       name.c_str());
    SRewrite record;
    record.type = TYPE_BLOCK;
    record.blockKind = kind;
    record.line = lineNumber;
    std::vector<std::string> words = splitWords(htaccessparse::blockArgument(text).c_str());
    bool unknown = kind <= BLOCK_ELSE && context.ifChains[depth] == 2 && kind != BLOCK_IF;
    if ((kind == BLOCK_IF || kind == BLOCK_ELSE_IF) && !unknown) {
        std::string error = words.size() == 1 ? "" : "one quoted expression is needed";
        if (words.size() == 1)
            record.expression = RewriteExpression::parse(words[0], error);
        if (!record.expression) {
            notice(context, lineNumber, "<" + name + "> cannot be evaluated here (" + error
                                            + "); its block is skipped.");
            unknown = true;
        }
    } else if (kind == BLOCK_LIMIT || kind == BLOCK_LIMIT_EXCEPT) {
        if (words.empty())
            throwLineError(context.path, lineNumber, "<%s> needs at least one method.",
                           name.c_str());
        record.words = words;
    }
    if (unknown) {
        context.blocks.push_back({name, true, true, kind, lineNumber});
        return true;
    }
    appendRecord(context, record);
    context.blocks.push_back({name, false, false, kind, lineNumber});
    return true;
}

// A closing line: it must close the innermost open block. A block decided per request gets its
// end record; the end of an <If> or <ElseIf> lets an <ElseIf> or <Else> follow.
void ModRewrite::closeBlock(ParseContext& context, const ZuString& text, int lineNumber)
{
    std::string name = htaccessparse::blockName(text);
    if (context.blocks.empty())
        throwLineError(context.path, lineNumber, "</%s> without matching <%s> section.",
                       name.c_str(), name.c_str());
    ParseContext::Block block = context.blocks.back();
    if (strcasecmp(block.name.c_str(), name.c_str()) != 0)
        throwLineError(context.path, lineNumber, "Expected </%s> but saw </%s>.",
                       block.name.c_str(), name.c_str());
    context.blocks.pop_back();
    std::size_t depth = context.blocks.size();
    context.ifChains.resize(depth + 2, 0);
    if (block.kind == BLOCK_IF || block.kind == BLOCK_ELSE_IF)
        context.ifChains[depth] = block.unknown ? 2 : 1;
    else
        context.ifChains[depth] = 0;
    bool skippedAround = context.skipping();
    if (block.skipped || skippedAround || block.kind == 0)
        return;
    SRewrite end;
    end.line = lineNumber;
    end.type = block.kind < 0 ? TYPE_FILES_MATCH_END : TYPE_BLOCK_END;
    end.blockKind = block.kind < 0 ? 0 : block.kind;
    appendRecord(context, end);
}

// A line inside a skipped block: nested blocks are followed to find the block's end. A block the
// engine cannot evaluate must not hold access directives. Lines that stop scripts apply wherever
// they stand: the upload folders rely on them.
void ModRewrite::skipBlockLine(ParseContext& context, ZuString& text, int lineNumber)
{
    if (text.startsWith("</")) {
        closeBlock(context, text, lineNumber);
        return;
    }
    bool unknown = context.insideUnknown();
    std::string outer;
    for (const auto& block : context.blocks) {
        if (block.unknown) {
            outer = block.name;
            break;
        }
    }
    if (text.startsWith('<')) {
        std::string name = htaccessparse::blockName(text);
        if (unknown && htaccessparse::isAccessDirective(name.c_str()))
            throwLineError(context.path, lineNumber, "<%s> inside <%s> is not supported.",
                           name.c_str(), outer.c_str());
        context.blocks.push_back({name, true, unknown, 0, lineNumber});
        return;
    }
    SRewrite record;
    record.line = lineNumber;
    record.argCount = tokenize(text, record.args);
    htaccessparse::upperCaseAscii(record.args[0]);
    if (record.args[0].equals("OPTIONS")) {
        parseOptions(context, text, lineNumber);
        return;
    }
    static const char* const STOPPERS[] = {"REMOVEHANDLER", "REMOVETYPE", "SETHANDLER",
                                           "PHP_FLAG", "PHP_ADMIN_FLAG", "PHP_VALUE",
                                           "PHP_ADMIN_VALUE"};
    for (const char* stopper : STOPPERS) {
        if (record.args[0].equals(stopper)) {
            record.type = TYPE_SCRIPT_STOP;
            parseScriptStop(context, record, text);
            return;
        }
    }
    if (!unknown)
        return;
    const char* line = text;
    std::string first(line, std::strcspn(line, " \t"));
    if (htaccessparse::isAccessDirective(first.c_str()))
        throwLineError(context.path, lineNumber, "%s inside <%s> is not supported.",
                       first.c_str(), outer.c_str());
}

// "Options": -Indexes refuses the listing of this folder and those below, -ExecCGI stops scripts
// there; the other words are of no concern to this server. Inside a skipped block only -ExecCGI
// counts.
void ModRewrite::parseOptions(ParseContext& context, const ZuString& text, int lineNumber)
{
    std::vector<std::string> words = splitWords(text);
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (strcasecmp(words[i].c_str(), "-Indexes") == 0 && !context.skipping()) {
            context.entry.listingOff = true;
        } else if (strcasecmp(words[i].c_str(), "-ExecCGI") == 0) {
            SRewrite record;
            record.type = TYPE_SCRIPT_STOP;
            record.line = lineNumber;
            record.args[0] = "OPTIONS";
            record.argCount = 1;
            appendRecord(context, record);
        }
    }
}

// ---- access directives --------------------------------------------------------------------------

// Require [not] all granted|denied, valid-user, user NAME..., ip RANGE..., local, env NAME...,
// method METHOD..., expr EXPRESSION. Any other form (host, group, ...) would not be evaluated:
// the file is refused rather than the folder left open.
void ModRewrite::parseRequire(ParseContext& context, SRewrite& record, const ZuString& text)
{
    const char* path = context.path;
    int line = record.line;
    std::vector<std::string> words = splitWords(text);
    if (words.size() < 2)
        throwLineError(path, line, "require error. %s.", "Invalid expression");
    std::size_t at = 1;
    if (strcasecmp(words[1].c_str(), "not") == 0) {
        record.negate = true;
        at = 2;
    }
    std::string provider = at < words.size() ? lowerCase(words[at]) : "";
    std::size_t values = words.size() - std::min(words.size(), at + 1);
    if (provider == "all" && values == 1) {
        std::string value = lowerCase(words[at + 1]);
        if (value == "granted" || value == "denied")
            record.accessMode = value == "granted" ? REQUIRE_ALL_GRANTED : REQUIRE_ALL_DENIED;
    } else if (provider == "valid-user" && !record.negate) {
        record.accessMode = REQUIRE_VALID_USER;
    } else if (provider == "user" && values >= 1 && !record.negate) {
        // Only the first named user is accepted.
        record.accessMode = REQUIRE_USER;
        record.words.push_back(words[at + 1]);
    } else if (provider == "ip" && values >= 1) {
        auto hosts = std::make_shared<SHostList>();
        for (std::size_t i = at + 1; i < words.size(); ++i) {
            AccessAddress range;
            if (!AccessAddress::parse(words[i], range))
                throwLineError(path, line, "require error. %s is not an address.",
                               words[i].c_str());
            hosts->ranges.push_back(range);
        }
        record.hosts = hosts;
        record.accessMode = REQUIRE_IP;
    } else if (provider == "local" && values == 0) {
        record.accessMode = REQUIRE_LOCAL;
    } else if ((provider == "env" || provider == "method") && values >= 1) {
        record.accessMode = provider == "env" ? REQUIRE_ENV : REQUIRE_METHOD;
        record.words.assign(words.begin() + static_cast<long>(at) + 1, words.end());
    } else if (provider == "expr" && values >= 1) {
        std::string error;
        record.expression = RewriteExpression::parse(joinWords(words, at + 1), error);
        if (!record.expression)
            throwLineError(path, line, "require error. The expression cannot be evaluated (%s).",
                           error.c_str());
        record.accessMode = REQUIRE_EXPR;
    }
    if (record.accessMode == 0)
        throwLineError(path, line, "require error. Require %s is not supported.",
                       joinWords(words, 1).c_str());
    appendRecord(context, record);
}

// Order deny,allow|allow,deny|mutual-failure; Allow from ...; Deny from ...; Satisfy all|any.
// The hosts are "all", addresses and ranges, "localhost" (the loopback addresses) and
// env=[!]NAME; a host name would need name look-ups: the file is refused instead.
void ModRewrite::parseHostDirective(ParseContext& context, SRewrite& record, const ZuString& text)
{
    const char* path = context.path;
    int line = record.line;
    std::vector<std::string> words = splitWords(text);
    const std::string& directive = words[0];
    if (record.type == TYPE_ORDER || record.type == TYPE_SATISFY) {
        std::string value = words.size() == 2 ? lowerCase(words[1]) : "";
        if (record.type == TYPE_ORDER)
            record.accessMode = value == "deny,allow"       ? ORDER_DENY_ALLOW
                                : value == "allow,deny"     ? ORDER_ALLOW_DENY
                                : value == "mutual-failure" ? ORDER_MUTUAL_FAILURE
                                                            : 0;
        else
            record.accessMode = value == "all" ? SATISFY_ALL : value == "any" ? SATISFY_ANY : 0;
        if (record.accessMode == 0)
            throwLineError(path, line, "%s error. %s.", directive.c_str(), "Invalid expression");
        appendRecord(context, record);
        return;
    }
    if (words.size() < 3 || strcasecmp(words[1].c_str(), "from") != 0)
        throwLineError(path, line, "%s error. %s.", directive.c_str(), "Invalid expression");
    auto hosts = std::make_shared<SHostList>();
    for (std::size_t i = 2; i < words.size(); ++i) {
        const std::string& host = words[i];
        AccessAddress range;
        if (strcasecmp(host.c_str(), "all") == 0) {
            hosts->all = true;
        } else if (strncasecmp(host.c_str(), "env=", 4) == 0 && host.size() > 4) {
            bool absent = host[4] == '!';
            (absent ? hosts->absent : hosts->variables).push_back(host.substr(absent ? 5 : 4));
        } else if (strcasecmp(host.c_str(), "localhost") == 0) {
            const auto& loopback = AccessAddress::loopback();
            hosts->ranges.insert(hosts->ranges.end(), loopback.begin(), loopback.end());
        } else if (AccessAddress::parse(host, range)) {
            hosts->ranges.push_back(range);
        } else {
            throwLineError(path, line, "%s error. %s: host names are not supported.",
                           directive.c_str(), host.c_str());
        }
    }
    record.hosts = hosts;
    appendRecord(context, record);
}

// ---- environment and scripts --------------------------------------------------------------------

// SetEnv NAME [value]; UnsetEnv NAME...; SetEnvIf[NoCase] attribute regex assignments...;
// BrowserMatch[NoCase] regex assignments...; SetEnvIfExpr expression assignments.... words holds
// the attribute ("" for SetEnvIfExpr) and then the assignments ([!]NAME[=value]).
void ModRewrite::parseEnvironmentDirective(ParseContext& context, SRewrite& record,
                                           const ZuString& text)
{
    const char* path = context.path;
    int line = record.line;
    std::vector<std::string> words = splitWords(text);
    const std::string& directive = words[0];
    const ZuString& name = record.args[0];
    if (record.type == TYPE_SET_ENV) {
        if (words.size() < 2)
            throwLineError(path, line, "%s error. %s.", directive.c_str(), "Invalid expression");
        record.words.assign(words.begin() + 1, words.end());
        appendRecord(context, record);
        return;
    }
    bool browser = name.startsWith("BROWSERMATCH");
    bool expression = name.equals("SETENVIFEXPR");
    bool caseless = name.equals("SETENVIFNOCASE") || name.equals("BROWSERMATCHNOCASE");
    std::size_t first = browser || expression ? 1 : 2;  // where the pattern or expression is
    if (words.size() < first + 2)
        throwLineError(path, line, "%s error. %s.", directive.c_str(), "Invalid expression");
    record.words.push_back(browser ? "User-Agent" : expression ? "" : words[1]);
    record.words.insert(record.words.end(), words.begin() + static_cast<long>(first) + 1,
                        words.end());
    if (expression) {
        std::string error;
        record.expression = RewriteExpression::parse(words[first], error);
        if (!record.expression) {
            notice(context, line, "SetEnvIfExpr cannot be evaluated here (" + error
                                      + "); the line is skipped.");
            return;
        }
        appendRecord(context, record);
        return;
    }
    ZuString error;
    record.regex = RewriteRegex::compile(words[first].c_str(), caseless, error);
    if (!record.regex)
        throwLineError(path, line, "%s error. %s.", directive.c_str(),
                       static_cast<const char*>(error));
    // An attribute with other characters than a header name has is a pattern of header names.
    const std::string& attribute = record.words[0];
    if (attribute.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                    "0123456789-_") != std::string::npos) {
        record.nameRegex = RewriteRegex::compile(attribute.c_str(), true, error);
        if (!record.nameRegex)
            throwLineError(path, line, "%s error. %s.", directive.c_str(),
                           static_cast<const char*>(error));
    }
    appendRecord(context, record);
}

// RemoveHandler and RemoveType of extensions, SetHandler none or default-handler, php_flag (and
// its kin) engine off: a script stop, appended (true). Any other form of these directives is no
// stop (false; the caller tells that it is skipped).
bool ModRewrite::parseScriptStop(ParseContext& context, SRewrite& record, const ZuString& text)
{
    std::vector<std::string> words = splitWords(text);
    const ZuString& name = record.args[0];
    if (name.equals("REMOVEHANDLER") || name.equals("REMOVETYPE")) {
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string extension = lowerCase(words[i]);
            if (!extension.empty() && extension[0] == '.')
                extension.erase(0, 1);
            if (!extension.empty())
                record.words.push_back(extension);
        }
        if (record.words.empty())
            return false;
    } else if (name.equals("SETHANDLER")) {
        std::string handler = words.size() == 2 ? lowerCase(words[1]) : "";
        if (handler != "none" && handler != "default-handler")
            return false;
    } else {
        std::string setting = words.size() == 3 ? lowerCase(words[1]) : "";
        std::string value = words.size() == 3 ? lowerCase(words[2]) : "";
        if (setting != "engine"
            || (value != "off" && value != "0" && value != "false" && value != "no"))
            return false;
    }
    record.type = TYPE_SCRIPT_STOP;
    appendRecord(context, record);
    return true;
}
