// The .htaccess engine's rewrite side: the per-request entry, RewriteEngine, RewriteBase,
// RewriteCond and RewriteRule with their flags.

#include "ModRewrite.h"
#include "RewriteEnvironment.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/HTTPRequestParser.h"
#include "http/OpenFileCache.h"
#include "http/URIHelpers.h"

#include "OsText.h"
#include "ZuException.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

std::string formatNumber(long long value)
{
    return std::to_string(value);
}

// RewriteCond -f (a file, anything but a folder), -d (a folder) and -s (a file that is not
// empty), asked of the thread's open-file cache like the rest of the request's walk: a front
// controller's "!-f" and "!-d" then cost no system call within the cache's check interval.
bool testFile(const ZuString& op, const char* path)
{
    OpenFileCache::Info info = OpenFileCache::forThread().status(path);
    if (op.equals("-d"))
        return info.isDirectory();
    if (op.equals("-s"))
        return info.isFile() && info.size > 0;
    return info.isFile();
}

// RewriteCond -l, -L, -h: a symbolic link.
bool isLink(const char* path)
{
    struct stat info;
    return os::isUsablePath(path) && ::lstat(path, &info) == 0 && S_ISLNK(info.st_mode);
}

// RewriteCond -x: a file (not a folder) that may be executed.
bool isExecutable(const char* path)
{
    struct stat info;
    return os::isUsablePath(path) && ::stat(path, &info) == 0 && !S_ISDIR(info.st_mode)
           && ::access(path, X_OK) == 0;
}

// The client's own query goes into a redirect's Location as it was received: escaping it again
// would change what the target application reads ("%2f" into "%252f", "+" into "%2B"). Only
// bytes that cannot stand in a header or a URI are encoded.
void appendReceivedQuery(const ZuString& query, ZuString& out)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string text;
    for (ZuULong i = 0; i < query.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(query.charAt(i));
        if (c <= 0x20 || c == 0x7F) {
            text += '%';
            text += HEX[c >> 4];
            text += HEX[c & 0x0F];
        } else {
            text += static_cast<char>(c);
        }
    }
    out.append(text.data(), static_cast<ZuULong>(text.size()));
}

}  // namespace

// The bookkeeping of one evaluation of the rewrite list.
struct ModRewrite::RuleRun {
    int result = RESULT_NONE;
    int number = 0;      // the record's number within the pass, from 1
    int runStart = 1;    // number of the first rule of the current run of rules
    int restarts = 0;
    bool restart = false;
    bool stop = false;
    RewriteCaptures captures;  // of the rule that matched last
    ZuString& subject;         // and the path it was matched against (the engine's buffer)

    explicit RuleRun(ZuString& subjectBuffer) : subject(subjectBuffer) { subject.truncate(0); }
};

// ---- entry ------------------------------------------------------------------------------------

int ModRewrite::process(HTTPRequest& request, ZuString& uri)
{
    if (checkAuth(request) == RESULT_ANSWERED)
        return RESULT_ANSWERED;
    int result = applyRewrite(request, uri);
    if (result == RESULT_ANSWERED)
        return result;
    if (runRedirects(request) == 1)
        return RESULT_ANSWERED;
    runFixups(request);
    return result;
}

// Once a rule rewrote the request, the Redirect directives are matched against the path the
// client asked for: Apache runs them on the request before the internal redirect that carries
// out a rewrite, so "RedirectMatch 403 ^/api/internal/" above a front controller refuses
// /api/internal/users instead of running the front controller. Then, as in that internal
// redirect's own round, against the rewritten path. An error document being served is matched
// as it is.
int ModRewrite::runRedirects(HTTPRequest& request)
{
    if (request.rewritten != 0 && !request.httpIO->isErrorDocumentDisabled()) {
        originalPath(request, redirectPath, redirectQuery);
        if (applyRedirects(request, redirectPath, redirectQuery) == 1)
            return 1;
    }
    redirectPath.assign(request.scriptURI);
    return applyRedirects(request, redirectPath, request.query);
}

// The script URI and query of the request before its first rewrite: the first rewritten bytes
// of the first resolution's path, decoded and cleaned as the resolution did it (so an escape such
// as "%61pi" cannot hide a path from a Redirect), and that resolution's query.
void ModRewrite::originalPath(const HTTPRequest& request, ZuString& path, ZuString& query)
{
    const ZuString& uri = request.originalURI;
    int mark = uri.indexOf("?");
    if (mark < 0) {
        path = uri;
        query.clear();
    } else {
        uri.substring(0, static_cast<ZuULong>(mark), path);
        uri.substring(static_cast<ZuULong>(mark + 1), query);
    }
    decodeURI(path, path);
    normalizePath(path);
    if (path.length() > static_cast<ZuULong>(request.rewritten))
        path.truncate(static_cast<ZuULong>(request.rewritten));
}

void ModRewrite::resetRewriteState()
{
    engineOn = false;
    condOpen = true;
    condResult = true;
    condFailed = false;
    orGroupTrue = false;
    skipCount = 0;
    chainSkip = false;
    baseIsRoot = false;
    condCaptures.clear();
    condSubject.clear();
    conditionRule = nullptr;
    rewriteFile = nullptr;
    for (int i = 0; i < activeCount && rewriteFile == nullptr; ++i) {
        if (active[i]->rewrites)
            rewriteFile = active[i];
    }
    if (rewriteFile != nullptr) {
        rewriteBase = rewriteFile->directory;
        baseIsRoot = rewriteBase.equals("/");
    }
}

int ModRewrite::applyRewrite(HTTPRequest& request, ZuString& uri)
{
    resetRewriteState();
    if (rewriteFile == nullptr)
        return RESULT_NONE;
    // The path before the pass, for REDIRECT_URL.
    passStart.assign(request.scriptURI);
    passStart.append(request.pathInfo);
    RuleRun run(ruleSubject);
    int restartAt = 1;
    for (;;) {
        run.restart = false;
        int previousType = 0;
        int number = 0;
        BlockTracker blocks;
        for (auto* node = rewriteFile->rewriteList->firstEntry(); node != nullptr;
             node = node->next) {
            SRewrite& record = node->value;
            run.number = ++number;
            // <If> blocks: the lines of a branch not taken are not there for this request.
            if (blocks.follow(record) || !blocks.enabled())
                continue;
            if (number >= restartAt) {
                switch (record.type) {
                case TYPE_REWRITE_ENGINE:
                    engineOn = strcasecmp(record.args[1], "on") == 0;
                    break;
                case TYPE_REWRITE_BASE:
                    if (engineOn) {
                        rewriteBase = record.args[1];
                        baseIsRoot = rewriteBase.equals("/");
                        rewriteFile->directory = rewriteBase;
                        rewriteFile->directoryLength = static_cast<int>(rewriteBase.length());
                    }
                    break;
                case TYPE_REWRITE_COND:
                    // Conditions of rules that an S flag passes over are not evaluated.
                    if (engineOn && condOpen && skipCount == 0)
                        evaluateCondition(request, record, previousType, node);
                    break;
                default:
                    if (previousType != TYPE_REWRITE_RULE)
                        run.runStart = number;
                    runRule(request, record, uri, run);
                    break;
                }
            }
            previousType = record.type;
            if (run.stop || run.restart)
                break;
        }
        if (!run.restart) {
            // Rewritten internally: the rewritten request knows it, as after an internal
            // redirect (front controllers test REDIRECT_STATUS to tell the two apart).
            if (run.result == RESULT_CHANGED || run.result == RESULT_ENDED)
                noteInternalRedirect(passStart);
            return run.result;
        }
        restartAt = run.runStart;
    }
}

// ---- conditions -------------------------------------------------------------------------------

// Whether a test string names a capture of its rule ("$1" to "$9"; "\$1" is the text "$1").
static bool namesRuleCapture(const char* text)
{
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\\' && p[1] != '\0')
            ++p;
        else if (*p == '$' && p[1] >= '1' && p[1] <= '9')
            return true;
    }
    return false;
}

// The rule that the condition at node belongs to: the first record after its run of conditions,
// when that is a rule (null otherwise).
const ModRewrite::SRewrite* ModRewrite::ruleOfCondition(const RuleList::ZuEntry* node)
{
    for (node = node->next; node != nullptr; node = node->next) {
        if (node->value.type != TYPE_REWRITE_COND)
            return node->value.type == TYPE_REWRITE_RULE ? &node->value : nullptr;
    }
    return nullptr;
}

// Matches the pattern of the rule whose condition names its captures, once per rule: as in
// Apache, a rule's conditions are tested only after its pattern has matched, so "$1" in a test
// string is the rule's first capture (the page caches' %{DOCUMENT_ROOT}/cache/$1.html, the
// %{REQUEST_URI}::$1 base detection of front controllers in a subfolder).
bool ModRewrite::matchConditionRule(HTTPRequest& request, const SRewrite& rule)
{
    if (conditionRule != &rule) {
        conditionRule = &rule;
        conditionRuleMatched =
            matchRule(request, rule, conditionRuleCaptures, conditionRuleSubject);
    }
    return conditionRuleMatched;
}

void ModRewrite::evaluateCondition(HTTPRequest& request, SRewrite& record, int previousType,
                                   const RuleList::ZuEntry* node)
{
    if (previousType != TYPE_REWRITE_COND)
        request.decodedQuery.clear();
    bool orFlag = (record.flags & FLAG_OR) != 0;
    if (orGroupTrue) {
        // A true member makes its [OR] group true: the later members are not evaluated, and
        // the group ends with the first member without OR.
        orGroupTrue = orFlag;
        return;
    }
    const RewriteCaptures* ruleCaptures = nullptr;
    if (namesRuleCapture(record.args[1])) {
        const SRewrite* rule = ruleOfCondition(node);
        if (rule != nullptr) {
            if (!matchConditionRule(request, *rule)) {
                // The rule's pattern does not match: the rule does not apply, and its
                // conditions are not tested.
                condOpen = false;
                condResult = true;
                condFailed = true;
                return;
            }
            ruleCaptures = &conditionRuleCaptures;
        }
    }
    ZuString& test = conditionTest;
    getServerVariable(record.args[1], test, request, ruleCaptures, conditionRuleSubject,
                      &condCaptures, condSubject, 0, false);
    bool result = false;
    const ZuString& op = record.condOperator;
    if (op.equals("-f") || op.equals("-F") || op.equals("-d") || op.equals("-s")) {
        result = testFile(op, test);
    } else if (op.equals("-l") || op.equals("-L") || op.equals("-h")) {
        result = isLink(test);
    } else if (op.equals("-x")) {
        result = isExecutable(test);
    } else if (op.equals("expr")) {
        result = evaluateExpression(request, nullptr, *rewriteFile, record, "RewriteCond");
    } else if (op.length() == 0) {
        RewriteCaptures captures;
        ZuString error;
        RewriteMatcher::Result r =
            matcher.match(*record.regex, test, test.length(), &captures, error);
        if (r == RewriteMatcher::FAILED)
            throwRecordError(rewriteFile, record, "RewriteCond", error);
        if (r == RewriteMatcher::LIMIT) {
            // Undecided, negated or not: the rule does not apply, whatever its [OR] group says.
            noteMatchLimit(request, rewriteFile, record, "RewriteCond", error);
            condOpen = false;
            condResult = true;
            condFailed = true;
            return;
        }
        result = r == RewriteMatcher::MATCH;
        // %N name the captures of the last condition that matched: a condition that does not
        // match, or a negated one, keeps them (Drupal's "!core" after its install.php test).
        if (result && !record.negate) {
            condCaptures = captures;
            condSubject = test;
        }
    } else {
        bool handled = false;
        result = compareCondition(record, test, handled);
        if (!handled) {
            std::string text = std::string(static_cast<const char*>(op)) + " is not supported";
            throwRecordError(rewriteFile, record, "RewriteCond", text.c_str());
        }
    }
    if (record.negate)
        result = !result;
    if (result) {
        condOpen = true;
        condResult = true;
        orGroupTrue = orFlag;
    } else if (orFlag) {
        condOpen = true;
        condResult = false;
    } else {
        condOpen = false;  // the remaining conditions of this rule are not evaluated
        condResult = true;
        condFailed = true;
    }
}

bool ModRewrite::compareCondition(const SRewrite& record, const ZuString& test, bool& handled)
{
    const char* pattern = static_cast<const char*>(record.args[2]) + record.patternOffset;
    if (std::strcmp(pattern, "\"\"") == 0)
        pattern = "";
    const ZuString& op = record.condOperator;
    handled = true;
    if (op.charAt(0) != '-') {
        int order = (record.flags & FLAG_NC) != 0 ? strcasecmp(test, pattern)
                                                  : std::strcmp(test, pattern);
        if (op.equals("="))
            return order == 0;
        if (op.equals("<"))
            return order < 0;
        if (op.equals("<="))
            return order <= 0;
        if (op.equals(">"))
            return order > 0;
        if (op.equals(">="))
            return order >= 0;
    } else {
        double left = std::strtod(test, nullptr);
        double right = std::strtod(pattern, nullptr);
        if (op.equals("-eq"))
            return left == right;
        if (op.equals("-ge"))
            return left >= right;
        if (op.equals("-gt"))
            return left > right;
        if (op.equals("-le"))
            return left <= right;
        if (op.equals("-lt"))
            return left < right;
        if (op.equals("-ne"))
            return left != right;
    }
    handled = false;
    return false;
}

// ---- rules ------------------------------------------------------------------------------------

void ModRewrite::endRule()
{
    // The conditions in front of a rule belong to that rule alone: the next rule starts afresh.
    condOpen = true;
    condResult = true;
    condFailed = false;
    orGroupTrue = false;
    conditionRule = nullptr;
}

void ModRewrite::runRule(HTTPRequest& request, SRewrite& record, ZuString& uri, RuleRun& run)
{
    bool chained = (record.flags & FLAG_C) != 0;
    bool conditionsHold = condResult && !condFailed;
    if (!engineOn) {
        endRule();
        return;
    }
    if (chainSkip) {
        // A failed chain passes over every remaining rule of the chain, its last one included.
        if (!chained)
            chainSkip = false;
        endRule();
        return;
    }
    if (skipCount > 0) {
        --skipCount;
        endRule();
        return;
    }
    RewriteCaptures& captures = run.captures;
    ZuString& subject = run.subject;
    if (!conditionsHold || !matchRule(request, record, captures, subject)) {
        if (chained)
            chainSkip = true;
        endRule();
        return;
    }
    endRule();

    bool dash = record.args[2].equals("-");
    ZuString& target = ruleTarget;
    target.truncate(0);
    if (!dash)
        getServerVariable(record.args[2], target, request, &captures, subject, &condCaptures,
                          condSubject, record.flags, true);
    bool absolute = !dash && (strncasecmp(target, "http://", 7) == 0
                              || strncasecmp(target, "https://", 8) == 0);
    // The request's query, with the "?" or "&" that joins it to the target.
    ZuString& ownQuery = ruleQuery;
    ownQuery.truncate(0);
    if (!dash && (record.flags & FLAG_QSD) == 0 && request.query.length() > 0) {
        if (target.indexOf("?") < 0)
            ownQuery = "?";
        else if ((record.flags & FLAG_QSA) != 0)
            ownQuery = "&";
        if (ownQuery.length() > 0)
            ownQuery += request.query;
    }
    if ((record.flags & FLAG_R) != 0) {
        answerRedirectRule(request, record, target, ownQuery, dash, absolute);
    } else if ((record.flags & (FLAG_F | FLAG_G)) != 0) {
        int status = (record.flags & FLAG_F) != 0 ? 403 : 410;
        request.httpIO->sendError(httpStatus(status), request.scriptURI, false);
    } else if (absolute) {
        ZuString location;
        if ((record.flags & FLAG_NE) != 0)
            location = target;
        else
            escapeURL(target, location);
        appendReceivedQuery(ownQuery, location);
        request.httpIO->redirect(location, 302);
    } else {
        target += ownQuery;
        rewriteInternally(request, record, target, dash, uri, run);
        return;
    }
    run.result = RESULT_ANSWERED;
    run.stop = true;
}

bool ModRewrite::matchRule(HTTPRequest& request, const SRewrite& record,
                           RewriteCaptures& captures, ZuString& subject)
{
    // The subject holds the path info too: /index.php/blog is matched as index.php/blog.
    ZuString& path = rulePath;
    path.assign(request.scriptURI);
    path.append(request.pathInfo);
    ZuULong prefix = static_cast<ZuULong>(rewriteFile->directoryLength);
    // Rules see the path below the file's folder (or the RewriteBase in force); a path outside
    // it is not theirs.
    if (prefix > path.length() || (prefix != 1 && !path.startsWith(rewriteFile->directory)))
        return false;
    path.substring(prefix, subject);
    ZuString error;
    RewriteMatcher::Result r =
        matcher.match(*record.regex, subject, subject.length(), &captures, error);
    if (r == RewriteMatcher::FAILED)
        throwRecordError(rewriteFile, record, "RewriteRule", error);
    if (r == RewriteMatcher::LIMIT) {
        // Undecided, negated or not: the rule does not apply.
        noteMatchLimit(request, rewriteFile, record, "RewriteRule", error);
        captures.clear();
        return false;
    }
    bool matched = r == RewriteMatcher::MATCH;
    if (record.negate) {
        captures.clear();  // a negated pattern has nothing to capture
        matched = !matched;
    }
    return matched;
}

void ModRewrite::answerRedirectRule(HTTPRequest& request, const SRewrite& record,
                                    ZuString& target, const ZuString& ownQuery, bool dash,
                                    bool absolute)
{
    ZuString value;
    getFlagString(record.args[3], FLAG_R, value, "");
    int status = parseRedirectStatus(value, 302);
    if (status < 0)
        status = 302;
    ZuString location;
    if (dash) {
        location = request.uri;
    } else {
        // A relative target is made a path from the base, also in the document root, so the
        // client does not resolve it against the folder of the requested path.
        if (!absolute && !target.startsWith('/')) {
            ZuString full(rewriteBase);
            full += target;
            target = full;
        }
        if ((record.flags & FLAG_NE) != 0)
            location = target;
        else
            escapeURL(target, location);
        appendReceivedQuery(ownQuery, location);
    }
    keepLocal(location);
    if (status >= 300 && status <= 399)
        request.httpIO->redirect(location, status);
    else
        request.httpIO->redirect(request.scriptURI, status);
}

// Whether a target starts with the path of folder ("/blog/" or "/blog"): the folder itself, or
// something inside it.
static bool startsWithFolder(std::string_view target, const ZuString& folder)
{
    std::string_view path(folder, folder.length());
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    if (path.empty() || path.front() != '/' || target.substr(0, path.size()) != path)
        return false;
    return target.size() == path.size() || target[path.size()] == '/' ||
           target[path.size()] == '?';
}

void ModRewrite::rewriteInternally(HTTPRequest& request, SRewrite& record, ZuString& target,
                                   bool dash, ZuString& uri, RuleRun& run)
{
    const char* flagText = record.args[3];
    int flags = record.flags;
    if ((flags & FLAG_T) != 0) {
        ZuString type;
        getFlagString(flagText, FLAG_T, type, "");
        getServerVariable(type, request.mimeType, request, &run.captures, run.subject,
                          &condCaptures, condSubject, flags, false);
    }
    if ((flags & FLAG_E) != 0)
        setEnvironmentFlag(request, record, run.captures, run.subject);
    if ((flags & FLAG_CO) != 0)
        throwRecordError(rewriteFile, record, "RewriteRule", "cookie/CO flag is not supported");
    if ((flags & FLAG_H) != 0)
        throwRecordError(rewriteFile, record, "RewriteRule", "Handler/H flag is not supported");
    if (!dash) {
        // The base goes in front of every target, also of one starting with "/"; the URI
        // resolution folds the double slash. A target that names a file below the document
        // root by its path (%{DOCUMENT_ROOT}/w/index.php) is that file's URL path, and one that
        // starts with the base's own path (WordPress's /blog/index.php in /blog/, a front
        // controller's %{ENV:BASE}/index.php) is that path already.
        ZuString& full = rewrittenURI;
        full.assign(rewriteBase);
        std::string_view root(request.documentRoot, request.documentRoot.length());
        while (!root.empty() && root.back() == '/')
            root.remove_suffix(1);
        std::string_view text(target, target.length());
        if (!root.empty() && text.size() > root.size() && text.substr(0, root.size()) == root
            && text[root.size()] == '/') {
            target.substring(static_cast<ZuULong>(root.size()), full);
        } else if (!baseIsRoot && startsWithFolder(text, rewriteBase)) {
            full.assign(target);
        } else {
            full += target;
        }
        // A rewritten target is held to the length a client may send: rules that lengthen the
        // URI on every [N] pass would otherwise grow it without bound (doubling it each time
        // with "$1$1") and spend seconds to minutes on one request.
        if (full.length() > HTTPRequestParser::MAX_TARGET_LENGTH)
            throwRecordError(rewriteFile, record, "RewriteRule",
                             "The rewritten URI is longer than 4096 bytes");
        int resolveFlags = HTTPRequest::RESOLVE_VDIRS;
        if ((flags & FLAG_QSL) != 0)
            resolveFlags |= HTTPRequest::RESOLVE_LAST_QUERY;
        request.resolveURI(full, resolveFlags);
        uri = request.uri;
        run.result = RESULT_CHANGED;
    }
    if ((flags & FLAG_PT) != 0) {
        ZuString path(request.scriptURI);
        if (applyRedirects(request, path, request.query) == 1)
            run.result = RESULT_ANSWERED;
        run.stop = true;
        return;
    }
    if ((flags & FLAG_END) != 0) {
        run.result = RESULT_ENDED;
        run.stop = true;
        return;
    }
    if ((flags & (FLAG_L | FLAG_P)) != 0) {
        run.stop = true;
        return;
    }
    if ((flags & FLAG_S) != 0) {
        int n = getFlagInt(flagText, FLAG_S, 0);
        if (n < 0) {
            std::string text = "Negative skip [S=" + formatNumber(n) + "] is not allowed";
            throwRecordError(rewriteFile, record, "RewriteRule", text.c_str());
        }
        skipCount = n;
    }
    if ((flags & FLAG_N) != 0) {
        if (++run.restarts > MAX_RESTARTS)
            throwRecordError(rewriteFile, record, "RewriteRule", "Infinite loop, check [N] flag");
        run.restart = true;
    }
}

void ModRewrite::setEnvironmentFlag(HTTPRequest& request, const SRewrite& record,
                                    const RewriteCaptures& captures, const char* subject)
{
    ZuString text;
    getFlagString(record.args[3], FLAG_E, text, "");
    ZuString expanded;
    getServerVariable(text, expanded, request, &captures, subject, &condCaptures, condSubject,
                      record.flags, false);
    ZuString name;
    ZuString value;
    if (!expanded.split(":", name, value, true)) {
        name = expanded;
        name.trim();
    }
    const char* variable = name;
    if (*variable == '!') {
        ++variable;
        value.clear();
    }
    // A name that is not a plain token (empty, with "=" or blanks) is not set.
    RewriteEnvironment::set(request.environment, variable, value);
}
