#pragma once
// ModRewrite: the .htaccess engine of one worker thread. It reads and caches the .htaccess files
// of a request's folder levels, and runs their directives as Apache 2.4 does: Basic
// authentication (AuthUserFile, AuthName, AuthType, Require in all its forms, <RequireAll>,
// <RequireAny>, <RequireNone>) and the host rules of older files (Order, Allow, Deny, Satisfy),
// ErrorDocument, the rewrite engine (RewriteEngine, RewriteBase, RewriteCond, RewriteRule),
// Redirect, RedirectMatch, RedirectPermanent and RedirectTemp, Header and RequestHeader, SetEnv,
// SetEnvIf and their kin, and the lines that stop scripts in a folder (RemoveHandler, RemoveType,
// SetHandler none, php_flag engine off, Options -ExecCGI). <Files>, <FilesMatch>, <If>,
// <ElseIf>, <Else>, <Limit> and <LimitExcept> limit the lines inside them to a request;
// <IfModule> (against the modules of a stock Apache 2.4 installation), <IfVersion> (against 2.4)
// and <IfDefine> are decided when the file is read. Directives of modules whose work this server
// does not do (AddType, ExpiresActive, ...) are skipped with a notice; a block or directive the
// engine cannot evaluate is skipped too, unless it holds an access rule: then the file is refused,
// so nothing it protects is opened. A word that is no directive of Apache (a typo such as
// "Requre") refuses the file as Apache does (ApacheDirectives). "Options -Indexes" refuses
// listings.
//
// Use per request, on the worker's thread:
//     engine.startRequest();                         // once, before anything else of the request
//     response.setModRewrite(&engine);               // Header directives when headers go out
//     engine.reset();                                // before every folder walk
//     engine.loadLevels(documentRoot, directory);    // or loadHtaccess for each level
//     if (engine.hasRules()) result = engine.process(request, request.uri);
//     if (engine.stopsScripts(request)) ...          // 403 instead of running the script
// process answers 1 (the answer was produced), 2 (the target changed: map and walk again),
// 3 (the target changed and rewriting ended) or 0. Parse errors and rule errors are thrown as
// ZuException (id -1) naming the file and line; an unreadable .htaccess file and too many of them
// are thrown as HTTPHeaderException (403, 500); the worker answers them with its error handling.
//
// One engine per worker, owned by it, used by its thread only. The Header directive hook of
// HTTPIO is installed when the program starts.

#include "RewriteRegex.h"

#include "ZuHashtable.h"
#include "ZuLinkedList.h"
#include "ZuString.h"

#include "AccessAddress.h"
#include "RewriteExpression.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class HTTPIO;
class HTTPRequest;
class ZuFile;

class ModRewrite {
public:
    // Directive types (the type of a record).
    static constexpr int TYPE_REWRITE_ENGINE = 1;
    static constexpr int TYPE_REWRITE_BASE = 2;
    static constexpr int TYPE_REWRITE_COND = 3;
    static constexpr int TYPE_REWRITE_RULE = 4;
    static constexpr int TYPE_REWRITE_MAP = 5;
    static constexpr int TYPE_REWRITE_OPTIONS = 6;
    static constexpr int TYPE_REDIRECT = 7;
    static constexpr int TYPE_REDIRECT_MATCH = 8;
    static constexpr int TYPE_ERROR_DOCUMENT = 9;
    static constexpr int TYPE_REQUIRE = 10;
    static constexpr int TYPE_AUTH_USER_FILE = 11;
    static constexpr int TYPE_AUTH_NAME = 12;
    static constexpr int TYPE_AUTH_TYPE = 13;
    static constexpr int TYPE_HEADER = 14;
    static constexpr int TYPE_ORDER = 15;
    static constexpr int TYPE_ALLOW = 16;
    static constexpr int TYPE_DENY = 17;
    static constexpr int TYPE_SATISFY = 18;
    static constexpr int TYPE_SET_ENV = 19;         // SetEnv, UnsetEnv
    static constexpr int TYPE_SET_ENV_IF = 20;      // SetEnvIf, BrowserMatch, SetEnvIfExpr, ...
    static constexpr int TYPE_REQUEST_HEADER = 21;
    static constexpr int TYPE_SCRIPT_STOP = 22;     // a line that stops scripts
    static constexpr int TYPE_FILES_MATCH = 50;     // <Files>, <FilesMatch>
    static constexpr int TYPE_FILES_MATCH_END = 51;
    static constexpr int TYPE_BLOCK = 52;           // the other blocks decided per request
    static constexpr int TYPE_BLOCK_END = 53;

    // Kinds of TYPE_BLOCK.
    static constexpr int BLOCK_IF = 1;
    static constexpr int BLOCK_ELSE_IF = 2;
    static constexpr int BLOCK_ELSE = 3;
    static constexpr int BLOCK_LIMIT = 4;
    static constexpr int BLOCK_LIMIT_EXCEPT = 5;
    static constexpr int BLOCK_REQUIRE_ALL = 6;
    static constexpr int BLOCK_REQUIRE_ANY = 7;
    static constexpr int BLOCK_REQUIRE_NONE = 8;

    // The forms of Require (SRewrite::accessMode).
    static constexpr int REQUIRE_ALL_GRANTED = 1;
    static constexpr int REQUIRE_ALL_DENIED = 2;
    static constexpr int REQUIRE_VALID_USER = 3;
    static constexpr int REQUIRE_USER = 4;
    static constexpr int REQUIRE_IP = 5;
    static constexpr int REQUIRE_LOCAL = 6;
    static constexpr int REQUIRE_ENV = 7;
    static constexpr int REQUIRE_METHOD = 8;
    static constexpr int REQUIRE_EXPR = 9;
    // Order and Satisfy values (SRewrite::accessMode).
    static constexpr int ORDER_DENY_ALLOW = 1;
    static constexpr int ORDER_ALLOW_DENY = 2;
    static constexpr int ORDER_MUTUAL_FAILURE = 3;
    static constexpr int SATISFY_ALL = 1;
    static constexpr int SATISFY_ANY = 2;

    // Flag bits of RewriteRule and RewriteCond.
    static constexpr int FLAG_B = 0x1;
    static constexpr int FLAG_BNP = 0x2;
    static constexpr int FLAG_C = 0x4;
    static constexpr int FLAG_CO = 0x8;
    static constexpr int FLAG_DPI = 0x10;
    static constexpr int FLAG_END = 0x20;
    static constexpr int FLAG_E = 0x40;
    static constexpr int FLAG_F = 0x80;
    static constexpr int FLAG_G = 0x100;
    static constexpr int FLAG_H = 0x200;
    static constexpr int FLAG_L = 0x400;
    static constexpr int FLAG_N = 0x800;
    static constexpr int FLAG_NC = 0x1000;
    static constexpr int FLAG_NE = 0x2000;
    static constexpr int FLAG_NS = 0x4000;
    static constexpr int FLAG_P = 0x8000;
    static constexpr int FLAG_PT = 0x10000;
    static constexpr int FLAG_QSA = 0x20000;
    static constexpr int FLAG_QSD = 0x40000;
    static constexpr int FLAG_QSL = 0x80000;
    static constexpr int FLAG_R = 0x100000;
    static constexpr int FLAG_S = 0x200000;
    static constexpr int FLAG_T = 0x400000;
    static constexpr int FLAG_OR = 0x800000;

    // Header directive actions and conditions.
    static constexpr int HEADER_SET = 1;
    static constexpr int HEADER_SETIFEMPTY = 2;
    static constexpr int HEADER_ADD = 3;
    static constexpr int HEADER_APPEND = 4;
    static constexpr int HEADER_MERGE = 5;
    static constexpr int HEADER_ECHO = 10;
    static constexpr int HEADER_UNSET = 20;
    static constexpr int HEADER_ON_SUCCESS = 0;  // no condition, or "onsuccess": 2xx answers
    static constexpr int HEADER_ALWAYS = 1;

    // Outcomes of the access rules (as Apache's authorization has them).
    static constexpr int ACCESS_NEUTRAL = 0;
    static constexpr int ACCESS_GRANTED = 1;
    static constexpr int ACCESS_DENIED = 2;
    static constexpr int ACCESS_NO_USER = 3;  // a login is needed (401)

    // Results of process and applyRewrite.
    static constexpr int RESULT_NONE = 0;
    static constexpr int RESULT_ANSWERED = 1;
    static constexpr int RESULT_CHANGED = 2;
    static constexpr int RESULT_ENDED = 3;

    // At most this many .htaccess files apply to one request; one more is an error.
    static constexpr int MAX_ACTIVE = 10;
    // The Apache version <IfVersion> compares with: major, minor, patch.
    static constexpr int APACHE_VERSION[3] = {2, 4, 62};
    // Restarts of the N flag allowed in one evaluation.
    static constexpr int MAX_RESTARTS = 32000;

    // One row of a flag table: short name, long name (null when none), bit.
    struct FlagRow {
        const char* shortName;
        const char* longName;
        int bit;
    };

    // The hosts of an Allow or Deny line, of Require ip and of Require env.
    struct SHostList {
        bool all = false;                   // "all"
        std::vector<AccessAddress> ranges;  // addresses and ranges ("localhost": loopback)
        std::vector<std::string> variables; // env=NAME: the request has NAME
        std::vector<std::string> absent;    // env=!NAME: the request lacks NAME
    };

    // One directive of a .htaccess file.
    struct SRewrite {
        int type = 0;
        ZuString args[6];             // the tokens; args[0] is the directive name, upper-cased
        int argCount = 0;
        bool negate = false;          // the pattern was preceded by "!"
        ZuString condOperator;        // RewriteCond test operator, or empty for a pattern
        int patternOffset = 0;        // where the pattern starts in its token
        int flags = 0;                // FLAG_ bits
        int headerAction = 0;         // HEADER_ action of a Header directive
        int headerCondition = 0;      // HEADER_ALWAYS or HEADER_ON_SUCCESS
        int headerName = 0;           // token index of the header name
        int redirectStatus = 0;       // Redirect, RedirectMatch: the status to answer with
        int redirectArg = 0;          // Redirect, RedirectMatch: token index of prefix/pattern
        int line = 0;                 // line number in the file, from 1
        int filesMatchState = 0;      // a block of the auth list: 0 not decided, 1 does not
                                      // apply to the request, 2 applies
        bool wildcard = false;        // a <Files> block: args[1] is a wildcard name pattern
        ZuString headerEnv;           // Header env=NAME: applies only while NAME is set for the
        bool headerEnvNegate = false; // request (env=!NAME: only while it is not)
        bool headerFormat = false;    // a Header value holds %{NAME}e or "%%"
        int blockKind = 0;            // TYPE_BLOCK: BLOCK_ kind
        int accessMode = 0;           // Require: REQUIRE_ form; Order: ORDER_; Satisfy: SATISFY_
        std::vector<std::string> words;  // the line's words after the name where a directive
                                         // takes a list (user names, methods, extensions, ...)
        SRewrite* filesMatch = nullptr;  // block copies in other lists: the auth copy, which
                                         // holds the block's state for the request
        std::shared_ptr<const RewriteRegex> regex;  // compiled pattern, or null
        std::shared_ptr<const RewriteRegex> nameRegex;  // SetEnvIf: header names by pattern
        std::shared_ptr<const RewriteExpression> expression;  // <If>, expr=, Require expr
        std::shared_ptr<const SHostList> hosts;  // Allow, Deny, Require ip
    };
    using RuleList = ZuLinkedList<SRewrite>;

    // One parsed .htaccess file; owned by the cache, which owns its lists.
    struct SRewriteChache {
        std::unique_ptr<RuleList> authList;      // each null while the file has no directive
        std::unique_ptr<RuleList> rewriteList;   // of that group
        std::unique_ptr<RuleList> redirectList;
        std::unique_ptr<RuleList> headerList;
        ZuString path;                 // the file path, also the cache key
        ZuString directory;            // folder below the document root ending in "/"; a
                                       // RewriteBase replaces it
        std::int64_t fileTime = 0;     // last-write time at parse time, Unix seconds
        long fileTimeNanos = 0;        // and its nanoseconds
        std::uint64_t fileSize = 0;    // size at parse time
        std::chrono::steady_clock::time_point checkedAt;  // when time and size were compared
        int directoryLength = 1;
        bool listingOff = false;       // "Options -Indexes": no listing here and below
        bool rewrites = false;         // the rewrite list holds a rewrite directive (not only
                                       // the records of <If> blocks)
        std::vector<std::string> notices;  // lines the parser passed over, logged once
        bool noticesLogged = false;
    };

    // The authentication state of the current request.
    struct SAuth {
        ZuString authUserFile;  // the user file in force
        ZuString authName;      // the realm
        ZuString authUser;      // the user accepted for this request ("" when none)
    };

    // Empty cache, no active files, every file checked on every use.
    ModRewrite();
    // clearCache.
    ~ModRewrite();
    ModRewrite(const ModRewrite&) = delete;
    ModRewrite& operator=(const ModRewrite&) = delete;

    // ---- per request (parsing and cache) -----------------------------------------------------

    // Forgets everything of the previous request: the active files, the authentication state
    // (the accepted user included) and the block results. Call at the start of every request,
    // before anything can send the response's headers.
    void startRequest();
    // Forgets which files apply (before a new folder walk of the same request).
    void reset();
    // The current request has at least one active .htaccess file.
    bool hasRules() const { return activeCount > 0; }
    // How long a cached file counts as unchanged after its time and size were compared (as an
    // open-file cache does): within it, making the file active costs no system call. Zero (the
    // default) compares them on every use.
    void setCheckInterval(std::chrono::steady_clock::duration interval) { checkInterval = interval; }
    // Makes the .htaccess file at path (UTF-8) active for the request, parsing it when it is not
    // cached or changed (modification time or size) since it was parsed. folder is the folder of
    // the file below the document root without a final "/" ("" for the root). A missing file is
    // skipped, also one whose path is too long to exist. Throws ZuException "Invalid UTF8
    // characters" (-1) for a path that is not UTF-8, HTTPHeaderException 414 for an existing
    // file whose path is longer than the engine takes (1023 UTF-16 units),
    // ZuException (-1) "<path> (Line <n>): ..." for a parse error (nothing is cached then),
    // HTTPHeaderException 403 when the file exists but cannot be read, and HTTPHeaderException
    // 500 when it would be the eleventh active file.
    void loadHtaccess(const char* path, const char* folder);
    // loadHtaccess for every folder level of directory (the folder of the script path below the
    // document root, without a final "/"; "" for the root): directory itself, then each shorter
    // prefix ending before a "/", and last the document root. Throws as loadHtaccess.
    void loadLevels(const char* documentRoot, const char* directory);
    // Releases every cached file.
    void clearCache();
    // Number of cached files.
    ZuULong getCacheSize() const { return cache.size(); }
    // .htaccess files whose time and size were read from the file system, by all engines (a
    // statistic). Thread-safe.
    static std::uint64_t fileChecks();

    // ---- per request (running) ---------------------------------------------------------------

    // The request's entry: checkAuth, applyRewrite, the Redirect directives (runRedirects), then
    // SetEnv, UnsetEnv and RequestHeader. uri receives the rewritten URI.
    // Returns RESULT_ANSWERED when an answer was sent (a login request, a refusal, a redirect, an
    // error page), else the result of applyRewrite. Throws as described in the header comment,
    // ErrorPageException from an ErrorDocument that names a local path, and ZuSocketException
    // from the answer.
    int process(HTTPRequest& request, ZuString& uri);
    // The rewrite directives of the deepest active file that has any. A pass that rewrote the
    // request internally sets REDIRECT_STATUS ("200") and REDIRECT_URL (the path before it) in
    // the request's environment, as an internal redirect does.
    int applyRewrite(HTTPRequest& request, ZuString& uri);
    // The access rules of all active files for the request's file name and method: the blocks
    // are decided, every ErrorDocument is entered (deeper files first), SetEnvIf and its kin run
    // (the document root's file first), then the host rules (Order, Allow, Deny), the Require
    // lines and blocks and Satisfy decide. 1 when an answer was sent (401 with the Basic
    // challenge, 403), else 0; a login that passed names its user in the request's remoteUser
    // and authType ("Basic"). Throws HTTPHeaderException for malformed credentials, ZuException
    // for a malformed user file and ZuFileNotFoundException for a missing one.
    int checkAuth(HTTPRequest& request);
    // Decides the blocks for the request and enters the ErrorDocument lines of all active files,
    // so an answer the walk makes itself (a refused name, a marker) uses them too.
    void registerErrorDocuments(HTTPRequest& request);
    // Redirect and RedirectMatch of all active files against path (a decoded script URI) and
    // query (the query that goes with it, without "?"): the first that applies answers and 1 is
    // returned; 0 when none applies.
    int applyRedirects(HTTPRequest& request, const char* path, const char* query);
    // The Header directives of the engine's active files applied to the response's header table
    // (the hook HTTPIO calls before it writes its header block). Never throws: a directive that
    // would make a header with CR, LF or an invalid name is left out and logged.
    static void applyHeaders(ModRewrite* engine, HTTPIO* response, HTTPRequest* request);
    // True when an active file says "Options -Indexes": the request's folder must not be
    // listed.
    bool isListingOff() const;
    // True when a line of an active file that applies to the request's file name stops scripts
    // (RemoveHandler or RemoveType of the request's script extension, SetHandler none or
    // default-handler, php_flag engine off, Options -ExecCGI): a script there must not run. Call
    // after checkAuth of the request's final target.
    bool stopsScripts(const HTTPRequest& request);
    // An active file of the current request has Header directives (applyHeaders would act).
    bool hasHeaderRules() const;
    // The user accepted by the current request's Require directives ("" when none).
    const ZuString& getAuthUser() const { return auth.authUser; }
    // The request was redirected internally (a rewrite, or a folder's index file served in its
    // place) from path: from now on its rules read REDIRECT_STATUS ("200") and REDIRECT_URL
    // (path) from %{ENV:...}, as after Apache's internal redirect. They are the rules' own: a
    // script does not get them (PHP's CGI front end would then look for its script elsewhere).
    void noteInternalRedirect(const char* path);
    // value := the request's variable name: REDIRECT_STATUS and REDIRECT_URL after an internal
    // redirect, else the request's environment, else the process environment. False (value
    // empty) when none has it.
    bool lookupEnvironment(const HTTPRequest& request, const char* name, ZuString& value) const;

    // ---- texts -------------------------------------------------------------------------------

    // Splits a trimmed .htaccess line into at most 6 tokens (quotes, backslashes and the rest of
    // the line as the last token, as the file format says). Returns the count.
    static int tokenize(const char* line, ZuString tokens[6]);
    // Splits text into all its words by the same rules (quotes, "\"" and "\ " inside a word).
    static std::vector<std::string> splitWords(const char* text);
    // Flag text "[name,name=value,...]": bits := the bits of the known names. Stops early with
    // true when the flag of wantedBit has a value (stored, trimmed, into value when not null).
    // An empty text gives no flags and true; a text not starting with "[" gives false.
    static bool parseFlags(const FlagRow* table, int rows, const char* text, int& bits,
                           int wantedBit, ZuString* value);
    static bool parseRuleFlags(const char* text, int& bits, int wantedBit, ZuString* value);
    static bool parseCondFlags(const char* text, int& bits, int wantedBit, ZuString* value);
    // The decimal value of the RewriteRule flag with that bit; 0, missing or not a number give
    // defaultValue.
    static int getFlagInt(const char* text, int bit, int defaultValue);
    // out := the value of the RewriteRule flag with that bit; when it is empty, out :=
    // defaultValue and false is returned.
    static bool getFlagString(const char* text, int bit, ZuString& out, const char* defaultValue);
    // "permanent" 301, "temp" 302, "seeother" 303, "gone" 410 (any case); a decimal number from
    // 100 to 599 is itself; an empty text or "0" gives defaultValue; anything else -1.
    static int parseRedirectStatus(const char* text, int defaultValue);
    // Expands template into out: $N (rule captures, when given), %N (condition captures, when
    // given), %{NAME} (server variables, HTTP:header, ENV:variable: the request's environment,
    // then the process environment) and "\" before a byte (that byte). With FLAG_B in flags the
    // captures and environment values are escaped with escapeBackref. With target set the
    // captures are copied with "%", "?", "#", blanks and control bytes percent-encoded, so they
    // stay literal path text in a URI; in the query part (after the first "?") every byte but
    // letters, digits and "-._~/:@" is encoded, so a capture stays one query value;
    // QUERY_STRING is the query as sent. Throws HTTPHeaderException 400 "Wrong URI encoding"
    // when the decoded QUERY_STRING is asked for and the query holds a bad escape.
    void getServerVariable(const char* templateText, ZuString& out, HTTPRequest& request,
                           const RewriteCaptures* ruleCaptures, const char* ruleSubject,
                           const RewriteCaptures* condCaptures, const char* condSubject,
                           int flags, bool target);
    // Appends at most max bytes of text escaped as a URL component: letters, digits and
    // "-./:_~" stay, a blank becomes "+" (with FLAG_BNP "%20"), every other byte "%XX".
    static void escapeBackref(const char* text, ZuString& out, int flags, ZuULong max);
    // Appends text escaped as a URL: letters, digits and "-./:_~" stay, an escape with upper-case
    // hexadecimal digits stays, the first "?" stays and starts the query, where "&" and "=" stay
    // too; every other byte becomes "%XX".
    static void escapeURL(const char* text, ZuString& out);

private:
    struct ParseContext;
    struct RuleRun;
    class ExpressionContext;

    // Follows the block records of one list while it is walked, so the walker knows whether the
    // records it reaches apply to the current request (the blocks' states were decided by
    // decideBlocks). Blocks nest; a record applies when every block around it does.
    class BlockTracker {
    public:
        // True when record opens or closes a block (the caller passes over it).
        bool follow(const SRewrite& record)
        {
            if (record.type == TYPE_FILES_MATCH || record.type == TYPE_BLOCK) {
                const SRewrite& owner = record.filesMatch != nullptr ? *record.filesMatch : record;
                bool decided = record.type == TYPE_FILES_MATCH
                               || owner.blockKind < BLOCK_REQUIRE_ALL;
                bool on = !decided || owner.filesMatchState == 2;
                open.push_back(on);
                closedCount += on ? 0 : 1;
                return true;
            }
            if (record.type == TYPE_FILES_MATCH_END || record.type == TYPE_BLOCK_END) {
                if (!open.empty()) {
                    closedCount -= open.back() ? 0 : 1;
                    open.pop_back();
                }
                return true;
            }
            return false;
        }
        // The records reached now apply.
        bool enabled() const { return closedCount == 0; }

    private:
        std::vector<bool> open;  // the blocks around the current record, outermost first
        int closedCount = 0;     // how many of them do not apply
    };

    // parsing (ModRewriteParser.cpp, ModRewriteBlocks.cpp)
    std::unique_ptr<SRewriteChache> parseFile(const char* path, int fd);
    static void parseLine(ParseContext& context, ZuString& text, int lineNumber);
    static void skipUnknownDirective(ParseContext& context, const ZuString& text, int lineNumber);
    static void parseRewriteDirective(ParseContext& context, SRewrite& record);
    static void parseRedirectDirective(ParseContext& context, SRewrite& record);
    static void parseAuthDirective(ParseContext& context, SRewrite& record);
    static void parseRequire(ParseContext& context, SRewrite& record, const ZuString& text);
    static void parseHostDirective(ParseContext& context, SRewrite& record, const ZuString& text);
    static void parseEnvironmentDirective(ParseContext& context, SRewrite& record,
                                          const ZuString& text);
    static bool parseScriptStop(ParseContext& context, SRewrite& record, const ZuString& text);
    static void parseHeaderDirective(ParseContext& context, SRewrite& record);
    static void parseFilesMatch(ParseContext& context, SRewrite& record);
    static bool parseBlockLine(ParseContext& context, const ZuString& text, int lineNumber);
    static void closeBlock(ParseContext& context, const ZuString& text, int lineNumber);
    static bool openRuntimeBlock(ParseContext& context, const std::string& name,
                                 const ZuString& text, int lineNumber);
    static void skipBlockLine(ParseContext& context, ZuString& text, int lineNumber);
    static void parseOptions(ParseContext& context, const ZuString& text, int lineNumber);
    static bool parseHeaderCondition(ParseContext& context, SRewrite& record, int conditionAt);
    static void notice(ParseContext& context, int lineNumber, const std::string& text);
    static void appendRecord(ParseContext& context, const SRewrite& record);
    void addActive(SRewriteChache* entry);
    void removeCacheEntry(const char* path);

    // rewriting (ModRewriteRules.cpp)
    void resetRewriteState();
    int runRedirects(HTTPRequest& request);
    static void originalPath(const HTTPRequest& request, ZuString& path, ZuString& query);
    void evaluateCondition(HTTPRequest& request, SRewrite& record, int previousType,
                           const RuleList::ZuEntry* node);
    static const SRewrite* ruleOfCondition(const RuleList::ZuEntry* node);
    bool matchConditionRule(HTTPRequest& request, const SRewrite& rule);
    bool compareCondition(const SRewrite& record, const ZuString& test, bool& handled);
    void runRule(HTTPRequest& request, SRewrite& record, ZuString& uri, RuleRun& run);
    bool matchRule(HTTPRequest& request, const SRewrite& record, RewriteCaptures& captures,
                   ZuString& subject);
    void answerRedirectRule(HTTPRequest& request, const SRewrite& record, ZuString& target,
                            const ZuString& ownQuery, bool dash, bool absolute);
    void rewriteInternally(HTTPRequest& request, SRewrite& record, ZuString& target, bool dash,
                           ZuString& uri, RuleRun& run);
    void setEnvironmentFlag(HTTPRequest& request, const SRewrite& record,
                            const RewriteCaptures& captures, const char* subject);
    void endRule();
    void appendVariable(const ZuString& name, ZuString& out, HTTPRequest& request, int flags,
                        bool target);
    // Throws ZuException (-1) "<path> (Line <n>): <directive> error. <text>.".
    [[noreturn]] static void throwRecordError(const SRewriteChache* entry, const SRewrite& record,
                                              const char* directive, const char* text);
    // A pattern gave up at a limit of the regular-expression engine (RewriteMatcher::LIMIT):
    // the directive is taken as not matching. Logs "<path> (Line <n>): <directive>: ..." as an
    // error of the request, at most once a minute per pattern.
    static void noteMatchLimit(HTTPRequest& request, const SRewriteChache* entry,
                               const SRewrite& record, const char* directive, const char* text);

    // blocks and access (ModRewriteAccess.cpp)
    // Calls visit(record) for every record of entry's auth list that applies to the request (as
    // decideBlocks decided its blocks) until visit returns true; true when it did.
    template <typename Visit>
    static bool forApplying(const SRewriteChache& entry, Visit&& visit);
    void decideBlocks(HTTPRequest& request);
    bool decideBlock(HTTPRequest& request, const SRewriteChache& entry, SRewrite& record,
                     bool chainTaken);
    void enterErrorDocuments(HTTPRequest& request);
    void runSetEnvIf(HTTPRequest& request);
    bool matchSetEnvIf(HTTPRequest& request, const SRewriteChache& entry, const SRewrite& record,
                       std::string& subject, RewriteCaptures& captures);
    static void assignVariables(HTTPRequest& request, const SRewrite& record,
                                const std::string& subject, const RewriteCaptures& captures);
    int decideAccess(HTTPRequest& request);
    int hostAccess(HTTPRequest& request, bool& explicitAllow, int& satisfy);
    int requireAccess(HTTPRequest& request);
    int evaluateRequire(HTTPRequest& request, const SRewriteChache& entry, const SRewrite& record);
    bool matchHosts(const HTTPRequest& request, const SHostList& hosts) const;
    bool evaluateExpression(HTTPRequest& request, HTTPIO* response, const SRewriteChache& entry,
                            const SRewrite& record, const char* directive);
    void runFixups(HTTPRequest& request);
    void applyRequestHeader(HTTPRequest& request, const SRewrite& record);

    // directives (ModRewriteDirectives.cpp)
    int checkCredentials(HTTPRequest& request, const SRewrite& record);
    bool checkUserFile(ZuFile& file, const ZuString& user, const char* password,
                       const ZuString& allowed);
    int challenge(HTTPRequest& request, const ZuString& realm);
    void logNotices(HTTPRequest& request);
    bool matchFilesMatch(HTTPRequest& request, const SRewriteChache& entry, SRewrite& record);
    bool redirectLocation(HTTPRequest& request, const SRewriteChache& entry,
                          const SRewrite& record, const char* path, const char* query,
                          ZuString& location);
    void applyHeaderList(const SRewriteChache& entry, HTTPIO& response, HTTPRequest* request);
    void echoHeaders(const SRewriteChache& entry, const SRewrite& record, HTTPIO& response,
                     HTTPRequest& request);
    std::string formatHeaderValue(const char* value, const HTTPRequest* request) const;
    static void keepLocal(ZuString& location);

    ZuHashtable<ZuString, SRewriteChache*, const char*, SRewriteChache*> cache;
    SRewriteChache* active[MAX_ACTIVE];
    bool engineOn;
    bool condOpen;
    bool condResult;
    bool chainSkip;
    bool baseIsRoot;
    int skipCount;           // rules still to pass over because of an S flag
    bool condFailed;         // a condition without OR failed: the next rule is passed over
    bool orGroupTrue;        // a member of the current run of [OR] conditions was true
    ZuString rewriteBase;
    RewriteCaptures condCaptures;
    ZuString condSubject;
    int activeCount;
    SRewriteChache* rewriteFile;
    SAuth auth;
    ZuString challengeRealm;  // the realm of the login that a request still needs
    bool redirected = false;  // the request was redirected internally
    ZuString redirectURL;     // from this path
    std::chrono::steady_clock::duration checkInterval{};
    RewriteMatcher matcher;  // this worker's match context and data
    // Buffers of one step each, used again by every request of the thread (none of these steps
    // runs inside another of them).
    ZuString conditionTest;   // evaluateCondition: the condition's expanded test string
    // matchConditionRule: the rule whose pattern a condition's $N refer to, whether it matched,
    // its captures and the path they point into (valid until the rule is over, endRule).
    const SRewrite* conditionRule = nullptr;
    bool conditionRuleMatched = false;
    RewriteCaptures conditionRuleCaptures;
    ZuString conditionRuleSubject;
    ZuString ruleTarget;      // runRule: the expanded substitution
    ZuString ruleQuery;       // runRule: the query joined to it
    ZuString rulePath;        // matchRule: the path a rule is matched against
    ZuString ruleSubject;     // applyRewrite: the part of it the last matching rule saw
    ZuString passStart;       // applyRewrite: the path before the pass
    ZuString rewrittenURI;    // rewriteInternally: the URI the rule's target makes
    ZuString redirectPath;    // runRedirects: the path Redirect directives see
    ZuString redirectQuery;   // runRedirects: the query of the original path
};
