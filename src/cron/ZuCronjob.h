#pragma once
// ZuCronjob: the scheduler of cfg/crontab.txt. Once a minute, at each minute boundary of the
// clock, it reads the file anew and runs every entry whose time fields match the local time; it
// also runs the entries marked "@startup", "@shutdown", "@start" and "@stop" at those moments. A
// job runs a command line as a child process ("exec") or fetches a URL and may save the body.
//
// Line format: minute hour day month weekday command argument...
//   minute, hour, day, month: a number, "*", or "*/N" (every N); minute also "@startup",
//   "@shutdown", "@start" or "@stop"; weekday: a number (0 Sunday) or "*".
//   command: "exec" (any case) with a command line as argument (run without a shell: double
//   quotes group a word), or a URL with an optional file name that receives the response body.
//   Relative paths start from the program folder (the process's current directory).
//
// A job that fails is reported in one error line that names its line of the file, the line's
// text and the reason ("Cronjob failed: cfg/crontab.txt line 3: ...: the folder feeds does not
// exist in /opt/corvane ...").
//
// The server manager owns one scheduler: start() at every server start, stop() at every stop.

#include "runtime/ServerComponents.h"

#include "ZuLinkedList.h"
#include "ZuString.h"
#include "ZuThread.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class CorvaneControl;
class ZuException;
class HTTPClient;
class Process;

class ZuCronjob : public ZuRunable, public JobScheduler {
public:
    // Event values of the minute field, and the pass codes of execute().
    static constexpr int PASS_REGULAR = 0;
    static constexpr int EVENT_STARTUP = -2;
    static constexpr int EVENT_SHUTDOWN = -3;
    static constexpr int EVENT_START = -4;
    static constexpr int EVENT_STOP = -5;
    // What a missing or 0 time-out setting means: one hour.
    static constexpr int DEFAULT_TIMEOUT = 3600000;
    // The most requests one URL job makes (the first and up to four redirects).
    static constexpr int MAX_REQUESTS = 5;
    // How often a command job's wait looks at the stop flag, and how long stop() waits for the
    // thread before it gives it up.
    static constexpr int STOP_STEP_MS = 100;
    static constexpr ZuULong STOP_JOIN_MS = 5000;

    // One line of the file.
    struct Crontab {
        int minute = -1;
        bool minuteStep = false;
        int hour = -1;
        bool hourStep = false;
        int day = -1;
        bool dayStep = false;
        int month = -1;
        bool monthStep = false;
        int weekday = -1;
        ZuString command;
        ZuString argument;
        // Where the entry came from, for the report of a failing job: the line's number in the
        // file (from 1) and its trimmed text.
        int lineNumber = 0;
        ZuString lineText;
    };

    // The local clock in milliseconds since 1970 (UTC); tests give their own.
    using Clock = std::function<std::int64_t()>;

    ZuCronjob();
    // stop(false); a child still running is killed.
    ~ZuCronjob() override;
    ZuCronjob(const ZuCronjob&) = delete;
    ZuCronjob& operator=(const ZuCronjob&) = delete;

    void setControl(CorvaneControl* control) override;
    // Milliseconds an exec job is waited for; 0 or less means one hour.
    void setTimeout(int ms) override;
    // Receive time-out of URL jobs; 0 or less means one hour.
    void setHTTPTimeout(int ms) override;
    // Starts the thread unless it runs; its first pass runs the "@startup" entries when
    // atProgramStart, else the "@start" entries. Called by the server manager's thread.
    void start(bool atProgramStart) override;
    // Ends the thread (a running job is ended: its child killed, its connection closed), then
    // runs the "@shutdown" (programEnd) or "@stop" pass in the caller's thread. Nothing when the
    // thread is not running.
    void stop(bool programEnd) override;

    // Runs every entry that the pass selects, at the local time of unixSeconds.
    void execute(int pass, std::int64_t unixSeconds);
    // The folder that holds cfg/crontab.txt (default: the program folder).
    void setBaseFolder(const char* folder) { baseFolder.assign(folder); }
    void setClock(Clock clock) { now = std::move(clock); }

    // Parses one line; false for an empty line or a comment (nothing to report). An invalid line
    // (fewer than six fields, a step of 0, control bytes, invalid UTF-8) sets invalid and returns
    // false.
    static bool parseLine(const ZuString& line, Crontab& entry, bool& invalid);
    // Whether entry runs in the pass at these local time fields (weekday 0 Sunday).
    static bool isDue(const Crontab& entry, int pass, int minute, int hour, int day, int month,
                      int weekday);

    // Decides the passes of the loop: a pass in every minute of the clock once, however the
    // clock moves (a jump forward runs the current minute, not the skipped ones; a jump back runs
    // the minute it lands in).
    class MinuteTicker {
    public:
        // True when a pass is due at nowMillis; records it.
        bool due(std::int64_t nowMillis);
        // Milliseconds from nowMillis to the next minute boundary (1 to 60000).
        static std::int64_t untilNextMinute(std::int64_t nowMillis);

    private:
        std::int64_t lastMinute = INT64_MIN;
    };

private:
    void run() override;
    void readEntries();
    void runEntry(const Crontab& entry);
    void runExecJob(const Crontab& entry);
    void runURLJob(const Crontab& entry);
    void saveBody(const ZuString& path, const ZuString& body);
    void reportFailure(const Crontab& entry, const ZuException& e);
    void log(const char* text, int level);

    std::atomic<bool> stopFlag{false};
    std::atomic<bool> abortJobs{false};  // set by stop() until the thread has ended
    bool startedWithProgram = false;
    ZuLinkedList<Crontab> entries;
    std::mutex entriesLock;  // the stop pass reads the entries the thread read last
    CorvaneControl* control = nullptr;
    std::unique_ptr<Process> process;  // used by the thread, and by stop() once it has ended
    std::mutex jobLock;                // guards client: stop() aborts a running URL job
    HTTPClient* client = nullptr;
    int timeout = DEFAULT_TIMEOUT;
    int httpTimeout = DEFAULT_TIMEOUT;
    ZuString baseFolder;
    Clock now;
};

// The scheduler the server manager drives.
std::unique_ptr<JobScheduler> createJobScheduler();
