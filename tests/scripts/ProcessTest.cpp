// Child processes: argument vectors from command lines, standard streams, environment, waiting
// with a time-out, killing the whole process group and starting again on the same object.

#include "scripts/Process.h"

#include "ZuException.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Everything the child writes to the pipe end fd until it closes it.
std::string readAll(int fd)
{
    std::string out;
    char chunk[4096];
    ssize_t n;
    // A read interrupted by a signal is tried again. End of file or another error ends the loop,
    // and what came until then is returned.
    while ((n = read(fd, chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// Starts commandLine and returns its standard output (the parent's copies of the child's ends
// closed first, so the read ends with the child).
std::string outputOf(Process& process, const char* commandLine, const char* environment = nullptr)
{
    process.start(commandLine, environment);
    // A reference, so that the -1 values below land in the Process itself. Closing a stale number
    // later could hit a descriptor opened in the meantime.
    Process::Handles& h = process.getPipes();
    // Closing this end gives a child that reads its standard input an immediate end of file.
    close(h.stdInWr);
    h.stdInWr = -1;
    close(h.stdOutWr);
    h.stdOutWr = -1;
    close(h.stdErrWr);
    h.stdErrWr = -1;
    return readAll(h.stdOutRd);
}

// The message of the exception that start throws. A command that starts after all gives
// "<started>", which matches none of the expected messages.
std::string startFailure(const std::string& commandLine)
{
    Process process;
    try {
        process.start(commandLine.c_str(), nullptr);
    } catch (const ZuException& e) {
        EXPECT_EQ(e.getId(), -1);
        return e.getMessage();
    }
    return "<started>";
}

// The process gone, or a zombie waiting for its parent (it can run no more), within 10 s.
bool endsWithin10s(long pid)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 still succeeds for a zombie, so the state is read from /proc instead. No
        // readable line means that the process is gone.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return true;
        // The program name stands in parentheses and may itself hold blanks or a parenthesis, so
        // the state is looked for after the last one, as in "123 (sleep) Z 1".
        std::size_t close = line.rfind(')');
        if (close != std::string::npos && line.compare(close + 1, 3, " Z ") == 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

}  // namespace

// Blanks alone make no word, but an empty pair of quotes does. Quotes may also open in the middle
// of a word, and one left open runs to the end of the line.
TEST(ProcessTest, CommandLinesSplitIntoWords)
{
    struct Case {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"prog a  b\tc", {"prog", "a", "b", "c"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog \"\" x", {"prog", "", "x"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog a\\\"b", {"prog", "a\"b"}},              // 1 backslash: literal quote
        {"prog \"x\\\\\" y", {"prog", "x\\", "y"}},     // 2 backslashes: one, quote closes
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},        // 3 backslashes: one and a quote
        {"prog C:\\dir\\file", {"prog", "C:\\dir\\file"}},  // not before a quote: literal
        {"prog 'a b' $HOME;ls|x", {"prog", "'a", "b'", "$HOME;ls|x"}},  // no shell syntax
        {"prog \"open end", {"prog", "open end"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Process::splitCommandLine(c.line), c.words) << c.line;
}

TEST(ProcessTest, QuotedArgumentsSplitBackUnchanged)
{
    for (const char* word : {"", "plain", "with space", "tab\there", "q\"uote", "\"", "end\\",
                             "end\\\\", "\\\"", "a\\\\\"b\\", "/srv/my site/run \"x\".cgi"}) {
        // The word "next" shows where the quoted one ends. If a word ending in a backslash were
        // put in quotes without doubling it, the closing quote would become literal and swallow
        // "next".
        ZuString quoted = Process::quoteArgument(word);
        std::string line = std::string("prog ") + static_cast<const char*>(quoted) + " next";
        EXPECT_EQ(Process::splitCommandLine(line.c_str()),
                  (std::vector<std::string>{"prog", word, "next"}))
            << line;
    }
}

TEST(ProcessTest, TheProgramGetsTheWordsAsItsArgumentsWithoutAShell)
{
    Process process;
    // printf repeats its format for each further argument, so the brackets show every word's
    // limits, even those of the empty one at the end.
    std::string out = outputOf(process,
                               "printf \"[%s]\" \"a b\" c\\\"d '' $HOME;ls \"x\\\\\" `id` \"\"");
    EXPECT_EQ(out, "[a b][c\"d][''][$HOME;ls][x\\][`id`][]");
}

TEST(ProcessTest, StandardStreamsAreThePipes)
{
    Process process;
    process.start("sh -c \"cat; echo to-error >&2\"", nullptr);
    Process::Handles& h = process.getPipes();
    // Six bytes fit into the pipe's buffer, so this write cannot block although nobody reads the
    // output yet.
    ASSERT_EQ(write(h.stdInWr, "echoed", 6), 6);
    // cat ends only when no write end of its input is left open, and the reads below end only when
    // the parent's copies of the output ends are closed too.
    for (int* fd : {&h.stdInWr, &h.stdOutWr, &h.stdErrWr}) {
        close(*fd);
        *fd = -1;
    }
    EXPECT_EQ(readAll(h.stdOutRd), "echoed");
    EXPECT_EQ(readAll(h.stdErrRd), "to-error\n");
    process.wait(60000);
    EXPECT_EQ(process.getExitCode(), 0);
}

TEST(ProcessTest, AGivenEnvironmentReplacesTheServersOwn)
{
    ASSERT_EQ(setenv("CORVANE_PROCESS_TEST", "inherited", 1), 0);
    Process process;
    // The literal adds its own null byte, so the block ends with two: one closes EMPTY= and the
    // other ends the list.
    const char block[] = "A=1\0B=two words\0EMPTY=\0";
    EXPECT_EQ(outputOf(process, "/usr/bin/env", block), "A=1\nB=two words\nEMPTY=\n");
    std::string own = outputOf(process, "/usr/bin/env", nullptr);
    // The newlines on both sides make this match a whole line of env's output, not part of another
    // variable.
    EXPECT_NE(own.find("\nCORVANE_PROCESS_TEST=inherited\n"), std::string::npos);
    unsetenv("CORVANE_PROCESS_TEST");
}

TEST(ProcessTest, ProgramsThatCannotStartFailWithTheCommandLine)
{
    // With 4 KiB pages a single argument is limited to 131072 bytes, so exec refuses this one.
    std::string tooLong = "printf " + std::string(200000, 'x');  // above MAX_ARG_STRLEN
    char script[] = "/tmp/corvane-not-executable-XXXXXX";
    // mkstemp creates the file with mode 0600, so exec refuses it despite its valid first line.
    int fd = mkstemp(script);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "#!/bin/sh\necho x\n", 17), 17);
    close(fd);
    char noInterpreter[] = "/tmp/corvane-no-shebang-XXXXXX";
    fd = mkstemp(noInterpreter);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "echo from a shell\n", 18), 18);
    // This file may be executed but has no interpreter line. A shell would run it anyway, while
    // start has to fail.
    fchmod(fd, 0700);
    // exec also refuses a file that is still open for writing, which would hide the reason tested
    // here.
    close(fd);
    for (const std::string& line : {std::string(""), std::string("corvane-no-such-program x"),
                                    std::string(script), std::string(noInterpreter)}) {
        EXPECT_EQ(startFailure(line), "Cannot create process: " + line);
    }
    // Only the beginning is compared, which leaves open whether so long a command line is repeated
    // in full.
    EXPECT_EQ(startFailure(tooLong).rfind("Cannot create process: printf xxxx", 0), 0u);
    unlink(script);
    unlink(noInterpreter);
}

TEST(ProcessTest, WaitTimesOutAndLeavesTheChildRunningUntilKilled)
{
    Process process;
    process.start("sleep 60", nullptr);
    // Kept for the last check, since the object answers -1 once the child is killed.
    long pid = process.getProcessId();
    try {
        process.wait(50);
        FAIL() << "no time-out";
    } catch (const ZuException& e) {
        EXPECT_STREQ(e.getMessage(), "Process Timeout: sleep 60");
        EXPECT_EQ(e.getId(), -1);
    }
    EXPECT_TRUE(process.isRunning());
    // A child that still runs has no exit code yet, which -1 stands for.
    EXPECT_EQ(process.getExitCode(), -1);
    process.kill();
    EXPECT_FALSE(process.isRunning());
    // A child ended by a signal gets 128 plus its number, as in a shell: 128 + 9 = 137 for
    // SIGKILL.
    EXPECT_EQ(process.getExitCode(), 128 + SIGKILL);
    EXPECT_EQ(process.getProcessId(), -1);
    EXPECT_EQ(process.getPipes().stdOutRd, -1);
    EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);  // reaped: the id is free
}

TEST(ProcessTest, EndedChildrenNeedNoKillAndKeepTheirExitCode)
{
    // On an object that never started a child, kill and wait return without an error.
    Process never;
    EXPECT_NO_THROW(never.kill());
    EXPECT_NO_THROW(never.wait(10));
    EXPECT_FALSE(never.isRunning());

    Process process;
    EXPECT_EQ(outputOf(process, "sh -c \"echo done; exit 3\""), "done\n");
    EXPECT_NO_THROW(process.wait(60000));
    EXPECT_FALSE(process.isRunning());
    // Even a time-out of 0 ms does not throw once the child has ended.
    EXPECT_NO_THROW(process.wait(0));
    // A kill after the end must not turn the exit code 3 into 137, and close must keep it too.
    process.kill();
    EXPECT_EQ(process.getExitCode(), 3);
    process.close();
    EXPECT_EQ(process.getExitCode(), 3);
}

TEST(ProcessTest, KillEndsTheWholeProcessGroup)
{
    Process process;
    // The shell prints the process id of its background sleep, then waits, so both run when the
    // kill comes.
    process.start("sh -c \"sleep 60 & echo $!; wait\"", nullptr);
    Process::Handles& h = process.getPipes();
    close(h.stdOutWr);
    h.stdOutWr = -1;
    std::string line;
    char c;
    // Reads up to the newline, not to end of file: the shell and sleep hold the pipe open for a
    // minute.
    while (read(h.stdOutRd, &c, 1) == 1 && c != '\n')
        line += c;
    long sleeper = std::atol(line.c_str());
    ASSERT_GT(sleeper, 0);
    ASSERT_EQ(kill(static_cast<pid_t>(sleeper), 0), 0);
    process.kill();
    // The sleeper is the shell's child, not this program's, so it may stay a zombie for a while
    // after the kill. A check with signal 0 could still find it then.
    EXPECT_TRUE(endsWithin10s(sleeper));
}

TEST(ProcessTest, TheChildLeadsItsOwnGroupWithDefaultSignalsAndOnlyThreeDescriptors)
{
    // What a server process typically has: SIGPIPE ignored, termination signals blocked, and a
    // descriptor a library opened without close-on-exec.
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous;
    sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked;
    sigset_t mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &blocked, &mask);
    // dup never copies the close-on-exec flag, so this descriptor would reach the child unless
    // Process closes it.
    int leaked = dup(STDERR_FILENO);

    Process process;
    // Field 5 of the stat line is the process group. It equals the child's own id only if the
    // child leads its group.
    std::string group = outputOf(process, "cut -d\" \" -f5 /proc/self/stat");
    EXPECT_EQ(group, std::to_string(process.getProcessId()) + "\n");
    // Each mask is hexadecimal with bit n - 1 for signal n: an inherited block of SIGTERM (15)
    // would show as 4000, an ignored SIGPIPE (13) as 1000.
    EXPECT_EQ(outputOf(process, "grep -E \"^Sig(Blk|Ign)\" /proc/self/status"),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    // ls opens the folder as its descriptor 3.
    EXPECT_EQ(outputOf(process, "ls /proc/self/fd"), "0\n1\n2\n3\n");

    // Signal settings belong to the whole test program or its thread, so they are put back for the
    // tests that follow.
    close(leaked);
    pthread_sigmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ProcessTest, NullDeviceStreamsMakeNoPipes)
{
    char file[] = "/tmp/corvane-streams-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    close(fd);
    Process process;
    process.setOptions({Process::Streams::NULL_DEVICE, 0});
    // Without pipes the result has to leave through a file, which the shell gets as $0. $$ stays
    // the id of the outer shell inside the pipeline, so readlink sees the streams that shell was
    // started with.
    std::string line = std::string("sh -c \"readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2 "
                                   "| cat > $0\" ") + file;
    process.start(line.c_str(), nullptr);
    const Process::Handles& h = process.getPipes();
    for (int end : {h.stdInRd, h.stdInWr, h.stdOutRd, h.stdOutWr, h.stdErrRd, h.stdErrWr})
        EXPECT_EQ(end, -1);
    // No pipe shows the child's end here, so the file is read only after the wait.
    process.wait(60000);
    std::ifstream in(file);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "/dev/null\n/dev/null\n/dev/null\n");
    unlink(file);
}

TEST(ProcessTest, DeathSignalEndsTheChildWithItsStartingThread)
{
    Process process;
    // Linux ties a parent-death signal to the thread that created the child, not to the whole
    // process, so the end of this thread is enough to trigger it.
    std::thread starter([&] {
        process.setOptions({Process::Streams::NULL_DEVICE, SIGKILL});
        process.start("sleep 60", nullptr);
    });
    starter.join();
    // The sleep would last 60 s, so an end within 10 s can only come from the signal.
    EXPECT_NO_THROW(process.wait(10000));
    process.close();
    EXPECT_EQ(process.getExitCode(), 128 + SIGKILL);
}

TEST(ProcessTest, StartingAgainKillsTheFirstChild)
{
    Process process;
    process.start("sleep 60", nullptr);
    long first = process.getProcessId();
    EXPECT_EQ(outputOf(process, "printf again"), "again");
    EXPECT_NE(process.getProcessId(), first);
    // Signal 0 fails only when the id is gone, so the first child was reaped as well as killed.
    EXPECT_NE(kill(static_cast<pid_t>(first), 0), 0);
}

TEST(ProcessTest, TheDestructorKillsARunningChild)
{
    long pid;
    {
        Process process("sleep 60");
        pid = process.getProcessId();
        ASSERT_TRUE(process.isRunning());
    }
    // The block's end ran the destructor. A child killed but not reaped would still be found here.
    EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);
}

// A child's end tells a crash from an exit: the signal that ended it, 0 for any exit code (also
// one above 128, as a shell's for its own killed child) and for a child that still runs.
TEST(ProcessTest, TheEndSignalTellsACrashFromAnExit)
{
    // In these commands $$ is the shell itself, so the signal ends the direct child. An exit with
    // 137 looks like SIGKILL by its number (128 + 9), and only the end signal tells them apart.
    struct Case {
        const char* command;
        int signal;
    } cases[] = {
        {"sh -c \"kill -SEGV $$\"", SIGSEGV},
        {"sh -c \"kill -KILL $$\"", SIGKILL},
        {"sh -c \"exit 137\"", 0},
        {"true", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        Process process;
        process.start(c.command, nullptr);
        EXPECT_EQ(process.waitForEndSignal(60000), c.signal);
    }
    Process running;
    running.start("sleep 60", nullptr);
    // Unlike wait, this call does not throw when its time runs out: it returns 0 and leaves the
    // child running, which the destructor then kills.
    EXPECT_EQ(running.waitForEndSignal(50), 0);
    EXPECT_TRUE(running.isRunning());
}
