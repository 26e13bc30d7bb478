/*
 * Tests the cron scheduler in layers: reading a crontab line, deciding whether an entry is due,
 * ticking once a minute, and running real commands. The first three call the parts directly with
 * made-up times, so they need neither a clock nor a thread. The run tests write cfg/crontab.txt
 * into a temporary base folder, start the job and wait for a line in the recording control, since
 * commands take time to finish. That log line is the signal that a command's output file can be
 * read.
 */
#include "cron/ZuCronjob.h"

#include "../common/SilentControl.h"

#include "ZuException.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Crontab = ZuCronjob::Crontab;

// Parses a line that must be valid. The flag starts as true, so the check fails if parseLine
// leaves it untouched. EXPECT is used because ASSERT cannot stand in a function that returns a
// value.
Crontab parsed(const char* line)
{
    Crontab entry;
    bool invalid = true;
    EXPECT_TRUE(ZuCronjob::parseLine(line, entry, invalid)) << line;
    EXPECT_FALSE(invalid);
    return entry;
}

TEST(ZuCronjobParseTest, FieldsStepsEventsAndArguments)
{
    // A "*" is stored as -1. Runs of blanks between the pieces shrink to one space, also before
    // the quoted part, and the quotes stay in the argument.
    Crontab backup = parsed("  30 2 * * *\texec  /bin/sh -c  \"echo a\"  ");
    EXPECT_EQ(backup.minute, 30);
    EXPECT_EQ(backup.hour, 2);
    EXPECT_EQ(backup.day, -1);
    EXPECT_EQ(backup.month, -1);
    EXPECT_EQ(backup.weekday, -1);
    EXPECT_STREQ(backup.command, "exec");
    EXPECT_STREQ(backup.argument, "/bin/sh -c \"echo a\"");

    // The first word after the five time fields is the command, here an address, and the rest is
    // its argument.
    Crontab every = parsed("*/15 */2 1/3 */6 0 http://h/x out.txt");
    EXPECT_TRUE(every.minuteStep);
    EXPECT_EQ(every.minute, 15);
    EXPECT_TRUE(every.hourStep);
    EXPECT_FALSE(every.dayStep);  // "1/3" is the value 3, not a step
    EXPECT_EQ(every.day, 3);
    EXPECT_TRUE(every.monthStep);
    EXPECT_EQ(every.weekday, 0);
    EXPECT_STREQ(every.argument, "out.txt");

    // An event takes the place of the minute and is stored in the minute field as a special value;
    // the other four fields keep their usual meaning.
    EXPECT_EQ(parsed("@startup * * * * http://h/").minute, ZuCronjob::EVENT_STARTUP);
    EXPECT_EQ(parsed("@shutdown * * * * http://h/").minute, ZuCronjob::EVENT_SHUTDOWN);
    EXPECT_EQ(parsed("@start * * * * http://h/").minute, ZuCronjob::EVENT_START);
    EXPECT_EQ(parsed("@stop * * * * http://h/").minute, ZuCronjob::EVENT_STOP);
    // A weekday step is not recognised: "*/2" reads as 0, Sunday.
    EXPECT_EQ(parsed("0 12 * * */2 http://h/").weekday, 0);
    EXPECT_STREQ(parsed("1 1 1 1 1 EXEC true").command, "EXEC");
}

// A false result has two meanings, told apart by the flag: blank lines and comments are merely
// skipped, while a line without a command, with a step of 0 or with control or non-ASCII bytes is
// invalid.
TEST(ZuCronjobParseTest, SkippedAndInvalidLines)
{
    struct Case {
        std::string line;
        bool invalid;
    } cases[] = {
        {"", false},
        {"   \t ", false},
        {"# 1 2 3 4 5 exec x", false},
        {"1 2 3 4 5", true},
        {"*/0 * * * * exec true", true},
        {"* */0 * * * exec true", true},
        {"* * */0 * * exec true", true},
        {"* * * */0 * exec true", true},
        {"* * * * * exec tr\x01ue", true},
        {"* * * * * exec \xff\xfe", true},
        {"* * * * * exec \x7f", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Crontab entry;
        // Starts as the opposite of the expected value, so a flag that is never written fails the
        // case.
        bool invalid = !c.invalid;
        EXPECT_FALSE(ZuCronjob::parseLine(ZuString(c.line.data(), c.line.size()), entry, invalid));
        EXPECT_EQ(invalid, c.invalid);
    }
}

// A fresh installation has no job; every example of the file is a line the scheduler reads.
TEST(ZuCronjobParseTest, TheShippedCrontabRunsNothingAndItsExamplesAreValid)
{
    std::ifstream in(CORVANE_TEST_SOURCE_DIR "/../dist/cfg/crontab.txt");
    ASSERT_TRUE(in.good());
    std::string line;
    int examples = 0;
    while (std::getline(in, line)) {
        SCOPED_TRACE(line);
        Crontab entry;
        bool invalid = true;
        // Each line as shipped must be a comment or blank: nothing to run, but nothing invalid
        // either.
        EXPECT_FALSE(ZuCronjob::parseLine(ZuString(line.c_str()), entry, invalid));
        EXPECT_FALSE(invalid);
        // A "#" directly followed by text marks an example; "# " starts prose. Cutting off the "#"
        // gives the line a user would get by enabling the example. New prose in the file must
        // therefore keep the space.
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ') {
            parsed(line.c_str() + 1);
            ++examples;
        }
    }
    // Guards against the loop finding no examples and passing without a check.
    EXPECT_EQ(examples, 4);
}

TEST(ZuCronjobDueTest, TimeFieldsAndEventPasses)
{
    const Crontab daily = parsed("30 2 * * * exec x");
    // After the entry come the pass and then minute, hour, day, month and weekday: here 02:30 on
    // 17 December, weekday 4. Pass 0 is the ordinary one of each minute.
    EXPECT_TRUE(ZuCronjob::isDue(daily, 0, 30, 2, 17, 12, 4));
    EXPECT_FALSE(ZuCronjob::isDue(daily, 0, 31, 2, 17, 12, 4));
    // Time-due entries run on the event passes too.
    EXPECT_TRUE(ZuCronjob::isDue(daily, ZuCronjob::EVENT_STOP, 30, 2, 17, 12, 4));

    const Crontab sundayNoon = parsed("0 12 * * 0 exec x");
    EXPECT_TRUE(ZuCronjob::isDue(sundayNoon, 0, 0, 12, 20, 12, 0));
    EXPECT_FALSE(ZuCronjob::isDue(sundayNoon, 0, 0, 12, 21, 12, 1));

    // True at minutes 0, 15, 30 and 45 and at no other.
    const Crontab quarter = parsed("*/15 * * * * http://h/");
    for (int minute = 0; minute < 60; ++minute)
        EXPECT_EQ(ZuCronjob::isDue(quarter, 0, minute, 5, 1, 1, 1), minute % 15 == 0) << minute;

    // The parser accepts 75, but no minute equals it and it does not wrap round to 15, so the
    // entry never runs.
    const Crontab outOfRange = parsed("75 * * * * exec x");
    for (int minute = 0; minute < 60; ++minute)
        EXPECT_FALSE(ZuCronjob::isDue(outOfRange, 0, minute, 5, 1, 1, 1));

    // Which event entries each pass runs.
    const int passes[] = {0, ZuCronjob::EVENT_STARTUP, ZuCronjob::EVENT_SHUTDOWN,
                          ZuCronjob::EVENT_START, ZuCronjob::EVENT_STOP};
    // The columns follow the order of passes above. The startup pass also runs "@start" entries
    // and the shutdown pass also runs "@stop" entries, but not the other way round.
    const std::map<std::string, std::vector<bool>> expected = {
        {"@startup", {false, true, false, false, false}},
        {"@shutdown", {false, false, true, false, false}},
        {"@start", {false, true, false, true, false}},
        {"@stop", {false, false, true, false, true}},
    };
    for (const auto& [event, runs] : expected) {
        const Crontab entry = parsed((event + " * * * * http://h/").c_str());
        for (size_t i = 0; i < 5; ++i)
            EXPECT_EQ(ZuCronjob::isDue(entry, passes[i], 0, 0, 1, 1, 0), runs[i])
                << event << " on pass " << passes[i];
    }
    // An event entry's other fields still have to match.
    const Crontab noonStart = parsed("@start 12 * * * http://h/");
    // The pass fits, but the hour is 11 and the entry asks for 12.
    EXPECT_FALSE(ZuCronjob::isDue(noonStart, ZuCronjob::EVENT_START, 0, 11, 1, 1, 0));
}

TEST(ZuCronjobTickerTest, EveryMinuteOnceWhateverTheClockDoes)
{
    // The ticker remembers the last minute it reported, so the calls below build on each other and
    // their order matters.
    ZuCronjob::MinuteTicker ticker;
    const std::int64_t day = 1796774400000;  // a midnight, UTC
    int passes = 0;
    // Wake-ups a few milliseconds after each boundary, and spurious ones in between.
    for (std::int64_t minute = 0; minute < 24 * 60; ++minute) {
        const std::int64_t at = day + minute * 60000;
        passes += ticker.due(at + 5) ? 1 : 0;
        passes += ticker.due(at + 20000) ? 1 : 0;
        passes += ticker.due(at + 59999) ? 1 : 0;
    }
    // Three wake-ups a minute make 4320 calls, of which only the first in each minute counts:
    // 1440.
    EXPECT_EQ(passes, 24 * 60);

    // A jump forward runs the minute it lands in once; a jump back runs its minute once too.
    const std::int64_t later = day + 3 * 3600000;
    EXPECT_TRUE(ticker.due(later + 100));
    EXPECT_FALSE(ticker.due(later + 200));
    // One hour back is a lower minute than the last one reported and is still due. A test for
    // "later than the last" would leave the scheduler silent until the clock had caught up.
    EXPECT_TRUE(ticker.due(later - 3600000));
    EXPECT_FALSE(ticker.due(later - 3600000 + 30000));
    EXPECT_TRUE(ticker.due(later - 3600000 + 60000));

    // The result runs from 1 to 60000 and is never 0: on the boundary itself a whole minute is
    // left, so a sleeping loop cannot spin. At -1, the last millisecond before the epoch, a plain
    // C++ remainder would be negative and give 60001 instead of 1.
    EXPECT_EQ(ZuCronjob::MinuteTicker::untilNextMinute(day), 60000);
    EXPECT_EQ(ZuCronjob::MinuteTicker::untilNextMinute(day + 59999), 1);
    EXPECT_EQ(ZuCronjob::MinuteTicker::untilNextMinute(-1), 1);
}

// Records every log line and exception text; tests wait for a line with a deadline.
class RecordingControl : public testsupport::SilentControl {
public:
    void log(const char* message, int level, const ConnectionInfo*) override
    {
        // The level comes first, so a test can ask for "-1 Cronjob failed" and match level and
        // text together.
        record(std::to_string(level) + " " + message);
    }
    void logException(const ZuException& e, const ConnectionInfo*) override
    {
        record(std::string("exception ") + e.getMessage());
    }
    // Returns at once if the line is already there, so a job that finishes before the call is not
    // missed. False means the deadline passed.
    bool waitFor(const std::string& text, int seconds = 20)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return has(text); });
    }
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return has(text);
    }

private:
    void record(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
        changed.notify_all();
    }
    // Finds the text anywhere in a recorded line. The caller must hold the mutex; locking it here
    // again would deadlock, as it is not recursive.
    bool has(const std::string& text) const
    {
        for (const std::string& line : lines) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    }
    // Guards lines, which are written by whichever thread logs and read by the test.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
};

class ZuCronjobRunTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and the test name keep test processes running side by side out of each
        // other's folders.
        folder = std::filesystem::temp_directory_path() /
                 ("cron-test-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder / "cfg");
        job.setBaseFolder(folder.c_str());
        job.setControl(&control);
    }
    void TearDown() override
    {
        // Stops before the folder goes, since a command may still be writing into it. A test that
        // has stopped the job itself makes this the second call.
        job.stop(false);
        std::filesystem::remove_all(folder);
    }
    // Replaces the whole crontab; it has to be called before start. The temporary stream is closed
    // at the end of the statement, so the text is on file by then.
    void crontab(const std::string& text)
    {
        std::ofstream(folder / "cfg" / "crontab.txt") << text;
    }
    std::string path(const char* name) const { return (folder / name).string(); }
    // A missing file reads as an empty string, so a command that never ran fails the comparison.
    std::string read(const char* name) const
    {
        std::ifstream in(folder / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::filesystem::path folder;
    // Declared before job, and so destroyed after it, because job is given its address.
    RecordingControl control;
    ZuCronjob job;
};

TEST_F(ZuCronjobRunTest, CommandJobWithoutTimeOutSettingRunsToItsEnd)
{
    // The configuration reader gives 0 for a missing key: that means one hour, not "at once".
    job.setTimeout(0);
    // The short sleep makes the command outlast a time-out of zero, which would show up as
    // "Process Timeout".
    crontab("@start * * * * exec /bin/sh -c \"sleep 0.3; printf done > " + path("done") + "\"\n");
    job.start(false);
    ASSERT_TRUE(control.waitFor("0 Cronjob executed: /bin/sh -c"));
    EXPECT_EQ(read("done"), "done");
    EXPECT_FALSE(control.contains("Process Timeout"));
}

TEST_F(ZuCronjobRunTest, TimedOutChildRunsOnUntilTheStopKillsItsGroup)
{
    // Must run out well before both the 60 second sleep and the 20 seconds that waitFor allows.
    job.setTimeout(200);
    // The shell writes its own id ($$) and that of its background child ($!), then waits, so that
    // both are alive when the time-out comes. The "@stop" line leaves a mark of the stop pass.
    crontab("@start * * * * exec /bin/sh -c \"sleep 60 & echo $$ $! > " + path("pids") +
            "; wait\"\n@stop * * * * exec /bin/sh -c \"printf stopped > " + path("stop") +
            "\"\n");
    job.start(false);
    // The report names the job's line of the file, its text and the reason.
    ASSERT_TRUE(control.waitFor("-1 Cronjob failed: cfg/crontab.txt line 1: @start * * * * exec "
                                "/bin/sh -c \"sleep 60 & echo $$ $! > " + path("pids") +
                                "; wait\": Process Timeout: /bin/sh -c"));
    std::istringstream pids(read("pids"));
    pid_t shell = 0, sleeper = 0;
    pids >> shell >> sleeper;
    ASSERT_GT(shell, 0);
    ASSERT_GT(sleeper, 0);
    // Signal 0 sends nothing and only tells whether the process exists.
    EXPECT_EQ(::kill(sleeper, 0), 0) << "a timed-out job keeps running";

    job.stop(false);
    // The stop pass ran in this thread, after the group (the shell and its background child)
    // was killed.
    EXPECT_EQ(read("stop"), "stopped");
    // A killed process still counts as existing until its parent has collected it, and the child's
    // parent dies with the group. So its end is polled for instead of being expected at once.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::kill(sleeper, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(sleeper, 0), 0);
    EXPECT_NE(::kill(shell, 0), 0);
}

TEST_F(ZuCronjobRunTest, InvalidLinesAreReportedAndTheOthersRun)
{
    crontab("1 2 3 4 5\n@startup * * * * exec /bin/sh -c \"printf up > " + path("up") +
            "\"\n@start * * * * exec /bin/sh -c \"printf start > " + path("start") + "\"\n");
    // With true the startup pass runs, which takes in the "@startup" and the "@start" line alike.
    job.start(true);
    // This is the last line of the crontab, so the checks below count on the two lines before it
    // being dealt with by now.
    ASSERT_TRUE(control.waitFor("Cronjob executed: /bin/sh -c \"printf start"));
    EXPECT_TRUE(control.contains("-1 Invalid crontab: 1 2 3 4 5"));
    EXPECT_EQ(read("up"), "up");
}

}  // namespace
