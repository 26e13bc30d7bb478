#pragma once
// RewriteRegex and RewriteMatcher: the regular expressions of the .htaccess engine over PCRE2.
// Patterns are compiled for 8-bit code units in byte mode (never UTF: a pattern cannot switch it
// on), so any byte sequence is a valid subject. Matching runs under a match limit, a depth limit
// and a heap limit, so a pattern that backtracks catastrophically ends with LIMIT instead of
// holding a worker; the engine takes that as "does not match" and tells the administrator at
// most once a minute per pattern (takeLimitNotice).
//
// A compiled pattern is immutable and may be shared (std::shared_ptr); a matcher holds the match
// context and match data of one worker and is used by that worker's thread only.

#include "ZuString.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;
struct pcre2_real_match_data_8;

// Capture offsets of one match: pair n (0 = the whole match) is offsets[2n], offsets[2n + 1];
// a group that did not take part holds UNSET in both.
struct RewriteCaptures {
    static constexpr int PAIRS = 10;  // the whole match and captures 1 to 9
    static constexpr std::size_t UNSET = ~static_cast<std::size_t>(0);

    RewriteCaptures() { clear(); }
    // Every pair unset, count 0.
    void clear();
    // True when capture n (0-9) took part in the match.
    bool isSet(int n) const;
    std::size_t start(int n) const { return offsets[2 * n]; }
    std::size_t end(int n) const { return offsets[2 * n + 1]; }

    std::array<std::size_t, 2 * PAIRS> offsets;
    int count;  // pairs filled by the match (0 when none)
};

class RewriteRegex {
public:
    // Compiles pattern (caseless when asked). Returns null and sets error to PCRE2's message
    // when the pattern does not compile. Throws ZuMemoryException when no memory is left.
    static std::shared_ptr<const RewriteRegex> compile(const char* pattern, bool caseless,
                                                      ZuString& error);
    // Releases the compiled code.
    ~RewriteRegex();
    RewriteRegex(const RewriteRegex&) = delete;
    RewriteRegex& operator=(const RewriteRegex&) = delete;

    pcre2_real_code_8* code() const { return compiled; }

    // True at most once per LIMIT_NOTICE_INTERVAL for this pattern: whether a match that reached
    // a limit at now is to be logged. Thread-safe.
    static constexpr std::chrono::seconds LIMIT_NOTICE_INTERVAL{60};
    bool takeLimitNotice(std::chrono::steady_clock::time_point now =
                             std::chrono::steady_clock::now()) const;

private:
    explicit RewriteRegex(pcre2_real_code_8* compiled) : compiled(compiled) {}

    pcre2_real_code_8* compiled;
    // Nanoseconds of the steady clock at the last notice; INT64_MIN before the first.
    mutable std::atomic<std::int64_t> lastLimitNotice{INT64_MIN};
};

class RewriteMatcher {
public:
    // LIMIT: the match gave up at the match, depth or heap limit (the subject was not decided);
    // FAILED: any other failure of PCRE2.
    enum Result { NO_MATCH = 0, MATCH = 1, FAILED = 2, LIMIT = 3 };

    // Steps of the matching engine allowed for one match (PCRE2's match limit; also its depth
    // limit) and the backtracking memory allowed for one match, in KiB.
    static constexpr unsigned MATCH_LIMIT = 1000000;
    static constexpr unsigned HEAP_LIMIT_KIB = 8192;

    // A match context with the limits above and match data for RewriteCaptures::PAIRS pairs.
    // Throws ZuMemoryException when they cannot be made.
    RewriteMatcher();
    ~RewriteMatcher();
    RewriteMatcher(const RewriteMatcher&) = delete;
    RewriteMatcher& operator=(const RewriteMatcher&) = delete;

    // Matches regex against the length bytes of subject. MATCH fills captures (when given; they
    // are cleared first in every case); NO_MATCH; LIMIT when a limit was hit and FAILED when
    // PCRE2 reported another failure, both with PCRE2's message in error.
    Result match(const RewriteRegex& regex, const char* subject, std::size_t length,
                 RewriteCaptures* captures, ZuString& error);

private:
    pcre2_real_match_context_8* context;
    pcre2_real_match_data_8* data;
};
