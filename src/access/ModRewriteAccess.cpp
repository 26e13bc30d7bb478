// The .htaccess engine's access side: deciding the blocks of a request (<Files>, <FilesMatch>,
// <If> chains, <Limit>), ErrorDocument, SetEnvIf, the host rules (Order, Allow, Deny, Satisfy),
// the Require lines and blocks, SetEnv and RequestHeader, and the lines that stop scripts.

#include "ModRewrite.h"
#include "RewriteEnvironment.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/UniversalSocket.h"
#include "runtime/CorvaneControl.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr int NEUTRAL = ModRewrite::ACCESS_NEUTRAL;
constexpr int GRANTED = ModRewrite::ACCESS_GRANTED;
constexpr int DENIED = ModRewrite::ACCESS_DENIED;
constexpr int NO_USER = ModRewrite::ACCESS_NO_USER;

// A <RequireAll>, <RequireAny> or <RequireNone> block (or the file itself) being evaluated. Once
// decided, the rest of its rules are not evaluated (a login is not asked for when an address
// already granted access).
struct RequireFrame {
    int kind;              // a BLOCK_REQUIRE_ kind, or 0 for the file's own lines
    bool skipped;          // not evaluated at all (its parent is decided or it does not apply)
    bool decided = false;
    int result = NEUTRAL;  // when decided
    bool granted = false;
    bool denied = false;
    bool noUser = false;

    // Takes the outcome of one rule or inner block. The file's own lines must all grant: the
    // first that does not decides (deeper folders cannot open what a rule refuses).
    void take(int outcome)
    {
        granted = granted || outcome == GRANTED;
        denied = denied || outcome == DENIED;
        noUser = noUser || outcome == NO_USER;
        switch (kind) {
        case ModRewrite::BLOCK_REQUIRE_ALL:
            decided = outcome == DENIED;
            result = DENIED;
            break;
        case ModRewrite::BLOCK_REQUIRE_ANY:
            decided = outcome == GRANTED;
            result = GRANTED;
            break;
        case ModRewrite::BLOCK_REQUIRE_NONE:
            decided = outcome == GRANTED;
            result = DENIED;
            break;
        default:
            decided = outcome == DENIED || outcome == NO_USER;
            result = outcome;
            break;
        }
    }

    int outcome() const
    {
        if (decided)
            return result;
        switch (kind) {
        case ModRewrite::BLOCK_REQUIRE_ALL:
            return noUser ? NO_USER : granted ? GRANTED : NEUTRAL;
        case ModRewrite::BLOCK_REQUIRE_ANY:
            return noUser ? NO_USER : denied ? DENIED : NEUTRAL;
        case ModRewrite::BLOCK_REQUIRE_NONE:
            return NEUTRAL;
        default:
            return granted ? GRANTED : NEUTRAL;
        }
    }
};

bool isRequireBlock(const ModRewrite::SRewrite& record)
{
    return (record.type == ModRewrite::TYPE_BLOCK || record.type == ModRewrite::TYPE_BLOCK_END)
           && record.blockKind >= ModRewrite::BLOCK_REQUIRE_ALL;
}

// <Limit GET> covers HEAD too, as GET does everywhere in Apache's method checks.
bool methodListed(const std::vector<std::string>& methods, const char* method)
{
    for (const std::string& listed : methods) {
        if (listed == method || (listed == "GET" && std::strcmp(method, "HEAD") == 0))
            return true;
    }
    return false;
}

std::string upperCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

void logLine(HTTPRequest& request, const std::string& text, int level)
{
    if (request.control == nullptr)
        return;
    UniversalSocket* socket = request.httpIO != nullptr ? request.httpIO->getSocket() : nullptr;
    request.control->log(text.c_str(), level,
                         socket != nullptr ? &socket->getConnectionInfo() : nullptr);
}

}  // namespace

// ---- expressions --------------------------------------------------------------------------------

// What an expression of a file reads: the request's variables, headers and environment, and the
// response's headers and status while headers are applied.
class ModRewrite::ExpressionContext : public RewriteExpression::Context {
public:
    ExpressionContext(ModRewrite& engine, HTTPRequest& request, HTTPIO* response)
        : engine(engine), request(request), response(response)
    {
    }

    std::string variable(const std::string& name) override
    {
        if (name == "CONTENT_TYPE")
            return response != nullptr ? responseHeader("CONTENT-TYPE")
                                       : std::string(static_cast<const char*>(request.mimeType));
        if (name == "REQUEST_STATUS")
            return response != nullptr ? std::to_string(response->getStatus()) : "200";
        ZuString value;
        engine.appendVariable(name == "DOCUMENT_URI" ? ZuString("REQUEST_URI")
                                                     : ZuString(name.c_str()),
                              value, request, 0, true);
        return static_cast<const char*>(value);
    }

    std::string lookup(RewriteExpression::Source source, const std::string& name) override
    {
        ZuString value;
        switch (source) {
        case RewriteExpression::Source::REQUEST_HEADER:
            return request.getHeader(upperCase(name).c_str(), "");
        case RewriteExpression::Source::RESPONSE_HEADER:
            return response != nullptr ? responseHeader(upperCase(name)) : "";
        case RewriteExpression::Source::ENVIRONMENT:
            engine.lookupEnvironment(request, name.c_str(), value);
            return static_cast<const char*>(value);
        default: {
            const char* os = std::getenv(name.c_str());
            return os != nullptr ? os : "";
        }
        }
    }

    RewriteMatcher& matcher() override { return engine.matcher; }

private:
    // The value of the response's first header line of the upper-cased name.
    std::string responseHeader(const std::string& upperName) const
    {
        const HTTPIO::HeaderTable& headers = response->getHeaders();
        if (!headers.containsKey(upperName.c_str()))
            return "";
        std::string line = static_cast<const char*>(headers.get(upperName.c_str()));
        line = line.substr(0, line.find('\n'));
        std::size_t colon = line.find(':');
        std::size_t start = colon == std::string::npos ? line.size()
                                                       : line.find_first_not_of(" \t", colon + 1);
        return start == std::string::npos ? "" : line.substr(start);
    }

    ModRewrite& engine;
    HTTPRequest& request;
    HTTPIO* response;
};

bool ModRewrite::evaluateExpression(HTTPRequest& request, HTTPIO* response,
                                    const SRewriteChache& entry, const SRewrite& record,
                                    const char* directive)
{
    if (!record.expression)
        return false;
    ExpressionContext context(*this, request, response);
    std::string error;
    bool result = record.expression->evaluate(context, error);
    if (!error.empty())
        logLine(request, static_cast<const char*>(entry.path) + std::string(" (Line ")
                             + std::to_string(record.line) + "): " + directive + " error. " + error
                             + ".",
                -1);
    return result;
}

// ---- blocks -------------------------------------------------------------------------------------

template <typename Visit>
bool ModRewrite::forApplying(const SRewriteChache& entry, Visit&& visit)
{
    if (!entry.authList)
        return false;
    BlockTracker blocks;
    for (auto* node = entry.authList->firstEntry(); node != nullptr; node = node->next) {
        const SRewrite& record = node->value;
        if (blocks.follow(record) || !blocks.enabled())
            continue;
        if (visit(record))
            return true;
    }
    return false;
}

void ModRewrite::decideBlocks(HTTPRequest& request)
{
    for (int i = 0; i < activeCount; ++i) {
        SRewriteChache& entry = *active[i];
        if (!entry.authList)
            continue;
        // Per depth: a branch of the <If> chain there was taken.
        std::vector<bool> taken(1, false);
        std::size_t depth = 0;
        for (auto* node = entry.authList->firstEntry(); node != nullptr; node = node->next) {
            SRewrite& record = node->value;
            if (record.type == TYPE_FILES_MATCH_END || record.type == TYPE_BLOCK_END) {
                depth -= depth > 0 ? 1 : 0;
                continue;
            }
            if (record.type != TYPE_FILES_MATCH && record.type != TYPE_BLOCK)
                continue;
            bool on = decideBlock(request, entry, record, taken[depth]);
            if (record.blockKind == BLOCK_IF)
                taken[depth] = on;
            else if (record.blockKind == BLOCK_ELSE_IF || record.blockKind == BLOCK_ELSE)
                taken[depth] = taken[depth] || on;
            record.filesMatchState = on ? 2 : 1;
            ++depth;
            taken.resize(depth + 1, false);
            taken[depth] = false;
        }
    }
}

// Whether the block record applies to the request. An <ElseIf> or <Else> applies only when no
// branch before it in its chain was taken (chainTaken).
bool ModRewrite::decideBlock(HTTPRequest& request, const SRewriteChache& entry, SRewrite& record,
                             bool chainTaken)
{
    if (record.type == TYPE_FILES_MATCH)
        return matchFilesMatch(request, entry, record);
    switch (record.blockKind) {
    case BLOCK_IF:
        return evaluateExpression(request, nullptr, entry, record, "If");
    case BLOCK_ELSE_IF:
        return !chainTaken && evaluateExpression(request, nullptr, entry, record, "ElseIf");
    case BLOCK_ELSE:
        return !chainTaken;
    case BLOCK_LIMIT:
        return methodListed(record.words, request.method);
    case BLOCK_LIMIT_EXCEPT:
        return !methodListed(record.words, request.method);
    default:
        return true;  // <RequireAll>, <RequireAny>, <RequireNone> combine, they do not select
    }
}

// ---- error documents and environment ------------------------------------------------------------

void ModRewrite::registerErrorDocuments(HTTPRequest& request)
{
    decideBlocks(request);
    enterErrorDocuments(request);
}

// Every ErrorDocument of the active files, deeper files first (the first entry of a code stays),
// before any rule can refuse the request: a parent's page answers a deeper folder's refusal.
void ModRewrite::enterErrorDocuments(HTTPRequest& request)
{
    if (request.httpIO == nullptr)
        return;
    for (int i = 0; i < activeCount; ++i) {
        forApplying(*active[i], [&](const SRewrite& record) {
            if (record.type == TYPE_ERROR_DOCUMENT)
                request.httpIO->addErrorDocument(std::atoi(record.args[1]), record.args[2]);
            return false;
        });
    }
}

// SetEnvIf and its kin of the active files, the document root's file first (as a parent's lines
// come before a child's): a matching line sets, or with "!" removes, its variables.
void ModRewrite::runSetEnvIf(HTTPRequest& request)
{
    for (int i = activeCount - 1; i >= 0; --i) {
        const SRewriteChache& entry = *active[i];
        forApplying(entry, [&](const SRewrite& record) {
            std::string subject;
            RewriteCaptures captures;
            if (record.type == TYPE_SET_ENV_IF
                && matchSetEnvIf(request, entry, record, subject, captures))
                assignVariables(request, record, subject, captures);
            return false;
        });
    }
}

// Whether a SetEnvIf line matches: its expression, or its pattern against the attribute (a
// special name, a request header, a header whose name the attribute's pattern matches, or a
// variable set before). subject and captures receive what the pattern matched.
bool ModRewrite::matchSetEnvIf(HTTPRequest& request, const SRewriteChache& entry,
                               const SRewrite& record, std::string& subject,
                               RewriteCaptures& captures)
{
    if (record.expression)
        return evaluateExpression(request, nullptr, entry, record, "SetEnvIfExpr");
    // A pattern that reaches a limit of the regular-expression engine does not match.
    auto test = [&](const std::string& value) {
        ZuString error;
        RewriteMatcher::Result r =
            matcher.match(*record.regex, value.data(), value.size(), &captures, error);
        if (r == RewriteMatcher::LIMIT)
            noteMatchLimit(request, &entry, record, "SetEnvIf", error);
        if (r == RewriteMatcher::MATCH)
            subject = value;
        return r == RewriteMatcher::MATCH;
    };
    if (record.nameRegex) {
        bool matched = false;
        HTTPHeaderTable& headers = request.headers;
        for (headers.reset(); headers.hasMoreElements() && !matched;) {
            const char* name = headers.getCurrentKey();
            std::string value = static_cast<const char*>(headers.getCurrentValue());
            ZuString error;
            if (matcher.match(*record.nameRegex, name, std::strlen(name), nullptr, error)
                == RewriteMatcher::MATCH)
                matched = test(value);
        }
        headers.reset();
        return matched;
    }
    const std::string& attribute = record.words[0];
    std::string special = upperCase(attribute);
    std::string value;
    if (special == "REMOTE_ADDR" || special == "REMOTE_HOST")
        value = static_cast<const char*>(request.remoteAddr);
    else if (special == "SERVER_ADDR")
        value = static_cast<const char*>(request.serverAddr);
    else if (special == "REQUEST_METHOD")
        value = static_cast<const char*>(request.method);
    else if (special == "REQUEST_PROTOCOL")
        value = static_cast<const char*>(request.protocol);
    else if (special == "REQUEST_URI")
        value = std::string(static_cast<const char*>(request.scriptURI))
                + static_cast<const char*>(request.pathInfo);
    else if (request.headers.containsKey(special.c_str()))
        value = static_cast<const char*>(request.headers.get(special.c_str()));
    else if (request.environment.containsKey(attribute.c_str()))
        value = static_cast<const char*>(request.environment.get(attribute.c_str()));
    // A missing field counts as empty, so "^$" tests for its absence.
    return test(value);
}

// The assignments of a matching SetEnvIf line: "name" sets 1, "name=value" the value with $N of
// the match, "!name" removes the variable.
void ModRewrite::assignVariables(HTTPRequest& request, const SRewrite& record,
                                 const std::string& subject, const RewriteCaptures& captures)
{
    for (std::size_t a = 1; a < record.words.size(); ++a) {
        const std::string& assignment = record.words[a];
        if (!assignment.empty() && assignment[0] == '!') {
            RewriteEnvironment::unset(request.environment, assignment.c_str() + 1);
            continue;
        }
        std::size_t equals = assignment.find('=');
        std::string name = assignment.substr(0, equals);
        std::string value = equals == std::string::npos ? "1" : "";
        std::size_t end = assignment.size();
        for (std::size_t p = equals == std::string::npos ? end : equals + 1; p < end; ++p) {
            char next = p + 1 < end ? assignment[p + 1] : '\0';
            if (assignment[p] == '$' && next >= '0' && next <= '9') {
                int n = next - '0';
                if (captures.isSet(n))
                    value += subject.substr(captures.start(n), captures.end(n) - captures.start(n));
                ++p;
            } else {
                value += assignment[p];
            }
        }
        RewriteEnvironment::set(request.environment, name.c_str(), value.c_str());
    }
}

// SetEnv, UnsetEnv and RequestHeader of the active files, the document root's file first: they
// change what the script and the Header directives see, after the rewrite rules ran.
void ModRewrite::runFixups(HTTPRequest& request)
{
    for (int i = activeCount - 1; i >= 0; --i) {
        const SRewriteChache& entry = *active[i];
        forApplying(entry, [&](const SRewrite& record) {
            if (record.type == TYPE_REQUEST_HEADER) {
                if (!record.expression
                    || evaluateExpression(request, nullptr, entry, record, "RequestHeader"))
                    applyRequestHeader(request, record);
            } else if (record.type == TYPE_SET_ENV && record.args[0].equals("SETENV")) {
                const char* value = record.words.size() > 1 ? record.words[1].c_str() : "";
                RewriteEnvironment::set(request.environment, record.words[0].c_str(), value);
            } else if (record.type == TYPE_SET_ENV) {
                for (const std::string& name : record.words)
                    RewriteEnvironment::unset(request.environment, name.c_str());
            }
            return false;
        });
    }
}

// ---- access -------------------------------------------------------------------------------------

int ModRewrite::decideAccess(HTTPRequest& request)
{
    bool explicitAllow = false;
    int satisfy = SATISFY_ALL;
    int host = hostAccess(request, explicitAllow, satisfy);
    // Satisfy Any lets a client in whose address an Allow line names, without a login. (Apache
    // also lets everyone in when no Allow or Deny line exists at all; a login is asked for then.)
    if (satisfy == SATISFY_ANY && host == GRANTED && explicitAllow)
        return 0;
    if (satisfy != SATISFY_ANY && host == DENIED) {
        request.httpIO->sendError(HTTP_STATUS_FORBIDDEN, request.scriptURI, false);
        return 1;
    }
    int rules = requireAccess(request);
    if (rules == NO_USER)
        return challenge(request, challengeRealm);
    if (rules == DENIED || (satisfy == SATISFY_ANY && host == DENIED && rules != GRANTED)) {
        request.httpIO->sendError(HTTP_STATUS_FORBIDDEN, request.scriptURI, false);
        return 1;
    }
    return 0;
}

// Order, Allow and Deny of every active file that has them: each such file must let the client
// in (a deeper file cannot open what a parent refuses). satisfy: the last Satisfy line of the
// deepest file that has one.
int ModRewrite::hostAccess(HTTPRequest& request, bool& explicitAllow, int& satisfy)
{
    int result = NEUTRAL;
    bool satisfyFound = false;
    for (int i = 0; i < activeCount; ++i) {
        bool present = false;
        int order = ORDER_DENY_ALLOW;
        bool allowMatch = false;
        bool denyMatch = false;
        int fileSatisfy = 0;
        forApplying(*active[i], [&](const SRewrite& record) {
            if (record.type == TYPE_ORDER) {
                order = record.accessMode;
                present = true;
            } else if (record.type == TYPE_ALLOW || record.type == TYPE_DENY) {
                present = true;
                bool match = matchHosts(request, *record.hosts);
                (record.type == TYPE_ALLOW ? allowMatch : denyMatch) |= match;
            } else if (record.type == TYPE_SATISFY) {
                fileSatisfy = record.accessMode;
            }
            return false;
        });
        if (fileSatisfy != 0 && !satisfyFound) {
            satisfy = fileSatisfy;
            satisfyFound = true;
        }
        if (!present)
            continue;
        // Deny,Allow: in unless a Deny names the client and no Allow does; Allow,Deny and
        // Mutual-failure: in only when an Allow names it and no Deny does.
        bool allowed = order == ORDER_DENY_ALLOW ? allowMatch || !denyMatch
                                                 : allowMatch && !denyMatch;
        explicitAllow = explicitAllow || allowMatch;
        if (!allowed)
            result = DENIED;
        else if (result != DENIED)
            result = GRANTED;
    }
    return result;
}

// The Require lines and blocks of every active file, deepest first, each with the AuthUserFile
// and AuthName seen before it in this walk. The first file whose lines do not all grant decides.
int ModRewrite::requireAccess(HTTPRequest& request)
{
    int overall = NEUTRAL;
    for (int i = 0; i < activeCount; ++i) {
        SRewriteChache& entry = *active[i];
        if (!entry.authList)
            continue;
        BlockTracker blocks;
        std::vector<RequireFrame> frames{{0, false}};
        for (auto* node = entry.authList->firstEntry(); node != nullptr; node = node->next) {
            const SRewrite& record = node->value;
            if (isRequireBlock(record) && record.type == TYPE_BLOCK) {
                const RequireFrame& parent = frames.back();
                bool skipped = parent.skipped || parent.decided || !blocks.enabled();
                blocks.follow(record);
                frames.push_back({record.blockKind, skipped});
                continue;
            }
            if (isRequireBlock(record)) {
                blocks.follow(record);
                RequireFrame done = frames.back();
                if (frames.size() > 1)
                    frames.pop_back();
                if (!done.skipped && !frames.back().decided)
                    frames.back().take(done.outcome());
                continue;
            }
            if (blocks.follow(record) || !blocks.enabled())
                continue;
            if (record.type == TYPE_AUTH_USER_FILE) {
                auth.authUserFile = record.args[1];
            } else if (record.type == TYPE_AUTH_NAME) {
                auth.authName = record.args[1];
            } else if (record.type == TYPE_REQUIRE) {
                RequireFrame& frame = frames.back();
                if (!frame.skipped && !frame.decided)
                    frame.take(evaluateRequire(request, entry, record));
            }
            if (frames.front().decided)
                return frames.front().result;
        }
        int outcome = frames.front().outcome();
        if (outcome == DENIED || outcome == NO_USER)
            return outcome;
        if (outcome == GRANTED)
            overall = GRANTED;
    }
    return overall;
}

int ModRewrite::evaluateRequire(HTTPRequest& request, const SRewriteChache& entry,
                                const SRewrite& record)
{
    int outcome = DENIED;
    switch (record.accessMode) {
    case REQUIRE_ALL_GRANTED:
        outcome = GRANTED;
        break;
    case REQUIRE_VALID_USER:
    case REQUIRE_USER:
        outcome = checkCredentials(request, record);
        if (outcome == NO_USER)
            challengeRealm = auth.authName;
        break;
    case REQUIRE_IP:
        outcome = matchHosts(request, *record.hosts) ? GRANTED : DENIED;
        break;
    case REQUIRE_LOCAL:
        outcome = AccessAddress::isLoopback(request.remoteAddr)
                          || AccessAddress::sameAddress(request.remoteAddr, request.serverAddr)
                      ? GRANTED
                      : DENIED;
        break;
    case REQUIRE_ENV:
        for (const std::string& name : record.words) {
            if (RewriteEnvironment::isSet(request.environment, name.c_str()))
                outcome = GRANTED;
        }
        break;
    case REQUIRE_METHOD:
        outcome = methodListed(record.words, request.method) ? GRANTED : DENIED;
        break;
    case REQUIRE_EXPR:
        outcome = evaluateExpression(request, nullptr, entry, record, "Require") ? GRANTED : DENIED;
        break;
    default:
        break;  // Require all denied
    }
    // "Require not": a rule that grants refuses; one that refuses decides nothing.
    if (record.negate)
        outcome = outcome == GRANTED ? DENIED : outcome == DENIED ? NEUTRAL : outcome;
    return outcome;
}

bool ModRewrite::matchHosts(const HTTPRequest& request, const SHostList& hosts) const
{
    if (hosts.all)
        return true;
    for (const AccessAddress& range : hosts.ranges) {
        if (range.contains(request.remoteAddr))
            return true;
    }
    for (const std::string& name : hosts.variables) {
        if (RewriteEnvironment::isSet(request.environment, name.c_str()))
            return true;
    }
    for (const std::string& name : hosts.absent) {
        if (!RewriteEnvironment::isSet(request.environment, name.c_str()))
            return true;
    }
    return false;
}

// ---- scripts ------------------------------------------------------------------------------------

bool ModRewrite::stopsScripts(const HTTPRequest& request)
{
    std::string extension = static_cast<const char*>(request.scriptExtension);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    if (!extension.empty() && extension[0] == '.')
        extension.erase(0, 1);
    for (int i = 0; i < activeCount; ++i) {
        bool stopped = forApplying(*active[i], [&](const SRewrite& record) {
            if (record.type != TYPE_SCRIPT_STOP)
                return false;
            if (record.words.empty())
                return true;
            for (const std::string& listed : record.words) {
                if (listed == extension)
                    return true;
            }
            return false;
        });
        if (stopped)
            return true;
    }
    return false;
}
