// Compiles patterns through PCRE2 and runs them against byte strings, turning its return codes
// into four results and its offsets into plain arrays that callers can keep. A compiled pattern
// holds no match state, so a match pairs it with the caller's matcher, whose limits and result
// block are reused from one match to the next. The width must be defined before pcre2.h is
// included, since it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "RewriteRegex.h"

#include "ZuException.h"

namespace {

void setMessage(int code, ZuString& error)
{
    PCRE2_UCHAR text[256];
    if (pcre2_get_error_message(code, text, sizeof text) < 0)
        error = "unknown regular expression error";
    else
        error = reinterpret_cast<const char*>(text);
}

}  // namespace

void RewriteCaptures::clear()
{
    offsets.fill(UNSET);
    count = 0;
}

// The range test comes first so that a bad n never indexes the array. Both tests matter: when
// (a)|(b) matches "b", count is 3, yet pair 1 is unset.
bool RewriteCaptures::isSet(int n) const
{
    return n >= 0 && n < count && offsets[2 * n] != UNSET && offsets[2 * n + 1] != UNSET;
}

std::shared_ptr<const RewriteRegex> RewriteRegex::compile(const char* pattern, bool caseless,
                                                         ZuString& error)
{
    // PCRE2_NEVER_UTF: a "(*UTF)" at the start of a pattern cannot make subjects that are not
    // UTF-8 fail; every pattern works on bytes.
    uint32_t options = PCRE2_NEVER_UTF | (caseless ? PCRE2_CASELESS : 0);
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                     options, &errorCode, &errorOffset, nullptr);
    if (code == nullptr) {
        if (errorCode == PCRE2_ERROR_NOMEMORY)
            throw ZuMemoryException("Out of memory compiling a regular expression.", -2);
        setMessage(errorCode, error);
        return nullptr;
    }
    // The constructor is private, so std::make_shared cannot be used here.
    return std::shared_ptr<const RewriteRegex>(new RewriteRegex(code));
}

RewriteRegex::~RewriteRegex()
{
    pcre2_code_free(compiled);
}

bool RewriteRegex::takeLimitNotice(std::chrono::steady_clock::time_point now) const
{
    std::int64_t at =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    std::int64_t interval =
        std::chrono::duration_cast<std::chrono::nanoseconds>(LIMIT_NOTICE_INTERVAL).count();
    // INT64_MIN is tested before the subtraction, which could overflow with it. With a last notice
    // at 100 s, a call at 130 s returns false and one at 160 s may log. A failed exchange reloads
    // last, so a thread that lost the race sees a fresh time and leaves the loop.
    std::int64_t last = lastLimitNotice.load();
    // Of several workers hitting the limit at once, the one whose exchange succeeds logs.
    while (last == INT64_MIN || at - last >= interval) {
        if (lastLimitNotice.compare_exchange_weak(last, at))
            return true;
    }
    return false;
}

RewriteMatcher::RewriteMatcher()
    : context(pcre2_match_context_create(nullptr)),
      data(pcre2_match_data_create(RewriteCaptures::PAIRS, nullptr))
{
    // The destructor does not run when a constructor throws, so whichever half was made is freed
    // here; both free functions accept null.
    if (context == nullptr || data == nullptr) {
        pcre2_match_context_free(context);
        pcre2_match_data_free(data);
        throw ZuMemoryException("Out of memory creating a regular expression matcher.", -2);
    }
    pcre2_set_match_limit(context, MATCH_LIMIT);
    pcre2_set_depth_limit(context, MATCH_LIMIT);
    pcre2_set_heap_limit(context, HEAP_LIMIT_KIB);
}

RewriteMatcher::~RewriteMatcher()
{
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
}

RewriteMatcher::Result RewriteMatcher::match(const RewriteRegex& regex, const char* subject,
                                             std::size_t length, RewriteCaptures* captures,
                                             ZuString& error)
{
    if (captures != nullptr)
        captures->clear();
    int rc = pcre2_match(regex.code(), reinterpret_cast<PCRE2_SPTR>(subject), length, 0, 0, data,
                         context);
    if (rc == PCRE2_ERROR_NOMATCH)
        return NO_MATCH;
    if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT ||
        rc == PCRE2_ERROR_HEAPLIMIT) {
        setMessage(rc, error);
        return LIMIT;
    }
    if (rc < 0) {
        setMessage(rc, error);
        return FAILED;
    }
    // rc is the highest matched group plus one: (a)(b)? on "a" gives 2, so four offsets are copied
    // and group 2 stays unset. The copy is needed because the next match overwrites data.
    if (captures != nullptr) {
        // rc 0: more groups matched than the data holds; every pair it holds is filled.
        int pairs = rc == 0 ? RewriteCaptures::PAIRS : rc;
        const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
        for (int i = 0; i < 2 * pairs; ++i)
            captures->offsets[static_cast<std::size_t>(i)] =
                vector[i] == PCRE2_UNSET ? RewriteCaptures::UNSET : vector[i];
        captures->count = pairs;
    }
    return MATCH;
}
