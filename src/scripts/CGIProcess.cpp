#include "CGIProcess.h"

#include "scripts/CGIHeaderScanner.h"
#include "scripts/CGIVars.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "http/HTTPStatus.h"
#include "runtime/CorvaneControl.h"

#include "ZuException.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>

namespace {

constexpr std::size_t BLOCK = 4096;
// A program that closed its output is given this long to end, so a crash is told apart from an
// answer that ended.
constexpr int END_WAIT_MS = 1000;

enum class Outcome { COMPLETE, TIMED_OUT, CLIENT_GONE, FAULTY };

void closeEnd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

void setNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// One run of a program: hands the request body to its standard input and turns its standard
// output and error into the response, serving all three pipes as they become ready.
class Exchange : public CGIHeaderScanner::Handler {
public:
    Exchange(Process::Handles& pipes, HTTPRequest& request, int timeoutMs)
        : pipes(pipes), response(*request.httpIO), timeoutMs(timeoutMs),
          remaining(std::max<std::int64_t>(request.contentLength, 0)),
          headerMark(response.getHeaders().size())
    {
        clientFd = response.getClientWatch();
    }

    Outcome run();
    // What the program wrote: standard-output bytes, and standard error (kept text, all bytes).
    std::uint64_t getOutputBytes() const { return outputBytes; }
    const std::string& getErrorText() const { return errorText; }
    std::uint64_t getErrorBytes() const { return errorBytes; }

    // RFC 3875 section 6.3.3: the Status header sets the answer's status, unless an error
    // document is being served (status other than 200) or the value is no status code. An
    // interim status (RFC 9110 section 15.2) is no answer at all: the output is faulty.
    void statusLine(const char* value) override
    {
        int code = CGIHeaderScanner::statusCode(value);
        if (code >= 100 && code <= 199)
            interimStatus = code;
        else if (response.getStatus() == 200 && code >= 200 && code <= 599)
            response.setStatusCode(code);
    }
    // The program's output cannot be the answer; fault tells why.
    bool isFaulty() const { return interimStatus != 0 || scanner.isTooLarge(); }
    std::string fault() const;
    // Header entries of the response before the program's.
    ZuULong getHeaderMark() const { return headerMark; }
    void headerLine(const char* line) override { response.addHeaderLine(line); }

private:
    bool feedInput();
    void closeInput();
    ssize_t readPipe(int& fd);
    bool readOutput();
    bool readError();
    void takeOutput(const char* data, std::size_t length);
    void writeBody(const char* data, std::size_t length);

    Process::Handles& pipes;
    HTTPIO& response;
    int timeoutMs;
    int clientFd;
    std::int64_t remaining;      // request-body bytes not read from the client yet
    std::string input;           // read from the client, not yet taken by the program
    std::size_t inputAt = 0;
    std::string held;            // standard output that arrived while the body was handed over
    bool streaming = false;      // the hold overflowed: output goes out as it comes
    CGIHeaderScanner scanner;
    bool clientGone = false;
    std::uint64_t outputBytes = 0;  // bytes the program wrote to standard output
    std::string errorText;          // the first MAX_ERROR_TEXT bytes of its standard error
    std::uint64_t errorBytes = 0;   // bytes it wrote to standard error
    ZuULong headerMark;
    int interimStatus = 0;          // the program's Status was 100 to 199
    char buffer[BLOCK];
};

Outcome Exchange::run()
{
    using Clock = std::chrono::steady_clock;
    if (remaining == 0)
        closeInput();
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!clientGone && (pipes.stdOutRd >= 0 || pipes.stdErrRd >= 0)) {
        if (isFaulty())
            return Outcome::FAULTY;
        pollfd fds[4];
        int* owners[4];
        nfds_t count = 0;
        auto watch = [&](int& fd, short events) {
            fds[count] = {fd, events, 0};
            owners[count++] = &fd;
        };
        if (pipes.stdInWr >= 0)
            watch(pipes.stdInWr, POLLOUT);
        if (pipes.stdOutRd >= 0)
            watch(pipes.stdOutRd, POLLIN);
        if (pipes.stdErrRd >= 0)
            watch(pipes.stdErrRd, POLLIN);
        // Once the body is in, the connection only tells whether the client closed it.
        if (pipes.stdInWr < 0 && clientFd >= 0)
            watch(clientFd, POLLRDHUP);
        // No time-out (0 or less) waits as long as the program takes, like the socket's own.
        int wait = -1;
        if (timeoutMs > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              Clock::now());
            if (left.count() <= 0)
                return Outcome::TIMED_OUT;
            wait = static_cast<int>(left.count());
        }
        int ready = poll(fds, count, wait);
        if (ready < 0 && errno != EINTR)
            Process::raiseError("Cannot wait for the CGI program.");
        bool progress = false;
        for (nfds_t i = 0; ready > 0 && i < count; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (owners[i] == &clientFd)
                return Outcome::CLIENT_GONE;
            if (owners[i] == &pipes.stdInWr)
                progress |= pipes.stdInWr >= 0 && feedInput();
            else if (owners[i] == &pipes.stdOutRd)
                progress |= pipes.stdOutRd >= 0 && readOutput();
            else
                progress |= pipes.stdErrRd >= 0 && readError();
        }
        if (progress)
            deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        // A program that closed both outputs has answered, whether or not it took all input.
        if (pipes.stdOutRd < 0 && pipes.stdErrRd < 0)
            closeInput();
    }
    return clientGone ? Outcome::CLIENT_GONE : Outcome::COMPLETE;
}

// Moves the next piece of the request body towards the program. A client that stops sending or
// fails ends the body: the program runs with what it got.
bool Exchange::feedInput()
{
    if (inputAt == input.size()) {
        input.clear();
        inputAt = 0;
        int n = 0;
        if (remaining > 0) {
            try {
                n = response.read(buffer, static_cast<ZuULong>(
                                              std::min<std::int64_t>(remaining, BLOCK)));
            } catch (ZuSocketException&) {
                n = 0;
            }
        }
        if (n <= 0) {
            closeInput();
            return true;
        }
        remaining -= n;
        input.assign(buffer, static_cast<std::size_t>(n));
    }
    ssize_t written = write(pipes.stdInWr, input.data() + inputAt, input.size() - inputAt);
    if (written < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return false;
        closeInput();  // the program closed its input
        return true;
    }
    inputAt += static_cast<std::size_t>(written);
    if (inputAt == input.size() && remaining == 0)
        closeInput();
    return true;
}

// The program sees the end of its input; what it wrote meanwhile goes out now.
void Exchange::closeInput()
{
    if (pipes.stdInWr < 0)
        return;
    closeEnd(pipes.stdInWr);
    input.clear();
    inputAt = 0;
    std::string output;
    output.swap(held);
    takeOutput(output.data(), output.size());
}

// The next block of a pipe into buffer: its size; 0 at the pipe's end, which is then closed; -1
// when nothing is there yet.
ssize_t Exchange::readPipe(int& fd)
{
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return -1;
    if (n <= 0) {
        closeEnd(fd);
        return 0;
    }
    return n;
}

bool Exchange::readOutput()
{
    ssize_t n = readPipe(pipes.stdOutRd);
    if (n < 0)
        return false;
    if (n == 0)
        return true;
    outputBytes += static_cast<std::uint64_t>(n);
    bool holding = pipes.stdInWr >= 0 && !streaming;
    if (holding && held.size() + static_cast<std::size_t>(n) <= CGIProcess::HOLD_LIMIT) {
        held.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    if (holding) {
        // More than the hold takes: the answer goes out while the body still comes in, which
        // clients that read as they send (browsers, curl, git) handle.
        streaming = true;
        std::string output;
        output.swap(held);
        takeOutput(output.data(), output.size());
    }
    takeOutput(buffer, static_cast<std::size_t>(n));
    return true;
}

// Standard error is the program's log, never part of the answer: its first MAX_ERROR_TEXT bytes
// are kept for error.log, the rest is counted and dropped.
bool Exchange::readError()
{
    ssize_t n = readPipe(pipes.stdErrRd);
    if (n <= 0)
        return n == 0;
    errorBytes += static_cast<std::uint64_t>(n);
    std::size_t room = CGIProcess::MAX_ERROR_TEXT -
                       std::min(errorText.size(), CGIProcess::MAX_ERROR_TEXT);
    errorText.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    return true;
}

std::string Exchange::fault() const
{
    if (interimStatus != 0)
        return "Status " + std::to_string(interimStatus) + " is no final answer";
    if (scanner.isTooLarge())
        return "header block of more than " + std::to_string(CGIHeaderScanner::HEADER_BLOCK_LIMIT) +
               " bytes";
    return "";
}

// Standard output: the header block first, then body.
void Exchange::takeOutput(const char* data, std::size_t length)
{
    if (isFaulty())
        return;
    if (!scanner.isDone()) {
        std::size_t used = scanner.scan(data, length, *this);
        if (!scanner.isDone() || isFaulty())
            return;
        data += used;
        length -= used;
    }
    if (length > 0)
        writeBody(data, length);
}

// Written out at once, so a slow program's output reaches the client as it comes.
void Exchange::writeBody(const char* data, std::size_t length)
{
    if (clientGone)
        return;
    try {
        response.write(data, length, false, true);
    } catch (ZuSocketException&) {
        clientGone = true;
    }
}

// The kept standard-error text as log lines: blank lines left out, control bytes as "?", every
// line named after the script.
void logErrorText(HTTPRequest& request, const std::string& text, std::uint64_t total)
{
    if (request.control == nullptr || total == 0)
        return;
    const ConnectionInfo* info = request.httpIO->getConnectionInfo();
    const char* script = request.scriptFile;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        for (char& c : line) {
            if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F)
                c = '?';
        }
        if (!line.empty())
            request.control->log(ZuFormattedString("CGI program %s: %s", script, line.c_str()),
                                 -1, info);
    }
    if (total > text.size())
        request.control->log(ZuFormattedString("CGI program %s: %llu more bytes of standard "
                                               "error not logged",
                                               script,
                                               static_cast<unsigned long long>(total -
                                                                               text.size())),
                             -1, info);
}

}  // namespace

void CGIProcess::execute(const char* commandLine, HTTPRequest& request)
{
    HTTPIO& response = *request.httpIO;
    CGIVars vars(request, true);
    start(commandLine, vars.getEnvironment());
    // The parent's copies of the child's ends: without them a read ends when the program ends,
    // and a write fails once the program closed its input.
    Handles& pipes = getPipes();
    closeEnd(pipes.stdInRd);
    closeEnd(pipes.stdOutWr);
    closeEnd(pipes.stdErrWr);
    for (int fd : {pipes.stdInWr, pipes.stdOutRd, pipes.stdErrRd})
        setNonBlocking(fd);
    if (!response.containsHeader("CONTENT-TYPE"))
        response.setHeader("Content-Type", "text/html");

    Exchange exchange(pipes, request, timeoutMs);
    Outcome outcome = exchange.run();
    logErrorText(request, exchange.getErrorText(), exchange.getErrorBytes());
    // A program ended by a signal (a crash) may have been cut off anywhere in its answer.
    int signal = outcome == Outcome::COMPLETE ? waitForEndSignal(END_WAIT_MS) : 0;
    if (signal != 0 || outcome == Outcome::FAULTY) {
        kill();
        std::string fault = signal != 0 ? "ended by signal " + std::to_string(signal)
                                        : exchange.fault();
        if (request.control != nullptr)
            request.control->log(ZuFormattedString("CGI program %s: %s",
                                                   static_cast<const char*>(request.scriptFile),
                                                   fault.c_str()),
                                 -1, response.getConnectionInfo());
        response.failAnswer(httpStatus(502), "The CGI program gave no valid answer.",
                            exchange.getHeaderMark());
        return;
    }
    if (outcome == Outcome::COMPLETE) {
        // The answer is what the program wrote to standard output; one that wrote nothing there
        // but complained on standard error failed.
        if (exchange.getOutputBytes() == 0 && exchange.getErrorBytes() > 0 &&
            !response.isHeaderSent()) {
            response.sendError(HTTP_STATUS_INTERNAL_SERVER_ERROR,
                               "The CGI program wrote no answer.", true);
            return;
        }
        if (!response.isHeaderSent())
            response.sendHeaders();
        return;
    }
    kill();
    if (outcome == Outcome::CLIENT_GONE) {
        response.setKeepAlive(false);
        if (response.isHeaderSent())
            response.failBody();
        return;
    }
    if (request.control != nullptr)
        request.control->log(ZuFormattedString("CGI program killed after %d ms without output: %s",
                                               timeoutMs, static_cast<const char*>(getCommandLine())),
                             -1, nullptr);
    if (response.isHeaderSent()) {
        response.failBody();
        return;
    }
    response.sendError(httpStatus(504), "The CGI program did not answer in time.", true);
}
