// The exception family and the library allocator.

#include "ZuException.h"
#include "ZuMemory.h"
#include "ZuString.h"

#include "common/Sanitizers.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <typeinfo>

namespace {

// A caller-defined exception class fills itself through the protected set operations.
class ProbeException : public ZuException {
public:
    // Passes a system error of its own, 77, which toString prints as eight hexadecimal digits:
    // 0000004D.
    ProbeException(const char* message, int id) { set("ProbeException", message, id, 77); }
    // Takes no system error, because the chained form of set carries over the one stored in the
    // cause.
    ProbeException(const ZuException& cause, const char* message)
    {
        set("ProbeException", cause, message, -9);
    }
};

}  // namespace

// Fixes the layout of the line: name, message, decimal id and system error in hexadecimal. An
// empty message still leaves both spaces around it.
TEST(ZuExceptionTest, BaseClassFormatsItsLine)
{
    ZuException x("x");
    EXPECT_STREQ(x.toString(), "ZuException: x (id=0, syserr=00000000h)");
    EXPECT_STREQ(x.getName(), "ZuException");
    EXPECT_EQ(x.getId(), 0);

    ZuException empty;
    EXPECT_STREQ(empty.getMessage(), "");
    EXPECT_STREQ(empty.toString(), "ZuException:  (id=0, syserr=00000000h)");
    EXPECT_STREQ(ZuException("m", -3).toString(), "ZuException: m (id=-3, syserr=00000000h)");

    ProbeException probe("p", 5);
    EXPECT_STREQ(probe.toString(), "ProbeException: p (id=5, syserr=0000004Dh)");
}

TEST(ZuExceptionTest, EverySubclassRecordsItsNameIdAndErrno)
{
    struct Case {
        const char* name;
        int id;
        bool takesErrno;
        std::function<void()> raise;
    };
    // Rows without an explicit id expect the default -1. ZuBitmapException is the one class listed
    // that leaves the system error at zero instead of taking errno.
    const Case cases[] = {
        {"ZuMemoryException", -1, true, [] { throw ZuMemoryException("m"); }},
        {"ZuMemoryException", -2, true, [] { throw ZuMemoryException("m", -2); }},
        {"ZuDateException", -4, true, [] { throw ZuDateException("m", -4); }},
        {"ZuFontException", -1, true, [] { throw ZuFontException("m"); }},
        {"ZuSystemException", -1, true, [] { throw ZuSystemException("m"); }},
        {"ZuSystemException", -6, true, [] { throw ZuSystemException("m", -6); }},
        {"ZuFileException", -7, true, [] { throw ZuFileException("m", -7); }},
        {"ZuEOFException", -1, true, [] { throw ZuEOFException("m"); }},
        {"ZuFileNotFoundException", -1, true, [] { throw ZuFileNotFoundException("m"); }},
        {"ZuThreadException", -8, true, [] { throw ZuThreadException("m", -8); }},
        {"ZuPaletteException", -1, true, [] { throw ZuPaletteException("m"); }},
        {"ZuBitmapException", -1, false, [] { throw ZuBitmapException("m"); }},
        {"ZuControlException", -9, true, [] { throw ZuControlException("m", -9); }},
        {"ZuDialogException", -10, true, [] { throw ZuDialogException("m", -10); }},
        {"ZuImageListException", -11, true, [] { throw ZuImageListException("m", -11); }},
        {"ZuMenuException", -12, true, [] { throw ZuMenuException("m", -12); }},
        {"ZuSocketException", -2, true, [] { throw ZuSocketException("m", -2); }},
        {"ZuUnknownHostException", -13, true, [] { throw ZuUnknownHostException("m", -13); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the throw, since the constructors read errno at that moment, and set anew for
        // each row so that no row depends on the one before.
        errno = ENOENT;
        try {
            // Caught through the base class, so the stored name and the dynamic type are both seen
            // as a general handler would see them.
            c.raise();
            FAIL() << "nothing thrown";
        } catch (ZuException& e) {
            EXPECT_STREQ(e.getName(), c.name);
            // Each class has its own type, named after itself.
            EXPECT_NE(std::string(typeid(e).name()).find(c.name), std::string::npos);
            EXPECT_EQ(e.getId(), c.id);
            EXPECT_STREQ(e.getMessage(), "m");
            EXPECT_EQ(e.getSysErrCode(), c.takesErrno ? static_cast<ZuULong>(ENOENT) : 0u);
        }
    }
}

TEST(ZuExceptionTest, SocketFailureLineAndCopies)
{
    errno = 10061;
    ZuSocketException refused("Connection refused", -2);
    // Clearing errno after construction shows that the code was stored: 10061 still prints as 274D
    // in hexadecimal.
    errno = 0;
    EXPECT_STREQ(refused.toString(),
                 "ZuSocketException: Connection refused (id=-2, syserr=0000274Dh)");

    ZuSocketException copy(refused);
    EXPECT_STREQ(copy.getName(), "ZuSocketException");
    EXPECT_STREQ(copy.getMessage(), "Connection refused");
    EXPECT_EQ(copy.getId(), -2);
    EXPECT_EQ(copy.getSysErrCode(), 10061u);

    ZuSocketException assigned("other", -1);
    assigned = refused;
    EXPECT_STREQ(assigned.toString(), refused.toString());

    // A catch block that copies the exception keeps everything.
    try {
        throw refused;
    } catch (ZuException& e) {
        // Copying into the base type drops the derived type, but the name survives because it is
        // held as data.
        ZuException kept(e);
        EXPECT_EQ(kept.getSysErrCode(), 10061u);
        EXPECT_STREQ(kept.getName(), "ZuSocketException");
    }
}

TEST(ZuExceptionTest, ChainedMessagesReadAsIndentedLines)
{
    errno = 10061;
    ZuSocketException cause("x", -2);
    // The new message is the cause's whole line, a line break, an indented arrow and the new text.
    // The id is the caller's, while the system error comes from the cause.
    ZuException chained(cause, "y", -5);
    EXPECT_EQ(chained.getId(), -5);
    EXPECT_EQ(chained.getSysErrCode(), 10061u);
    EXPECT_STREQ(chained.getName(), "ZuException");
    EXPECT_STREQ(chained.getMessage(),
                 "ZuSocketException: x (id=-2, syserr=0000274Dh)\r\n   ->y");

    // Chaining again nests the complete earlier line, so the oldest cause is read first and each
    // level adds one arrow line.
    ZuException third(chained, "z", -6);
    EXPECT_STREQ(third.toString(),
                 "ZuException: ZuException: ZuSocketException: x (id=-2, syserr=0000274Dh)\r\n"
                 "   ->y (id=-5, syserr=0000274Dh)\r\n"
                 "   ->z (id=-6, syserr=0000274Dh)");

    ProbeException wrapped(cause, "w");
    EXPECT_STREQ(wrapped.getName(), "ProbeException");
    EXPECT_EQ(wrapped.getId(), -9);
    EXPECT_EQ(wrapped.getSysErrCode(), 10061u);
}

TEST(ZuExceptionTest, LongMessagesStayWholeButTheLineIsCut)
{
    std::string message(2000, 'm');
    ZuException e(message.c_str());
    EXPECT_EQ(std::strlen(e.getMessage()), 2000u);
    std::string line = e.toString();
    // The prefix "ZuException: " takes 13 of the 1024 characters, leaving 1011 of the message; the
    // id and system error at the end are lost. getMessage still returns all 2000.
    EXPECT_EQ(line.size(), 1024u);
    EXPECT_EQ(line, ("ZuException: " + message).substr(0, 1024));
}

TEST(ZuExceptionTest, UserMessageIsTheSystemText)
{
    errno = ENOENT;
    ZuFileNotFoundException missing("gone");
    EXPECT_STREQ(missing.getUserMessage(), std::strerror(ENOENT));
    errno = 0;
    ZuFileNotFoundException none("ok");
    EXPECT_STREQ(none.getUserMessage(), "Success");
    // A number the system does not know gives an empty text instead of a generic phrase.
    errno = 99999;
    ZuFileNotFoundException unknown("?");
    EXPECT_STREQ(unknown.getUserMessage(), "");
    // toString and getUserMessage share one buffer: each call replaces the previous text.
    errno = ENOENT;
    ZuFileException shared("f", -1);
    // Kept as a std::string, because the next call overwrites the buffer that toString returned.
    std::string line = shared.toString();
    EXPECT_STREQ(shared.getUserMessage(), std::strerror(ENOENT));
    EXPECT_STREQ(shared.toString(), line.c_str());

    // A short system text first must not cut the line that follows.
    errno = 0;
    ZuFileException fresh("a message longer than the word Success", -3);
    EXPECT_STREQ(fresh.getUserMessage(), "Success");
    EXPECT_STREQ(fresh.toString(), "ZuFileException: a message longer than the word Success"
                                   " (id=-3, syserr=00000000h)");
    ZuFileException assigned("x", -1);
    assigned = fresh;
    // The assigned object must produce both texts itself, whatever its source last had in the
    // buffer.
    EXPECT_STREQ(assigned.getUserMessage(), "Success");
    EXPECT_STREQ(assigned.toString(), fresh.toString());
}

TEST(ZuMemoryTest, BlocksKeepTheirContentWhenResized)
{
    char* block = static_cast<char*>(ZuMemory::allocMemory(4));
    std::memcpy(block, "abc", 4);
    block = static_cast<char*>(ZuMemory::reallocMemory(block, 100000));
    EXPECT_STREQ(block, "abc");
    block = static_cast<char*>(ZuMemory::reallocMemory(block, 2));
    // Only two bytes remain and the terminator is gone, so the bytes are compared by count and not
    // as a string.
    EXPECT_EQ(std::memcmp(block, "ab", 2), 0);
    ZuMemory::freeMemory(block);
    // A request for zero bytes still returns a pointer, which must be released like others;
    // freeing null is accepted as well.
    void* empty = ZuMemory::allocMemory(0);
    EXPECT_NE(empty, nullptr);
    ZuMemory::freeMemory(empty);
    ZuMemory::freeMemory(nullptr);
}

namespace {

using testsupport::UNDER_ASAN;

constexpr ZuULong TOO_MUCH = 0xC0000000u;  // 3 GiB, above every limit set below

// Runs in a child process whose heap is capped; returns 0 when every check holds.
int exhaustionChecks()
{
    // AddressSanitizer reserves a vast range of addresses for itself, so an address-space limit
    // would not work there; the test sets an allocator option instead.
    if (!UNDER_ASAN) {
        // Cap the address space a little above what the process uses now.
        long pages = 0;
        // The first number in statm is the total program size in pages. If it cannot be read,
        // pages stays 0 and the cap becomes just the 256 MiB margin.
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1)
                pages = 0;
            std::fclose(f);
        }
        rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                     (rlim_t{256} << 20);
        rlimit limit{cap, cap};
        // Each failure in this function has its own return value, so the child's exit code tells
        // which check broke.
        if (setrlimit(RLIMIT_AS, &limit) != 0)
            return 10;
    }
    try {
        ZuMemory::allocMemory(TOO_MUCH);
        return 1;
    } catch (ZuMemoryException& e) {
        const char* expected = "Out of memory. Cannot alloc 3221225472 bytes.";
        if (e.getId() != -2 || std::strcmp(e.getMessage(), expected) != 0)
            return 2;
    }
    // A small request must still succeed after the refused one, and the block then serves to test
    // a failed resize.
    void* block = ZuMemory::allocMemory(16);
    std::memcpy(block, "0123456789abcdef", 16);
    try {
        ZuMemory::reallocMemory(block, TOO_MUCH);
        return 3;
    } catch (ZuMemoryException& e) {
        const char* expected = "Out of memory. Cannot realloc 3221225472 bytes.";
        if (e.getId() != -2 || std::strcmp(e.getMessage(), expected) != 0)
            return 4;
    }
    // A failed resize leaves the old block with its owner, so it is still readable here and must
    // be freed; the comparison comes before the release.
    bool kept = std::memcmp(block, "0123456789abcdef", 16) == 0;
    ZuMemory::freeMemory(block);
    if (!kept)
        return 5;

    // Strings keep their previous state when growing fails.
    ZuString text("abc");
    // The buffer address is remembered so the check can tell an untouched string from one that was
    // rebuilt with equal content. The length of 4 counts three characters and the terminator.
    const uchar* before = text.getBuf();
    try {
        text.resize(TOO_MUCH);
        return 6;
    } catch (ZuMemoryException&) {
    }
    if (text.getBuf() != before || text.getBufLength() != 4 || !text.equals(ZuString("abc")))
        return 7;
    ZuString empty;
    try {
        // The call to length makes this an expression. Without it, the line would declare a
        // default-constructed variable named TOO_MUCH and allocate nothing large.
        ZuString(TOO_MUCH).length();
        return 8;
    } catch (ZuMemoryException&) {
    }
    try {
        empty.resize(TOO_MUCH);
        return 9;
    } catch (ZuMemoryException&) {
    }
    // After the failure the string must still point to the same buffer as a newly made empty
    // string, with room for just the terminator.
    if (empty.getBufLength() != 1 || empty.getBuf() != ZuString().getBuf())
        return 11;
    return 0;
}

}  // namespace

TEST(ZuMemoryTest, ExhaustionThrowsAndKeepsTheOldState)
{
    // The child re-executes this program, so sanitizer options set here reach its allocator.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* previous = std::getenv("ASAN_OPTIONS");
    // Copied before setenv changes the variable, so the original text can be restored below.
    std::string saved = previous != nullptr ? previous : "";
    if (UNDER_ASAN) {
        // With these options an oversized request returns null instead of ending the process, and
        // the 1024 MiB limit lies below the 3 GiB asked for.
        std::string options = saved + ":allocator_may_return_null=1:max_allocation_size_mb=1024";
        setenv("ASAN_OPTIONS", options.c_str(), 1);
    }
    // The checks run in the child, so the lowered memory limit ends with it and does not affect
    // the tests that follow.
    EXPECT_EXIT(std::exit(exhaustionChecks()), ::testing::ExitedWithCode(0), "");
    // A variable that was unset before is removed again, not left behind as an empty one.
    if (previous != nullptr)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}
