/*
 * Exercises the static system functions on Linux and compares them with what the operating system,
 * the C++ library or zlib report for the same thing. Several tests change state of the whole
 * process, such as the current directory, signal handlers, the TZ variable or the log handler, and
 * put it back before they end. The start-up tests share one global system record and build on
 * their order: the console test expects an empty command line and the desktop test expects no
 * recorded instance, so both need to run before anything else records one.
 */
#include "OsProcess.h"
#include "ZuException.h"
#include "ZuMutexLocker.h"
#include "ZuString.h"
#include "ZuSystem.h"
#include "ZuSystemInfo.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Owns a fresh directory under /tmp: the constructor creates it and the destructor deletes it with
// all its contents. A copy would delete the same directory a second time.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp() replaces the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/zusystem-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
    std::string path;
};

// Restores the current directory on every path out of a test.
class CurrentDirectoryGuard {
public:
    // The directory is remembered at construction, so the guard has to be created before the test
    // changes it.
    CurrentDirectoryGuard() : saved(fs::current_path()) {}
    ~CurrentDirectoryGuard() { fs::current_path(saved); }

private:
    fs::path saved;
};

// Uses the steady clock, which clock adjustments do not move, and cuts the result to whole
// milliseconds.
std::int64_t elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
}

TEST(ZuSystemTest, ExtractFileExtensionTakesTheTextAfterTheLastDotOfTheWholePath)
{
    // A slash does not end the search: in "a/b.c/d" the last dot is in the folder name, which
    // gives "c/d". To get the extension of the file name alone, the path has to be split off
    // first.
    const struct {
        const char* path;
        const char* extension;
    } cases[] = {
        {"a/b.c/d", "c/d"},  {"name", ""},        {"x.tar.gz", "gz"},
        {"index.HTML", "HTML"}, {"file.", ""},    {"", ""},
        {".htaccess", "htaccess"},
    };
    for (const auto& c : cases) {
        // The old text shows that a path without a dot empties the output instead of leaving it
        // alone.
        ZuString out("stale");
        ZuSystem::extractFileExtension(c.path, out);
        EXPECT_STREQ(c.extension, out) << c.path;
    }
}

TEST(ZuSystemTest, ExtractPathSplitsAtTheLastSlashOrBackslash)
{
    const struct {
        const char* path;
        const char* directory;
        const char* fileName;
    } cases[] = {
        {"C:\\www\\index.html", "C:\\www", "index.html"},
        {"index.html", "", "index.html"},
        {"dir/", "dir", ""},
        {"/srv/www/a.php", "/srv/www", "a.php"},
        {"/file", "", "file"},
        {"a\\b/c", "a\\b", "c"},
        {"mixed/x\\y", "mixed/x", "y"},
    };
    for (const auto& c : cases) {
        ZuString directory("stale");
        ZuString fileName("stale");
        // The flag chooses the part: false gives the directory, true the file name. The separator
        // belongs to neither, so "/file" and "file" both have an empty directory.
        ZuSystem::extractPath(c.path, directory, false);
        ZuSystem::extractPath(c.path, fileName, true);
        EXPECT_STREQ(c.directory, directory) << c.path;
        EXPECT_STREQ(c.fileName, fileName) << c.path;
    }

    ZuString untouched("kept");
    // For an empty path the two modes differ: asking for the file name leaves the output as it
    // was, asking for the directory empties it.
    ZuSystem::extractPath("", untouched, true);
    EXPECT_STREQ("kept", untouched);
    ZuSystem::extractPath("", untouched, false);
    EXPECT_STREQ("", untouched);
}

TEST(ZuSystemTest, ExistsFileTellsFilesFromDirectories)
{
    TempDir dir;
    const std::string file = dir.path + "/data.txt";
    // Opened for its side effect alone: O_CREAT makes an empty file, and the descriptor is closed
    // at once.
    close(open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    // A path the system refuses as too long has to count as missing, not as an error.
    const std::string tooLong = dir.path + "/" + std::string(PATH_MAX, 'a');

    const struct {
        std::string path;
        bool asDirectory;
        bool asFile;
    } cases[] = {
        {dir.path, true, false},
        {file, false, true},
        {dir.path + "/missing", false, false},
        {dir.path + "/missing/deeper", false, false},
        {tooLong, false, false},
        {dir.path + "/\xC3\x28", false, false},  // invalid UTF-8
    };
    for (const auto& c : cases) {
        // The flag asks for a kind, not for mere existence: a directory is false as a file, and a
        // file is false as a directory.
        EXPECT_EQ(c.asDirectory, ZuSystem::existsFile(c.path.c_str(), true)) << c.path;
        EXPECT_EQ(c.asFile, ZuSystem::existsFile(c.path.c_str(), false)) << c.path;
    }
    EXPECT_FALSE(ZuSystem::existsFile(nullptr, false));
}

TEST(ZuSystemTest, CurrentDirectoryRoundTripsAlsoBeyondTheOldPathLimit)
{
    // Declared before dir and so destroyed after it: the temporary folder is removed while it is
    // still current, which Linux allows, and then the guard returns to the saved one.
    CurrentDirectoryGuard guard;
    TempDir dir;
    // The system reports the current directory with symbolic links resolved, so the expected path
    // needs the same treatment in case /tmp is a link.
    const std::string real = fs::canonical(dir.path).string();

    ASSERT_TRUE(ZuSystem::setCurrentDirectory(dir.path.c_str()));
    ZuString out;
    EXPECT_EQ(real.size(), ZuSystem::getCurrentDirectory(out));
    EXPECT_EQ(real, std::string(out));

    // A folder far deeper than 259 characters still comes back whole.
    std::string deep = real;
    // Six levels of a slash and 100 letters add 606 characters, while each name stays within the
    // usual 255-byte limit for a single one.
    for (int i = 0; i < 6; ++i)
        deep += "/" + std::string(100, static_cast<char>('a' + i));
    fs::create_directories(deep);
    ASSERT_TRUE(ZuSystem::setCurrentDirectory(deep.c_str()));
    EXPECT_EQ(deep.size(), ZuSystem::getCurrentDirectory(out));
    EXPECT_EQ(deep, std::string(out));

    // Both refused changes must leave the process where it was, which the last line checks through
    // the standard library.
    EXPECT_FALSE(ZuSystem::setCurrentDirectory((real + "/missing").c_str()));
    EXPECT_FALSE(ZuSystem::setCurrentDirectory("\xFF"));
    EXPECT_EQ(deep, fs::current_path().string());
}

TEST(ZuSystemTest, RoundGoesHalfAwayFromZero)
{
    // Halves move away from zero on both sides, and negative digits round left of the decimal
    // point: -2 turns 1234.5678 into 1200. The tolerance allows for results like 2.35 that have no
    // exact binary form; near 1e10, where doubles are about 0.000002 apart, it accepts no
    // neighbouring value.
    const struct {
        double x;
        int digits;
        double expected;
    } cases[] = {
        {2.345, 2, 2.35}, {-2.345, 2, -2.35}, {-2.5, 0, -3.0},   {2.5, 0, 3.0},
        {2.4, 0, 2.0},    {-2.4, 0, -2.0},    {0.0, 3, 0.0},     {1234.5678, -2, 1200.0},
        {0.125, 2, 0.13}, {1e10 + 0.5, 0, 1e10 + 1},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(c.expected, ZuSystem::round(c.x, c.digits), 1e-9) << c.x << " " << c.digits;

    const struct {
        float x;
        int digits;
        float expected;
    } floatCases[] = {{2.5f, 0, 3.0f}, {-1.25f, 1, -1.3f}, {2.4f, 0, 2.0f}, {0.75f, 1, 0.8f}};
    for (const auto& c : floatCases)
        EXPECT_FLOAT_EQ(c.expected, ZuSystem::round(c.x, c.digits)) << c.x;
}

TEST(ZuSystemTest, Float2IntRoundsHalvesToEven)
{
    // Here a half goes to the even neighbour, so 2.5 gives 2 and 3.5 gives 4, whereas round()
    // turns 2.5 into 3. The two are not interchangeable.
    const struct {
        float x;
        int expected;
    } cases[] = {{2.5f, 2}, {3.5f, 4}, {-2.5f, -2}, {1.4f, 1}, {-1.6f, -2}, {0.0f, 0}};
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, ZuSystem::float2Int(c.x)) << c.x;
}

TEST(ZuSystemTest, Crc32MatchesTheCheckValueAndZlib)
{
    const char* check = "123456789";
    // The function updates a running value and leaves the framing to the caller: start with all
    // bits set, and invert the final value.
    ZuULong crc = 0xFFFFFFFFU;
    ZuSystem::calcCRC32(reinterpret_cast<const uchar*>(check), 9, crc);
    EXPECT_EQ(0xCBF43926U, crc ^ 0xFFFFFFFFU);

    // The fixed seed gives the same bytes and the same piece lengths on each run, so a failure can
    // be repeated.
    std::mt19937 random(20240611);
    std::vector<uchar> data(100000);
    for (auto& byte : data)
        byte = static_cast<uchar>(random());
    // Updating piece by piece must give the same as one pass over everything.
    crc = 0xFFFFFFFFU;
    for (std::size_t at = 0; at < data.size();) {
        // Lengths run from 1 to 4000, so the loop always advances, and the minimum keeps the last
        // piece inside the data.
        const std::size_t piece = std::min<std::size_t>(1 + random() % 4000, data.size() - at);
        ZuSystem::calcCRC32(data.data() + at, static_cast<ZuULong>(piece), crc);
        at += piece;
    }
    // zlib starts from 0 and does both inversions itself, so its result is compared with the
    // inverted running value.
    const uLong expected = crc32(0L, data.data(), static_cast<uInt>(data.size()));
    EXPECT_EQ(expected, crc ^ 0xFFFFFFFFU);

    ZuULong untouched = 0x12345678U;
    // A length of 0 must hand the running value back unchanged, without the start value or the
    // inversion slipping in.
    ZuSystem::calcCRC32(data.data(), 0, untouched);
    EXPECT_EQ(0x12345678U, untouched);
}

TEST(ZuSystemTest, FileTimesConvertToAndFromUnixSeconds)
{
    // A second has 10,000,000 ticks: 17000000000000000 ticks past the 1970 value give 1700000000
    // seconds, and 9999999 ticks are one short of the first second. Times before 1970 give 0,
    // where an unsigned subtraction would wrap to a huge number.
    const struct {
        std::uint64_t ticks;
        std::uint64_t seconds;
    } cases[] = {
        {116444736000000000ULL, 0},
        {116444736000000000ULL + 9999999ULL, 0},  // the remainder is dropped
        {116444736000000000ULL + 17000000000000000ULL, 1700000000ULL},
        {116444735990000000ULL, 0},               // before 1970
        {0, 0},
    };
    for (const auto& c : cases) {
        // 99 is none of the expected results, so a conversion that wrote nothing would show.
        std::uint64_t seconds = 99;
        ZuSystem::windowsTime2CTime(ZuFileTime{c.ticks}, seconds);
        EXPECT_EQ(c.seconds, seconds) << c.ticks;
    }
    ZuFileTime fileTime;
    ZuSystem::cTime2WindowsTime(1700000000ULL, fileTime);
    EXPECT_EQ(116444736000000000ULL + 17000000000000000ULL, fileTime.ticks);
    ZuSystem::cTime2WindowsTime(0, fileTime);
    EXPECT_EQ(116444736000000000ULL, fileTime.ticks);
}

TEST(ZuSystemTest, PerformanceCounterMeasuresASleep)
{
    std::int64_t frequency = 0;
    double scale = 0;
    ASSERT_TRUE(ZuSystem::getPerformanceFrequency(frequency));
    ASSERT_TRUE(ZuSystem::getPerformanceTimeScale(scale));
    EXPECT_EQ(1000000000LL, frequency);
    EXPECT_DOUBLE_EQ(1e-9, scale);

    std::int64_t before = 0;
    std::int64_t after = 0;
    // This clock starts before the counter's first reading and is read again after its second, so
    // its span encloses the measured one. The added 1 makes up for the cut fraction: 60.7 ms reads
    // as 60 and allows 61.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(ZuSystem::getPerformanceCounter(before));
    ZuSystem::sleepMs(60);
    ASSERT_TRUE(ZuSystem::getPerformanceCounter(after));
    const double seconds = static_cast<double>(after - before) * scale;
    EXPECT_GE(seconds, 0.060);
    EXPECT_LE(seconds, static_cast<double>(elapsedMs(start) + 1) / 1000.0);
}

// Does nothing, but has to exist: an ignored signal would not interrupt the sleep, and the default
// action would end the process.
void onAlarm(int) {}

TEST(ZuSystemTest, SleepIsNotCutShortBySignals)
{
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = &onAlarm;  // no SA_RESTART: every tick interrupts nanosleep
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
    // The first tick comes after 10 ms and then one every 10 ms, so a 150 ms sleep is interrupted
    // many times. A sleep that began again with the full time after each tick would never finish;
    // one that gave up would end below 150.
    itimerval ticks{{0, 10000}, {0, 10000}};
    itimerval stopped{};
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &ticks, nullptr));

    auto start = std::chrono::steady_clock::now();
    ZuSystem::sleepMs(150);
    const std::int64_t sleptMs = elapsedMs(start);
    start = std::chrono::steady_clock::now();
    ZuSystem::sleep(1);
    const std::int64_t sleptSeconds = elapsedMs(start);

    // The timer stops before the old handler returns, because a late tick meeting the default
    // action would end the process.
    setitimer(ITIMER_REAL, &stopped, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(sleptMs, 150);
    EXPECT_LT(sleptMs, 1500);
    EXPECT_GE(sleptSeconds, 1000);
    EXPECT_LT(sleptSeconds, 3000);
}

TEST(ZuSystemTest, SetLocaleRefusesAnUnknownLocale)
{
    // Sets a known starting point, so that the query at the end can show that the refused call
    // changed nothing.
    ZuSystem::setLocale("C");
    try {
        ZuSystem::setLocale("xx_NOWHERE.BOGUS");
        FAIL() << "an unknown locale was accepted";
    } catch (const ZuSystemException& e) {
        EXPECT_EQ(-2, e.getId());
        EXPECT_STREQ("Cannot set country/locale to xx_NOWHERE.BOGUS", e.getMessage());
    }
    // With a null locale setlocale() only reports the current setting.
    EXPECT_STREQ("C", std::setlocale(LC_ALL, nullptr));
}

TEST(ZuSystemTest, SysErrCodeIsTheThreadsErrno)
{
    EXPECT_EQ(-1, open("/nonexistent-dir/file", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(static_cast<ZuULong>(ENOENT), ZuSystem::getSysErrCode());
    // errno exists once per thread: the value set here must be visible in this thread and must
    // leave the ENOENT of the main one alone.
    std::thread other([] {
        errno = EACCES;
        EXPECT_EQ(static_cast<ZuULong>(EACCES), ZuSystem::getSysErrCode());
    });
    other.join();
    EXPECT_EQ(static_cast<ZuULong>(ENOENT), ZuSystem::getSysErrCode());
}

TEST(ZuSystemTest, MessagesGoToStandardErrorAndQuestionsAnswerNo)
{
    testing::internal::CaptureStderr();
    ZuSystem::showMessage(nullptr, "Corvane is still running.", "Info", true);
    // The printed form carries the exception's id and the system error as eight hexadecimal
    // digits.
    ZuSystem::showException(nullptr, ZuException("x"));
    // The question is printed like a message and the answer is false, so callers need a sensible
    // course for "no".
    const bool answer = ZuSystem::showQuestion(nullptr, "Stop the server?", "Question");
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(answer);
    EXPECT_EQ("Info: Corvane is still running.\n"
              "Error: ZuException: x (id=0, syserr=00000000h)\n"
              "Question: Stop the server?\n",
              printed);
}

std::vector<std::string> g_logged;

// The handler is a plain function pointer without a context argument, so the lines go to a global.
// Each is copied into a string and does not depend on how long the pointer stays valid.
void collectLog(const char* line)
{
    g_logged.emplace_back(line);
}

TEST(ZuSystemTest, LogHandlerReceivesLibraryLinesAndDefaultsToStandardError)
{
    g_logged.clear();
    ZuSystem::setLogHandler(&collectLog);
    ZuSystem::logMessage("first");
    // A null handler brings back the default output; "second" must reach standard error and not
    // the list.
    ZuSystem::setLogHandler(nullptr);
    testing::internal::CaptureStderr();
    ZuSystem::logMessage("second");
    const std::string printed = testing::internal::GetCapturedStderr();

    EXPECT_EQ(std::vector<std::string>{"first"}, g_logged);
    EXPECT_EQ("second\n", printed);
}

TEST(ZuSystemTest, StartupFillsTheSystemRecord)
{
    const char* oldTz = std::getenv("TZ");
    // The value is copied because setenv() may invalidate what getenv() returned. The old pointer
    // then only tells whether TZ was set at all.
    const std::string savedTz = oldTz != nullptr ? oldTz : "";
    // POSIX writes the offset as west of Greenwich, so CET-1 is one hour ahead of UTC. The
    // record's bias follows the same direction in minutes, hence -60 below.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    struct sigaction previous {};
    // With a null new action sigaction() only reads, which saves the setting that start-up is
    // about to change.
    sigaction(SIGPIPE, nullptr, &previous);

    ZuSystem::startup("Corvane test");
    ZuSystem::startup("Corvane test again");  // a second start-up repeats every step

    // TZ is put back before the record is read, so the zone checks below see what start-up stored,
    // not what the environment says now.
    if (oldTz != nullptr)
        setenv("TZ", savedTz.c_str(), 1);
    else
        unsetenv("TZ");

    const ZuSystemInfo& info = ZuSystem::getSystemInfo();
    EXPECT_EQ(&g_systemInfo, &info);
    EXPECT_STREQ("Corvane test again", info.getProgramName());
    // Holds as long as no desktop start-up has run in this process, since the console's start-up
    // does not clear a recorded command line.
    EXPECT_STREQ("", info.getCommandLine());
    const std::string program = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(program, std::string(info.getProgramFilename()));
    EXPECT_EQ(fs::path(program).parent_path().string(), std::string(info.getProgramDirectory()));
    EXPECT_TRUE(ZuSystem::existsFile(info.getProgramDirectory(), true));
    // The directory comes without a slash at the end, so code that appends a file name has to add
    // one.
    EXPECT_NE('/', info.getProgramDirectory().charAt(info.getProgramDirectory().length() - 1));

    EXPECT_STREQ("CET", info.getLocalTimeZone().getName());
    EXPECT_STREQ("CEST", info.getLocalTimeZone().getDaylightName());
    EXPECT_EQ(-60, info.getLocalTimeZone().getBias());

    EXPECT_TRUE(ZuSystem::isCursorActive());
    ZuSystem::showCursor(false);
    EXPECT_FALSE(ZuSystem::isCursorActive());
    ZuSystem::showCursor(true);

    // The socket layer is started: writing to a closed peer must not kill the process.
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    EXPECT_EQ(SIG_IGN, now.sa_handler);
    sigaction(SIGPIPE, &previous, nullptr);

    // g_mutex works right after start-up, recursively.
    ZuMutexLocker outer(g_mutex);
    // The same thread locks again while outer still holds the mutex; one that is not recursive
    // would block here for good. Both lockers unlock at the end of the test, after shutdown(), so
    // g_mutex has to stay usable until then.
    ZuMutexLocker inner(g_mutex);
    ZuSystem::shutdown();
}

// The window layer's side of the desktop start-up, as a test records it.
std::vector<std::pair<std::string, ZuULong>> g_registeredClasses;
bool g_refuseClasses = false;

// Notes the call before it answers, so a refused class is recorded too.
bool recordWindowClass(const char* name, ZuULong style) noexcept
{
    g_registeredClasses.emplace_back(name, style);
    return !g_refuseClasses;
}

TEST(ZuSystemTest, DesktopStartupRecordsTheInstanceAndTheCommandLine)
{
    // The instance stand-in is the address of the program file's header.
    ZuInstanceHandle program = os::programLoadAddress();
    ASSERT_NE(nullptr, program);
    // These four bytes open every ELF file; finding them shows that the handle points at readable
    // memory at the start of the loaded program.
    EXPECT_EQ(0, std::memcmp(program, "\177ELF", 4));
    EXPECT_EQ(nullptr, ZuSystem::getInstance());  // nothing recorded before

    // Without a window layer there is no class to register.
    ZuSystem::startup("Corvane desktop", program, nullptr, "-autostart \"/srv/my www\"", 10, 0);
    const ZuSystemInfo& info = ZuSystem::getSystemInfo();
    EXPECT_EQ(program, ZuSystem::getInstance());
    EXPECT_EQ(program, info.getInstance());
    // The command line is kept as one text with its quotes; nothing splits or unquotes it.
    EXPECT_STREQ("-autostart \"/srv/my www\"", info.getCommandLine());
    EXPECT_STREQ("Corvane desktop", info.getProgramName());
    EXPECT_FALSE(info.getProgramDirectory().length() == 0);  // the one-argument steps ran too
    ZuSystemInfo copy(info);
    EXPECT_EQ(program, copy.getInstance());
    EXPECT_STREQ(info.getCommandLine(), copy.getCommandLine());

    // With one, the class is named after the program; the style adds redraw and double clicks.
    ZuSystem::UserInterface hooks;
    hooks.registerWindowClass = recordWindowClass;
    // Only the address of the local hooks is handed over, so it has to be withdrawn below before
    // the object goes out of scope.
    ZuSystem::setUserInterface(&hooks);
    ZuSystem::startup("Corvane window", program, nullptr, "", 10, 0x20);
    ASSERT_EQ(1u, g_registeredClasses.size());
    EXPECT_EQ("Corvane window", g_registeredClasses[0].first);
    // The caller's 0x20 is kept and the added bits are joined to it: 0x20 | 0x1 | 0x2 | 0x8 is
    // 0x2B.
    EXPECT_EQ(ZuULong{0x20 | 0x1 | 0x2 | 0x8}, g_registeredClasses[0].second);
    EXPECT_STREQ("", info.getCommandLine());

    // A refused class fails the start-up; what was recorded before stays.
    g_refuseClasses = true;
    try {
        ZuSystem::startup("Corvane refused", program, nullptr, "-firststart", 10, 0);
        // Records the failure without leaving the test, unlike FAIL(), so the hooks are still
        // withdrawn below.
        ADD_FAILURE() << "no exception";
    } catch (const ZuSystemException& e) {
        EXPECT_STREQ("Cannot create window class.", e.getMessage());
        EXPECT_EQ(-1, e.getId());
    }
    // The new command line is there although the start-up failed, which shows that it is recorded
    // before the class is registered and is not rolled back.
    EXPECT_STREQ("-firststart", info.getCommandLine());
    ZuSystem::setUserInterface(nullptr);

    // The console's start-up leaves the recorded command line alone.
    ZuSystem::startup("Corvane console");
    EXPECT_STREQ("-firststart", info.getCommandLine());
    ZuSystem::shutdown();
}

TEST(ZuSystemTest, CriticalSectionIsRecursiveAndExcludesOtherThreads)
{
    ZuCriticalSection section;
    ZuSystem::initMutex(section);
    ZuSystem::enterMutex(section);
    ZuSystem::enterMutex(section);
    // The attempt needs a thread of its own, because the owner may always enter a recursive
    // section again. The thread leaves what it entered, and join() makes its result visible before
    // it is read.
    auto othersCanEnter = [&] {
        bool entered = false;
        std::thread other([&] {
            entered = section.tryEnter();
            if (entered)
                section.leave();
        });
        other.join();
        return entered;
    };
    EXPECT_FALSE(othersCanEnter());
    ZuSystem::leaveMutex(section);
    // Two enters need two leaves: after the first the section still belongs to this thread.
    EXPECT_FALSE(othersCanEnter());
    ZuSystem::leaveMutex(section);
    EXPECT_TRUE(othersCanEnter());
    // Deleted only after the last leave, when no thread holds the section.
    ZuSystem::deleteMutex(section);
}

}  // namespace
