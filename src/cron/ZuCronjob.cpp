/*
 * Runs the jobs of the crontab file one after another on a single scheduler thread. run() wakes at
 * each minute boundary, has the file read again into entries, and execute() runs those that are
 * due: an external command or a URL fetch. stop() comes from another thread; it sets the flags,
 * interrupts the job in progress, waits for the thread and then runs the stop entries itself.
 * entriesLock guards the entry list and jobLock the pointer to the active HTTP client. A failing
 * job is logged and does not keep the next one from running.
 */
#include "cron/ZuCronjob.h"

#include "cron/HTTPClient.h"
#include "scripts/Process.h"

#include "runtime/CorvaneControl.h"

#include "OsFile.h"
#include "OsText.h"
#include "ZuDate.h"
#include "ZuException.h"
#include "ZuFile.h"
#include "ZuSystem.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::int64_t MINUTE_MS = 60000;

std::int64_t systemClock()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t floorDiv(std::int64_t value, std::int64_t divisor)
{
    // Integer division rounds toward zero, which would put -1 ms and 1 ms in the same minute. The
    // correction rounds down, so -1 / 60000 gives -1. The divisor must be positive.
    std::int64_t quotient = value / divisor;
    if (value % divisor != 0 && value < 0)
        --quotient;
    return quotient;
}

// The pieces of a line: cut at spaces (tabs count as spaces), empty pieces dropped.
std::vector<ZuString> splitFields(ZuString line)
{
    line.replace('\t', ' ');
    std::vector<ZuString> pieces;
    const char* text = line;
    const char* end = text + line.length();
    while (text < end) {
        const char* space = static_cast<const char*>(std::memchr(text, ' ', end - text));
        const char* pieceEnd = space != nullptr ? space : end;
        ZuString piece(text, static_cast<ZuULong>(pieceEnd - text));
        piece.trim();
        if (piece.length() > 0)
            pieces.push_back(piece);
        text = pieceEnd + 1;
    }
    return pieces;
}

int fieldValue(const ZuString& text)
{
    // -1 stands for "*" in the parsed fields; fieldMatches() and isDue() treat it as matching
    // whatever the clock shows.
    return text.equals("*") ? -1 : std::atoi(text);
}

int eventValue(const ZuString& text)
{
    static const struct {
        const char* name;
        int value;
    } events[] = {{"@startup", ZuCronjob::EVENT_STARTUP},
                  {"@shutdown", ZuCronjob::EVENT_SHUTDOWN},
                  {"@start", ZuCronjob::EVENT_START},
                  {"@stop", ZuCronjob::EVENT_STOP}};
    for (const auto& event : events) {
        if (text.equals(event.name))
            return event.value;
    }
    return 0;
}

// One of the four step-capable fields: "N", "*", "*/N" (a step) or "x/N" (the value N).
// False for a step of 0.
bool parseTimeField(const ZuString& piece, int& value, bool& step, bool isMinute)
{
    ZuString left, right;
    step = false;
    if (piece.split("/", left, right, true)) {
        step = left.equals("*");
        value = fieldValue(right);
        return !(step && value == 0);
    }
    if (isMinute) {
        const int event = eventValue(piece);
        if (event != 0) {
            value = event;
            return true;
        }
    }
    value = fieldValue(piece);
    return true;
}

bool fieldMatches(int value, bool step, int current)
{
    if (step)
        return value > 0 && current % value == 0;
    return value == -1 || value == current;
}

// Which event entries a pass runs: "@start" entries also run when the program starts, "@stop"
// entries also when it ends.
bool eventFitsPass(int event, int pass)
{
    switch (event) {
    case ZuCronjob::EVENT_STARTUP:
        return pass == ZuCronjob::EVENT_STARTUP;
    case ZuCronjob::EVENT_SHUTDOWN:
        return pass == ZuCronjob::EVENT_SHUTDOWN;
    case ZuCronjob::EVENT_START:
        return pass == ZuCronjob::EVENT_START || pass == ZuCronjob::EVENT_STARTUP;
    case ZuCronjob::EVENT_STOP:
        return pass == ZuCronjob::EVENT_STOP || pass == ZuCronjob::EVENT_SHUTDOWN;
    default:
        return false;
    }
}

bool hasControlBytes(const ZuString& line)
{
    // Read as uchar so that UTF-8 bytes from 0x80 up do not turn negative and pass for control
    // bytes. The tab is let through because it separates fields.
    const uchar* bytes = line.getBuf();
    for (ZuULong i = 0; i < line.length(); ++i) {
        if ((bytes[i] < 0x20 && bytes[i] != '\t') || bytes[i] == 0x7F)
            return true;
    }
    return false;
}

}  // namespace

bool ZuCronjob::MinuteTicker::due(std::int64_t nowMillis)
{
    const std::int64_t minute = floorDiv(nowMillis, MINUTE_MS);
    // Tests for a different minute, not a later one, so the schedule goes on at once when the
    // clock is set back.
    if (minute == lastMinute)
        return false;
    lastMinute = minute;
    return true;
}

std::int64_t ZuCronjob::MinuteTicker::untilNextMinute(std::int64_t nowMillis)
{
    // At 125000 ms the current minute is 2, the next begins at 180000, and the result is 55000.
    // Exactly on a boundary the result is a full 60000, so it is never 0 and the loop cannot spin.
    return (floorDiv(nowMillis, MINUTE_MS) + 1) * MINUTE_MS - nowMillis;
}

ZuCronjob::ZuCronjob() : now(systemClock) {}

ZuCronjob::~ZuCronjob()
{
    try {
        stop(false);
    } catch (...) {
        // A destructor reports nothing more: stop() already logged what failed.
    }
}

void ZuCronjob::setControl(CorvaneControl* newControl)
{
    control = newControl;
}

void ZuCronjob::setTimeout(int ms)
{
    timeout = ms > 0 ? ms : DEFAULT_TIMEOUT;
}

void ZuCronjob::setHTTPTimeout(int ms)
{
    httpTimeout = ms > 0 ? ms : DEFAULT_TIMEOUT;
}

void ZuCronjob::start(bool atProgramStart)
{
    if (thread.isActive())
        return;
    // Both fields are set before the thread starts, because run() reads them first.
    stopFlag = false;
    startedWithProgram = atProgramStart;
    thread.start(this);
}

void ZuCronjob::stop(bool programEnd)
{
    // A scheduler that is not running also skips the stop pass below.
    if (!thread.isActive())
        return;
    // The flags are set before the signal, so the woken thread already sees them and leaves its
    // loop instead of waiting for another minute.
    stopFlag = true;
    abortJobs = true;
    thread.signal();
    {
        // A URL job in progress ends now (its connection is closed); a command job sees the flag
        // within STOP_STEP_MS and kills its child.
        std::lock_guard<std::mutex> guard(jobLock);
        if (client != nullptr)
            client->abort();
    }
    if (!thread.join(STOP_JOIN_MS))
        thread.kill();
    // Must be cleared before the stop pass, whose jobs run through the same code: while it is set,
    // runExecJob() kills its child and runURLJob() returns without a request.
    abortJobs = false;
    // runExecJob() gives up on a job past its time-out without ending the child, so one may still
    // be running here.
    if (process)
        process->kill();
    // Runs on the caller's thread with the entries last read, not with a fresh look at the file,
    // and stop() returns only after these jobs are done.
    execute(programEnd ? EVENT_SHUTDOWN : EVENT_STOP, floorDiv(now(), 1000));
}

void ZuCronjob::run()
{
    int pass = startedWithProgram ? EVENT_STARTUP : EVENT_START;
    MinuteTicker ticker;
    while (!stopFlag) {
        const std::int64_t millis = now();
        // due() stands first so that it is called on the first pass too and marks the minute as
        // used; an early wake-up then does not run the same minute twice. Jobs hold up this loop:
        // if one lasts from 10:00 to 10:03, the next pass is at 10:04 and the minutes between are
        // not made up.
        if (ticker.due(millis) || pass != PASS_REGULAR) {
            readEntries();
            execute(pass, floorDiv(millis, 1000));
            pass = PASS_REGULAR;
        }
        if (stopFlag)
            break;
        // Wake at the next minute boundary (plus a little, so the clock reads the new minute).
        thread.wait(static_cast<ZuULong>(MinuteTicker::untilNextMinute(now()) + 5));
    }
}

void ZuCronjob::readEntries()
{
    // Filled without the lock and swapped in at the end, so the lock is not held while the file is
    // read. After a read error the entries above the failing point still take effect, and a
    // missing file empties the list.
    ZuLinkedList<Crontab> fresh;
    ZuString path(baseFolder);
    if (path.length() > 0)
        path.append("/");
    path.append(ZuFormattedString("%s/%s", "cfg", "crontab.txt"));
    try {
        ZuFile file;
        file.open(path, ZuFile::MODE_READ);
        ZuString line;
        int number = 0;
        while (file.readln(line, true)) {
            // Counts blank and comment lines too, so the number in a failure message is the line
            // an editor shows.
            ++number;
            Crontab entry;
            bool invalid = false;
            if (parseLine(line, entry, invalid)) {
                entry.lineNumber = number;
                entry.lineText = line;
                entry.lineText.trim();
                fresh.add(entry);
            } else if (invalid) {
                line.trim();
                log(ZuFormattedString("Invalid crontab: %s", static_cast<const char*>(line)), -1);
            }
        }
    } catch (const ZuFileNotFoundException&) {
        // No file: no entries this pass.
    } catch (const ZuException& e) {
        if (control != nullptr)
            control->logException(e, nullptr);
    }
    std::lock_guard<std::mutex> guard(entriesLock);
    entries.swap(fresh);
}

bool ZuCronjob::parseLine(const ZuString& raw, Crontab& entry, bool& invalid)
{
    // Tells the two kinds of false apart: blank and comment lines leave it unset and are passed
    // over silently, while a malformed line sets it and is logged by readEntries().
    invalid = false;
    ZuString line(raw);
    line.trim();
    if (line.length() == 0 || line.startsWith("#"))
        return false;
    if (hasControlBytes(line) || !os::isValidUtf8(line, line.length())) {
        invalid = true;
        return false;
    }
    const std::vector<ZuString> pieces = splitFields(line);
    // Five time fields and the command are required; the argument may be missing.
    if (pieces.size() < 6) {
        invalid = true;
        return false;
    }
    if (!parseTimeField(pieces[0], entry.minute, entry.minuteStep, true) ||
        !parseTimeField(pieces[1], entry.hour, entry.hourStep, false) ||
        !parseTimeField(pieces[2], entry.day, entry.dayStep, false) ||
        !parseTimeField(pieces[3], entry.month, entry.monthStep, false)) {
        invalid = true;
        return false;
    }
    entry.weekday = fieldValue(pieces[4]);
    entry.command = pieces[5];
    entry.argument.clear();
    // The argument is joined again from its pieces, so runs of blanks shrink to one: "0 8 * * *
    // exec  php   a.php" gives the command "exec" and the argument "php a.php".
    for (size_t i = 6; i < pieces.size(); ++i) {
        if (i > 6)
            entry.argument.append(" ");
        entry.argument.append(pieces[i]);
    }
    return true;
}

bool ZuCronjob::isDue(const Crontab& entry, int pass, int minute, int hour, int day, int month,
                      int weekday)
{
    // All four fields must match, for event entries as well: "@startup 8 * * *" runs only when the
    // program starts between 8:00 and 8:59. Day and weekday are both required, unlike in Unix
    // cron, where either is enough when both are restricted.
    const bool restMatches = fieldMatches(entry.hour, entry.hourStep, hour) &&
                             fieldMatches(entry.day, entry.dayStep, day) &&
                             fieldMatches(entry.month, entry.monthStep, month) &&
                             (entry.weekday == -1 || entry.weekday == weekday);
    if (!restMatches)
        return false;
    // The event constants form one range with EVENT_STOP lowest and EVENT_STARTUP highest, and it
    // must not contain the -1 of "*". A step is excluded because its value is a divisor, not an
    // event.
    if (!entry.minuteStep && entry.minute <= EVENT_STARTUP && entry.minute >= EVENT_STOP)
        return eventFitsPass(entry.minute, pass);
    return fieldMatches(entry.minute, entry.minuteStep, minute);
}

void ZuCronjob::execute(int pass, std::int64_t unixSeconds)
{
    // The time is taken once for the whole pass, so an entry behind a slow job is still judged by
    // the minute in which the pass began.
    ZuDate local(static_cast<ZuUInt64>(unixSeconds));
    ZuLinkedList<Crontab> snapshot;
    {
        std::lock_guard<std::mutex> guard(entriesLock);
        // Jobs can run for minutes, so they work on a copy and the lock is released before the
        // first one starts.
        snapshot = entries;
    }
    while (snapshot.hasMoreElements()) {
        const Crontab& entry = snapshot.nextValue();
        if (!isDue(entry, pass, local.getMinute(), local.getHour(), local.getDay(),
                   local.getMonth(), local.getWeekday()))
            continue;
        try {
            runEntry(entry);
        } catch (const ZuException& e) {
            reportFailure(entry, e);
        }
    }
}

// One line that says which job failed and why; the next entry follows.
void ZuCronjob::reportFailure(const Crontab& entry, const ZuException& e)
{
    if (control == nullptr)
        return;
    // Line number 0 means the entry was not read from the file, so there is no line to name.
    if (entry.lineNumber == 0) {
        control->logException(e, nullptr);
        return;
    }
    ZuString line("Cronjob failed: cfg/crontab.txt line ");
    line += ZuFormattedString("%d", entry.lineNumber);
    line += ": ";
    line += entry.lineText;
    line += ": ";
    line += e.getMessage();
    control->log(line, -1, nullptr);
}

void ZuCronjob::runEntry(const Crontab& entry)
{
    ZuString command(entry.command);
    // Only the copy is lowered, so "EXEC" works too while entry.command keeps its case for use as
    // a URL. Whatever is not "exec" is taken as a URL.
    command.toLowerCase();
    if (command.equals("exec"))
        runExecJob(entry);
    else
        runURLJob(entry);
}

void ZuCronjob::runExecJob(const Crontab& entry)
{
    // Made for the first command job and then reused. It is a member so that stop() can still
    // reach a child that outlived its job.
    if (!process) {
        process = std::make_unique<Process>();
        // The job's output is not read: its streams go to /dev/null, so a job that writes much
        // never blocks on a full pipe.
        Process::Options options;
        options.streams = Process::Streams::NULL_DEVICE;
        process->setOptions(options);
    }
    process->start(entry.argument, nullptr);
    // Waited for in short steps, so that a stop ends the job at once from this thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (process->isRunning()) {
        if (abortJobs) {
            process->kill();
            return;
        }
        // Measured on the steady clock, so setting the system time neither shortens nor extends
        // the job's time-out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            process->wait(0);  // throws "Process Timeout: %s"; the child keeps running
        try {
            process->wait(static_cast<int>(std::min<long long>(left, STOP_STEP_MS)));
        } catch (const ZuException&) {
            // Not yet ended: check the stop flag and the deadline again.
        }
    }
    log(ZuFormattedString("Cronjob executed: %s", static_cast<const char*>(entry.argument)), 0);
}

void ZuCronjob::runURLJob(const Crontab& entry)
{
    HTTPClient http;
    http.setTimeout(httpTimeout);
    {
        std::lock_guard<std::mutex> guard(jobLock);
        client = &http;
    }
    // Declared after http and therefore destroyed before it, so stop() cannot find a pointer to a
    // client that is already gone, even when the request throws.
    struct Forget {
        ZuCronjob& job;
        ~Forget()
        {
            std::lock_guard<std::mutex> guard(job.jobLock);
            job.client = nullptr;
        }
    } forget{*this};
    // Catches a stop that came before the client was registered, when stop() had nothing to abort.
    if (abortJobs)
        return;

    ZuString url(entry.command);
    ZuString body;
    HTTPClient::Headers headers;
    // MAX_REQUESTS counts the first request too. If the last one allowed is answered with yet
    // another redirect, the loop ends and the body of that answer is used. url then holds the last
    // address asked, which is the one logged.
    for (int requests = 1;; ++requests) {
        const int status = http.get(url, "", body, headers, false);
        const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 ||
                              status == 308;
        if (!redirect || requests >= MAX_REQUESTS)
            break;
        if (headers.containsKey("Location"))
            url = headers.get("Location");
    }
    if (entry.argument.length() > 0)
        saveBody(entry.argument, body);
    log(ZuFormattedString("Cronjob executed: %s %s", static_cast<const char*>(url),
                          static_cast<const char*>(entry.argument)),
        0);
}

// Writes a URL job's body to path (relative to the program folder). A failure names the file
// and the reason; a folder that does not exist is named with the folder relative paths start
// from, the mistake a new job usually makes.
void ZuCronjob::saveBody(const ZuString& path, const ZuString& body)
{
    if (os::replaceFile(path, body.getBuf(), body.length()) == os::ReplaceFailure::NONE)
        return;
    // Saved at once, because the string and file calls below may change errno; it is put back
    // before the throw for whoever reads it there.
    const int error = errno;
    ZuString message("Cannot write file ");
    message += path;
    ZuString folder(path);
    const int slash = folder.lastIndexOf('/');
    // "out/a.html" gives the folder "out". "a.html" and "/a.html" give an empty one, so their
    // message carries the plain system error text.
    folder.truncate(slash > 0 ? static_cast<ZuULong>(slash) : 0);
    if (error == ENOENT && folder.length() > 0 && !ZuSystem::existsFile(folder, true)) {
        message += ": the folder ";
        message += folder;
        message += " does not exist";
        if (!path.startsWith('/')) {
            ZuString programFolder;
            ZuSystem::getCurrentDirectory(programFolder);
            message += " in ";
            message += programFolder;
            message += " (relative paths start from the program folder)";
        }
    } else {
        message += ": ";
        message += std::strerror(error);
    }
    errno = error;
    throw ZuFileException(message, -2);
}

void ZuCronjob::log(const char* text, int level)
{
    if (control != nullptr)
        control->log(text, level, nullptr);
}

// Stored in the createScheduler slot by ServerComponents::builtIn(); the caller owns the
// scheduler, which does nothing until start().
std::unique_ptr<JobScheduler> createJobScheduler()
{
    return std::make_unique<ZuCronjob>();
}
