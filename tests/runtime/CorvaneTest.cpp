/*
 * Runs a Corvane manager with fake listeners, workers, FTP service, scheduler and process pool,
 * and checks the order in which it drives them. The fakes and the control append lines to one
 * shared Journal, and a test waits for the line that marks a state before it looks at the others.
 * CorvaneTest::components() wires the fakes together, and failingStarts sets how often a chosen
 * listener throws on its start. AutostartCorvaneTest does the same with -autostart on the command
 * line, where a failed start is tried again.
 */
#include "RuntimeTestSupport.h"

#include "common/SilentControl.h"
#include "runtime/UniversalServerCFG.h"
#include "runtime/Corvane.h"

#include "ZuException.h"
#include "ZuSocket.h"
#include "ZuSystem.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// What the components and the control saw, in order.
class Journal {
public:
    // Events can arrive while the test thread is reading, so each access to the list takes the
    // lock.
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> guard(lock);
        events.push_back(event);
    }
    // Returns a copy, so the caller can walk through it without the lock while more events are
    // added.
    std::vector<std::string> get()
    {
        std::lock_guard<std::mutex> guard(lock);
        return events;
    }
    // Looks through a copy of the list every 10 ms until an event equals the text or the time is
    // up. The list is read before the clock, so even a timeout of 0 gives one look. An event from
    // before the call counts as well, so the journal has to be cleared before waiting for a second
    // occurrence.
    bool waitFor(const std::string& event, int timeoutMs = 5000)
    {
        // steady_clock does not jump when the system time is set, so the timeout keeps its length.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            for (const std::string& e : get()) {
                if (e == event)
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        events.clear();
    }

private:
    std::mutex lock;
    std::vector<std::string> events;
};

// Keeps the settings it is given and opens no socket. The host:port text made from them identifies
// it in the journal and is what failingHost is compared with.
class FakeListener : public HttpListener {
public:
    // failingHost fails to start failures times (a negative count: always).
    FakeListener(Journal& journal, const std::string& failingHost, std::atomic<int>& failures)
        : journal(journal)
        , failingHost(failingHost)
        , failures(failures)
    {
    }
    // The worker count begins again here because a later start reuses the listener object; workers
    // added before must not be counted twice.
    void configure(CorvaneControl*, const UniversalServerCFG& s) override
    {
        settings = s;
        workers = 0;
        journal.add("configure " + name() + (s.ssl ? " tls" : ""));
    }
    const UniversalServerCFG& getConfig() const override { return settings; }
    void addWorker(HttpWorker*) override { ++workers; }
    void start() override
    {
        // A positive count is used up by one per failed start, so 1 fails once and then lets the
        // next start pass. The exception leaves before the journal line is written, so "start
        // host:port" stands for a start that worked.
        if (name() == failingHost && failures != 0) {
            if (failures > 0)
                --failures;
            throw ZuSocketException(("Cannot bind to " + name()).c_str(), -2);
        }
        journal.add("start " + name());
    }
    // Logs the stop of a listener that never started as well, which shows that the manager stops
    // all of them after a failure.
    void stop(bool join, ZuULong ms) override
    {
        journal.add("stop " + name() + (join ? " join " : " ") + std::to_string(ms));
    }
    std::string name() const { return std::string(settings.host) + ":" + std::to_string(settings.port); }

    Journal& journal;
    std::string failingHost;
    // Belongs to the fixture, so a test can set it between two runs and the reused listener sees
    // the new count.
    std::atomic<int>& failures;
    UniversalServerCFG settings;
    int workers = 0;
};

class FakeWorker : public HttpWorker {
public:
    explicit FakeWorker(Journal& journal) : journal(journal) {}
    void configure(CorvaneControl*, const ServerCFG& cfg) override
    {
        // The thread count in the line shows which configuration reached the worker, 3 in the
        // first start and 5 in a later one.
        journal.add("worker configure " + std::to_string(cfg.threads));
    }
    void start() override { journal.add("worker start"); }
    void stop(bool, ZuULong) override { journal.add("worker stop"); }
    bool isBusy() const override { return busy; }

    Journal& journal;
    // Atomic because a test sets it during a run, when the manager may be reading it for the
    // status.
    std::atomic<bool> busy{false};
};

class FakeFtp : public FtpService {
public:
    explicit FakeFtp(Journal& journal) : journal(journal) {}
    // Reports success without opening the file, so runs with this fake need no cfg/ftp.txt.
    bool load(const char* path, const char* host, const char*, std::vector<ZuString>&) override
    {
        journal.add(std::string("ftp load ") + path + " " + host);
        return true;
    }
    void start(CorvaneControl*) override { journal.add("ftp start"); }
    void stop(bool, ZuULong) override { journal.add("ftp stop"); }
    Journal& journal;
};

class FakeScheduler : public JobScheduler {
public:
    explicit FakeScheduler(Journal& journal) : journal(journal) {}
    void setControl(CorvaneControl*) override {}
    void setTimeout(int) override {}
    void setHTTPTimeout(int) override {}
    // The first start of a manager is journalled as "first", a start after an earlier run as
    // "again".
    void start(bool atProgramStart) override
    {
        journal.add(std::string("scheduler start ") + (atProgramStart ? "first" : "again"));
    }
    // "end" is what a stop file leads to, "stop" what a call of the manager's stop() leads to.
    void stop(bool programEnd) override
    {
        journal.add(std::string("scheduler stop ") + (programEnd ? "end" : "stop"));
    }
    Journal& journal;
};

// One object plays both roles; components() points the pool and the TLS registry at it.
class FakeProcesses : public FastCgiPool, public TlsContextRegistry {
public:
    explicit FakeProcesses(Journal& journal) : journal(journal) {}
    void createJobObject() override {}
    void setMaxProcesses(int count) override { journal.add("fcgi max " + std::to_string(count)); }
    void stopAll() override { journal.add("fcgi stopAll"); }
    // A fixed number, which has to come out in the status file as fcgi_processes = 2.
    ZuULong getProcessCount() const override { return 2; }
    void freeAll() override { journal.add("tls freeAll"); }
    Journal& journal;
};

class JournalControl : public testsupport::SilentControl {
public:
    explicit JournalControl(Journal& journal) : journal(journal) {}
    void restart() override { journal.add("restart"); }
    void onStarted() override { journal.add("onStarted"); }
    void onStopped() override { journal.add("onStopped"); }
    void log(const char* message, int level, const ConnectionInfo*) override
    {
        std::string text(message);
        // The reverse look-up's answer depends on the machine.
        if (text.rfind("Listening on ", 0) == 0 || text.rfind("Document path: ", 0) == 0)
            return;
        journal.add("log " + std::to_string(level) + " " + text);
    }
    Journal& journal;
};

class CorvaneTest : public ProgramFolderTest {
protected:
    void SetUp() override
    {
        ProgramFolderTest::SetUp();
        std::filesystem::create_directory("log");
        // Two HTTP hosts and one HTTPS host give three listeners, and three threads give three
        // workers; the expected event lists build on these numbers.
        cfg.httpHost = "127.0.0.1,127.0.0.2";
        cfg.httpPort = 8080;
        cfg.httpsHost = "127.0.0.3";
        cfg.httpsPort = 8443;
        cfg.threads = 3;
    }
    // The factories capture this and refer to the fixture's members, so the fixture must outlive
    // the manager. A manager that is a local of the test body is gone before the fixture is.
    ServerComponents components(const std::string& failingHost = "")
    {
        ServerComponents c;
        c.createListener = [this, failingHost] {
            auto listener = std::make_unique<FakeListener>(journal, failingHost, failingStarts);
            // The caller of the factory becomes the owner; the pointer kept here lets a test
            // inspect the object later.
            listeners.push_back(listener.get());
            return listener;
        };
        c.createWorker = [this] {
            auto worker = std::make_unique<FakeWorker>(journal);
            workers.push_back(worker.get());
            return worker;
        };
        c.createFtpServer = [this] { return std::make_unique<FakeFtp>(journal); };
        c.createScheduler = [this] { return std::make_unique<FakeScheduler>(journal); };
        // Handed over as a pointer to a fixture member and not through a factory, so the object is
        // not tied to the life of one manager.
        c.fastCgiPool = &processes;
        c.tlsRegistry = &processes;
        return c;
    }

    // The events from the first one that equals first up to the first one that equals last.
    std::vector<std::string> eventsBetween(const std::string& first, const std::string& last)
    {
        std::vector<std::string> events = journal.get();
        auto from = std::find(events.begin(), events.end(), first);
        // The search begins at from, so an earlier event equal to last is passed over. If last is
        // missing, the rest of the list is returned; if first is missing, the result is empty.
        auto to = std::find(from, events.end(), last);
        return std::vector<std::string>(from, to == events.end() ? to : to + 1);
    }

    // -1 makes the host named in components() fail at each start. With the default empty name no
    // listener matches, and the value has no effect.
    std::atomic<int> failingStarts{-1};
    // Must stay before processes and control: members are initialised in the order of their
    // declaration, and those two bind a reference to it.
    Journal journal;
    FakeProcesses processes{journal};
    JournalControl control{journal};
    ServerCFG cfg;
    // In order of creation, and valid only while the manager that owns the objects lives.
    std::vector<FakeListener*> listeners;
    std::vector<FakeWorker*> workers;
};

TEST_F(CorvaneTest, StartsSupervisesAndShutsDownInOrder)
{
    Corvane manager(components());
    manager.setConfig(&control, cfg);
    ASSERT_TRUE(manager.start());
    // A true from start() does not mean that the listeners run: it is returned even when one of
    // them cannot bind. onStarted is the event that tells it.
    ASSERT_TRUE(journal.waitFor("onStarted"));
    // With join set the call waits for the end of the run, so the journal can be compared as a
    // whole right afterwards.
    manager.stop(true, 5000);
    EXPECT_FALSE(manager.isActive());
    EXPECT_FALSE(manager.hasFailed());

    // One complete run. Listeners and workers are configured before any listener starts, the
    // scheduler starts only after the last listener, and the TLS contexts are freed only after all
    // listeners have been stopped.
    std::vector<std::string> expected = {
        "configure 127.0.0.1:8080", "configure 127.0.0.2:8080", "configure 127.0.0.3:8443 tls",
        "worker configure 3", "worker start", "worker configure 3", "worker start",
        "worker configure 3", "worker start",
        "fcgi max 15",
        "ftp load cfg/ftp.txt 127.0.0.1", "ftp start",
        "log 1 Start HTTP-Server: Host=127.0.0.1, Port=8080 ...", "start 127.0.0.1:8080",
        "log 1 Start HTTP-Server: Host=127.0.0.2, Port=8080 ...", "start 127.0.0.2:8080",
        "log 1 Start HTTPS-Server: Host=127.0.0.3, Port=8443 ...", "start 127.0.0.3:8443",
        "scheduler start first", "onStarted",
        // The stop jobs run while the listeners still answer.
        "scheduler stop stop",
        "stop 127.0.0.1:8080 join 1000", "stop 127.0.0.2:8080 join 1000",
        "stop 127.0.0.3:8443 join 1000",
        "tls freeAll", "fcgi stopAll", "ftp stop", "onStopped"};
    EXPECT_EQ(journal.get(), expected);
    // Each listener gets the entire pool: the three listeners share the same three workers.
    for (FakeListener* listener : listeners)
        EXPECT_EQ(listener->workers, 3);

    std::string status = readFile("log/current_status.log");
    std::istringstream lines(status);
    // One pattern per line, in the order of the file. They are regular expressions because dates,
    // memory and times differ between runs; regex_match() must cover the full line, so extra text
    // fails too.
    const std::vector<std::string> patterns = {
        "status_date = [A-Z][a-z]{2} [A-Z][a-z]{2} [0-9]{2} [0-9:]{8} [0-9]{4}",
        "server_software = Corvane with PHP 5\\.4\\.3 V2\\.0 \\(PHPBuildIn\\) \\(SSL\\) \\(FTP\\) "
        "\\(\\.htaccess\\) \\(DNS\\)",
        "http_host\\(1\\) = 127\\.0\\.0\\.1:8080", "http_host\\(2\\) = 127\\.0\\.0\\.2:8080",
        "https_host\\(1\\) = 127\\.0\\.0\\.3:8443", "process_id = " + std::to_string(getpid()),
        "process_memory = [1-9][0-9]*", "running_since = [A-Z][a-z]{2} .* [0-9]{4}",
        "running_since_sec = [0-9]+", "threads_total = 3", "threads_working = 0",
        "fcgi_processes = 2"};
    std::string line;
    for (const std::string& pattern : patterns) {
        ASSERT_TRUE(std::getline(lines, line)) << pattern;
        // back() and pop_back() are undefined on an empty string, so the test has to end here if
        // the line is empty.
        ASSERT_FALSE(line.empty());
        // getline() cuts at the line feed only, so the carriage return of the CRLF is still there.
        // It is checked and then removed, or the pattern would not match.
        EXPECT_EQ(line.back(), '\r') << line;
        line.pop_back();
        EXPECT_TRUE(std::regex_match(line, std::regex(pattern))) << line;
    }
    // A further read must fail, which proves that the file holds no line beyond the patterns.
    EXPECT_FALSE(std::getline(lines, line));
    EXPECT_FALSE(exists("log/current_status.log.tmp"));
}

TEST_F(CorvaneTest, StatusCountsBusyWorkersAndShowsTheDnsAddress)
{
    cfg.enableDNSServer = true;
    cfg.dnsServerIP = "127.0.0.53";
    // With HTTPS off, http_host(2) is the last host line, and the DNS address follows it directly.
    cfg.noHTTPS = true;
    // Declared before the manager because the callback holds a reference to it: locals are
    // destroyed in reverse order, so the counter outlives the manager.
    std::atomic<ZuULong> loopScripts{0};
    ServerComponents parts = components();
    parts.countLoopScripts = [&loopScripts] { return loopScripts.load(); };
    Corvane manager(parts);
    manager.setConfig(&control, cfg);
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(journal.waitFor("onStarted"));
    // One busy worker of three gives threads_working = 1. The two loop scripts set later are added
    // to it, so the second text shows 1 + 2 = 3.
    workers[1]->busy = true;
    manager.writeStatus(ZuDate());
    // Has to be read before the next writeStatus() and before stop(), since both write the same
    // file again.
    std::string status = readFile("log/current_status.log");
    // Scripts that the event loops run count as work too.
    loopScripts = 2;
    manager.writeStatus(ZuDate());
    std::string withScripts = readFile("log/current_status.log");
    manager.stop(true, 5000);
    EXPECT_EQ(status.find("https_host"), std::string::npos);
    EXPECT_NE(status.find("http_host(2) = 127.0.0.2:8080\r\ndns_server_ip = 127.0.0.53\r\n"
                          "process_id = "),
              std::string::npos);
    EXPECT_NE(status.find("\r\nthreads_working = 1\r\n"), std::string::npos);
    EXPECT_NE(withScripts.find("\r\nthreads_working = 3\r\n"), std::string::npos);
}

TEST_F(CorvaneTest, AListenerThatCannotBindEndsTheRunWithErrors)
{
    // failingStarts is still -1, so this listener cannot start, and without -autostart the first
    // failure ends the run.
    Corvane manager(components("127.0.0.2:8080"));
    manager.setConfig(&control, cfg);
    ASSERT_TRUE(manager.start());
    // In a failed run this line comes even after onStopped, so once it is there the list is
    // complete.
    ASSERT_TRUE(journal.waitFor("log 0 Finished with errors. See log/error.log"));
    manager.stop(true, 5000);
    EXPECT_TRUE(manager.hasFailed());
    std::vector<std::string> events = journal.get();
    // Takes the last 11 events, as many as expected holds; the configure and worker lines before
    // them are left out.
    std::vector<std::string> tail(events.end() - 11, events.end());
    // The third listener is stopped although it was never started: the failure of the second ended
    // the pass before its turn.
    std::vector<std::string> expected = {
        "start 127.0.0.1:8080", "log 1 Start HTTP-Server: Host=127.0.0.2, Port=8080 ...",
        "log -1 Cannot bind to 127.0.0.2:8080", "stop 127.0.0.1:8080 join 1000",
        "stop 127.0.0.2:8080 join 1000", "stop 127.0.0.3:8443 join 1000", "tls freeAll",
        "fcgi stopAll", "ftp stop", "onStopped", "log 0 Finished with errors. See log/error.log"};
    EXPECT_EQ(tail, expected);
    for (const std::string& e : events) {
        EXPECT_NE(e, "onStarted");
        EXPECT_NE(e.rfind("scheduler", 0), 0u) << e;  // the scheduler never started
    }
    // The status file is written at the shutdown all the same.
    EXPECT_NE(readFile("log/current_status.log").find("threads_working = 0\r\n"), std::string::npos);
}

// The desktop program started with the system: its command line holds "-autostart".
class AutostartCorvaneTest : public CorvaneTest {
protected:
    // The base class is set up first and taken down last, so ZuSystem runs only inside the
    // fixture's life.
    void SetUp() override
    {
        CorvaneTest::SetUp();
        ZuSystem::startup("Corvane test", nullptr, nullptr, "-autostart", 10, 0);
    }
    void TearDown() override
    {
        ZuSystem::shutdown();
        CorvaneTest::TearDown();
    }
};

TEST_F(AutostartCorvaneTest, AListenerThatCannotStartIsRetriedOnlyInTheFirstRun)
{
    // The first attempt counts this down to 0, so the second one succeeds.
    failingStarts = 1;
    Corvane manager(components("127.0.0.2:8080"));
    manager.setConfig(&control, cfg);
    ASSERT_TRUE(manager.start());
    // onStarted cannot come before the pause between the two attempts is over, so the timeout is
    // that pause plus 30 seconds.
    ASSERT_TRUE(journal.waitFor("onStarted", Corvane::START_RETRY_WAIT_MS + 30000));
    manager.stop(true, 5000);
    EXPECT_FALSE(manager.hasFailed());
    // After the wait the error is logged and the whole pass runs again; the listener that
    // already runs is started again (a running listener stays as it is).
    std::vector<std::string> expected = {
        "log 1 Start HTTP-Server: Host=127.0.0.2, Port=8080 ...",
        "log -1 Cannot bind to 127.0.0.2:8080", "log 1 Webserver starting ...",
        "ftp load cfg/ftp.txt 127.0.0.1", "ftp start",
        "log 1 Start HTTP-Server: Host=127.0.0.1, Port=8080 ...", "start 127.0.0.1:8080",
        "log 1 Start HTTP-Server: Host=127.0.0.2, Port=8080 ...", "start 127.0.0.2:8080",
        "log 1 Start HTTPS-Server: Host=127.0.0.3, Port=8443 ...", "start 127.0.0.3:8443",
        "scheduler start first", "onStarted"};
    EXPECT_EQ(eventsBetween(expected.front(), expected.back()), expected);

    // The automatic start is over: a later start fails at once.
    journal.clear();
    // The first run used the count up. With 1 a second attempt would succeed, so ending with
    // errors proves that none was made.
    failingStarts = 1;
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(journal.waitFor("log 0 Finished with errors. See log/error.log"));
    manager.stop(true, 5000);
    EXPECT_TRUE(manager.hasFailed());
    std::vector<std::string> failed = {"log 1 Start HTTP-Server: Host=127.0.0.2, Port=8080 ...",
                                       "log -1 Cannot bind to 127.0.0.2:8080"};
    EXPECT_EQ(eventsBetween(failed.front(), failed.back()), failed);
}

TEST_F(AutostartCorvaneTest, AStopDuringTheWaitGivesUp)
{
    Corvane manager(components("127.0.0.2:8080"));
    manager.setConfig(&control, cfg);
    ASSERT_TRUE(manager.start());
    // This line is logged just before the listener's start, so the stop() below falls into the
    // attempt or into the wait after it.
    ASSERT_TRUE(journal.waitFor("log 1 Start HTTP-Server: Host=127.0.0.2, Port=8080 ..."));
    manager.stop(true, 5000);
    EXPECT_FALSE(manager.isActive());
    EXPECT_TRUE(manager.hasFailed());
    // There is no second pass in the list: the stop ends the wait, and the run closes like one
    // that failed without a retry.
    std::vector<std::string> expected = {
        "log 1 Start HTTP-Server: Host=127.0.0.2, Port=8080 ...",
        "log -1 Cannot bind to 127.0.0.2:8080", "stop 127.0.0.1:8080 join 1000",
        "stop 127.0.0.2:8080 join 1000", "stop 127.0.0.3:8443 join 1000", "tls freeAll",
        "fcgi stopAll", "ftp stop", "onStopped", "log 0 Finished with errors. See log/error.log"};
    EXPECT_EQ(eventsBetween(expected.front(), expected.back()), expected);
}

TEST_F(CorvaneTest, ALaterStartKeepsThePoolAndAStopFileEndsTheRunAsProgramEnd)
{
    Corvane manager(components());
    manager.setConfig(&control, cfg);
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(journal.waitFor("onStarted"));
    manager.stop(true, 5000);
    journal.clear();

    // The new count reaches the three existing workers as configuration but does not enlarge the
    // pool.
    cfg.threads = 5;
    writeFile("stop", "");  // left over: removed by the start
    manager.setConfig(&control, cfg);
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(journal.waitFor("onStarted"));
    EXPECT_FALSE(exists("stop"));
    writeFile("stop", "");
    // The stop file alone brings this about, since stop() is called only afterwards.
    ASSERT_TRUE(journal.waitFor("onStopped"));
    manager.stop(true, 5000);
    std::vector<std::string> events = journal.get();
    int configured = 0;
    // The comparison gives 0 or 1, so the sum is the number of matching lines.
    for (const std::string& e : events)
        configured += e == "worker configure 5";
    EXPECT_EQ(configured, 3);  // the pool made at the first start
    EXPECT_EQ(workers.size(), 3u);
    EXPECT_EQ(listeners.size(), 3u);  // listener objects are reused
    auto has = [&events](const char* e) {
        return std::find(events.begin(), events.end(), e) != events.end();
    };
    EXPECT_TRUE(has("scheduler start again"));
    EXPECT_TRUE(has("log 1 Stop signal received"));
    EXPECT_TRUE(has("scheduler stop end"));
    EXPECT_TRUE(exists("stop"));  // a stop file stays until the next start
}

TEST_F(CorvaneTest, WithoutSubsystemsItStillNeedsTheFtpSettingsAndGuardsItsFolders)
{
    // The test makes this folder and SetUp() makes log, so the places for the markers checked
    // below exist.
    std::filesystem::create_directories("cfg/ssl/key");
    // The braces matter: with parentheses this line would declare a function. No fakes are plugged
    // in, so the events come from the control alone.
    Corvane manager{ServerComponents()};
    manager.setConfig(&control, cfg);
    ASSERT_TRUE(manager.start());
    // Even with no FTP service plugged in the settings file is needed, and its absence ends the
    // run.
    ASSERT_TRUE(journal.waitFor("log 0 Finished with errors. See log/error.log"));
    manager.stop(true, 5000);
    std::vector<std::string> events = journal.get();
    EXPECT_NE(std::find(events.begin(), events.end(), "log -1 File not found: cfg/ftp.txt"),
              events.end());
    for (const char* marker : {"cfg/forbidden", "cfg/ssl/key/forbidden", "log/forbidden"})
        EXPECT_TRUE(exists(marker)) << marker;

    journal.clear();
    // With the file present the same manager starts normally, and hasFailed() goes back to false
    // after the earlier failure.
    writeFile("cfg/ftp.txt", "enableFTPServer=false\n");
    ASSERT_TRUE(manager.start());
    ASSERT_TRUE(journal.waitFor("onStarted"));
    manager.stop(true, 5000);
    EXPECT_FALSE(manager.hasFailed());
}

}  // namespace
