#include "PHPModule.h"

#include "CGIVars.h"
#include "PHPErrorLog.h"

#include "http/HTTPIO.h"
#include "http/HTTPRequest.h"
#include "runtime/CorvaneControl.h"
#include "runtime/ProductInfo.h"

#include "ZuDate.h"
#include "ZuException.h"
#include "ZuSystemInfo.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

// The engine's headers are C; their macros (zend_try) use setjmp-based bail-outs.
extern "C" {
#include "SAPI.h"
#include "php.h"
#include "php_main.h"
#include "php_variables.h"
#include "zend_execute.h"
#include "zend_globals.h"
#include "zend_ini.h"
#include "zend_stream.h"
}

namespace {

const char MODULE_NAME[] = "Corvane";
const char BANNER[] = "Corvane with PHP 5.4.3 V2.0 (PHPBuildIn) (SSL) (FTP) (.htaccess) (DNS)";
const char STARTUP_FAILURE[] =
    "Cannot initialize PHP module. Please install VC++ 2008 redistributable package.";
const char NOT_RUNNING[] = "Script execution is not available.";
// The engine's settings that the program fixes: a long internal call must never end the whole
// server process (the engine's hard time-out would). The error log file follows them
// (PHPErrorLog).
const char ENGINE_INI[] = "hard_timeout=0\n";

constexpr std::size_t ENGINE_STACK = 64u << 20;   // the engine thread's stack
constexpr std::size_t ENGINE_GUARD = 256u << 10;  // its guard zone below the stack
constexpr std::size_t SIGNAL_STACK = 256u << 10;  // the alternate stack for the crash guard
constexpr std::size_t BODY_IN_MEMORY = 1u << 20;  // larger bodies wait in a temporary file
constexpr auto WATCHDOG_TICK = std::chrono::milliseconds(50);
constexpr auto SHUTDOWN_WAIT = std::chrono::seconds(5);

// --- One request handed to the engine --------------------------------------------------------

struct Job {
    HTTPRequest* request = nullptr;
    HTTPIO* response = nullptr;
    const char* variables = nullptr;  // CGIVars environment block
    const char* requestURI = nullptr;
    std::string body;                 // the body, when it fits in memory
    int bodyFile = -1;                // else the temporary file holding it
    std::int64_t bodyLength = 0;
    std::int64_t bodyRead = 0;        // bytes PHP has read so far
    bool startupFailed = false;
    bool outputDropped = false;       // the script's answer was refused: its output goes nowhere
};

// --- Engine state (process-wide, as the engine's own) ------------------------------------------

std::mutex stateLock;
std::condition_variable stateChanged;
std::mutex turnLock;           // one worker hands a request over at a time
Job* pending = nullptr;        // the request handed over, until it is done
bool jobDone = false;
bool stopEngine = false;
bool engineStarted = false;    // the engine thread runs with a started engine
bool startupDone = false;
bool startupOk = false;
bool engineThreadEnded = false;
pthread_t engineThread;
std::thread watchdog;
bool watchdogStop = false;
std::atomic<bool> consoleLog{true};

// Read by the watchdog, written by the engine thread.
std::atomic<bool> scriptRunning{false};

// The running script's time limit: its max_execution_time and the engine thread's CPU time when
// the count began (the script's start, or its last set_time_limit). Under timeLimitLock, so that
// the watchdog never ends a script with a count that set_time_limit has just begun anew.
std::mutex timeLimitLock;
zend_long limitSeconds = 0;
std::int64_t limitStartNs = 0;
clockid_t engineClock = CLOCK_MONOTONIC;  // the engine thread's CPU clock (wall time without)
ZEND_INI_MH((*engineTimeoutHandler)) = nullptr;  // the engine's max_execution_time handler

// The crash guard; read by the signal handler.
volatile sig_atomic_t guardActive = 0;
std::atomic<bool> engineCrashed{false};
sigjmp_buf crashJump;
volatile sig_atomic_t crashSignal = 0;
void* volatile crashAddress = nullptr;
volatile sig_atomic_t crashInStack = 0;
std::uintptr_t stackLow = 0;   // lowest usable address of the engine thread's stack
struct sigaction previousSegv;
struct sigaction previousBus;
bool handlersInstalled = false;

// The request running on the engine thread (callbacks reach it through here).
Job* current = nullptr;
zend_file_handle primaryFile;

// CPU time of a thread's clock in nanoseconds (0 when the clock cannot be read).
std::int64_t cpuNs(clockid_t clock)
{
    timespec now{};
    if (clock_gettime(clock, &now) != 0)
        return 0;
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// --- Crash guard ---------------------------------------------------------------------------

void chainSignal(int signal, siginfo_t* info, void* context)
{
    const struct sigaction& previous = signal == SIGBUS ? previousBus : previousSegv;
    if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN &&
        previous.sa_handler != nullptr) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: the fault repeats when the handler returns and ends the process.
    struct sigaction restore {};
    restore.sa_handler = SIG_DFL;
    sigemptyset(&restore.sa_mask);
    sigaction(signal, &restore, nullptr);
}

void crashHandler(int signal, siginfo_t* info, void* context)
{
    if (guardActive == 0 || !pthread_equal(pthread_self(), engineThread)) {
        chainSignal(signal, info, context);
        return;
    }
    guardActive = 0;
    auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
    std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    crashInStack = signal == SIGSEGV && address + ENGINE_GUARD >= stackLow &&
                   address < stackLow + page;
    crashSignal = signal;
    crashAddress = info->si_addr;
    siglongjmp(crashJump, 1);
}

void installCrashHandlers()
{
    if (handlersInstalled)
        return;
    struct sigaction action {};
    action.sa_sigaction = crashHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previousSegv);
    sigaction(SIGBUS, &action, &previousBus);
    handlersInstalled = true;
}

// The engine thread's alternate signal stack and the bounds of its own stack.
void prepareEngineThread()
{
    void* altStack = mmap(nullptr, SIGNAL_STACK, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (altStack != MAP_FAILED) {
        stack_t stack{};
        stack.ss_sp = altStack;
        stack.ss_size = SIGNAL_STACK;
        sigaltstack(&stack, nullptr);
    }
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* address = nullptr;
        std::size_t size = 0;
        pthread_attr_getstack(&attributes, &address, &size);
        stackLow = reinterpret_cast<std::uintptr_t>(address);
        pthread_attr_destroy(&attributes);
    }
}

// --- Server module callbacks ---------------------------------------------------------------
// Called from the engine's frames: no C++ exception leaves them, and PHP functions that may
// bail out (longjmp) run only where no object with a destructor is alive.

// Writes to the client; false when the client is gone.
bool writeOut(const char* data, std::size_t length) noexcept
{
    if (current->outputDropped)
        return true;
    try {
        current->response->write(data, static_cast<ZuULong>(length), false, true);
        return true;
    } catch (...) {
        return false;
    }
}

size_t sapiUbWrite(const char* data, size_t length)
{
    if (current == nullptr)
        return 0;
    if (writeOut(data, length))
        return length;
    php_handle_aborted_connection();
    return 0;
}

// PHP keeps its own header list (replace, add, delete and delete-all act on it); the list goes
// to the response when PHP sends its headers, so header_remove() removes what it names.
int sapiHeaderHandler(sapi_header_struct*, sapi_header_op_enum, sapi_headers_struct*)
{
    return SAPI_HEADER_ADD;
}

// An interim status (RFC 9110 section 15.2) is no answer, and a client that got it would wait
// for the final one: the client gets 500 without the script's headers, and the rest of its
// output is dropped.
void refuseInterimStatus(int code, ZuULong headerMark)
{
    HTTPRequest& request = *current->request;
    if (request.control != nullptr)
        request.control->log(ZuFormattedString("PHP script %s: Status %d is no final answer",
                                               static_cast<const char*>(request.scriptFile), code),
                             -1, current->response->getConnectionInfo());
    current->outputDropped = true;
    current->response->failAnswer(httpStatus(500), "The script gave no valid answer.",
                                  headerMark);
}

int sendHeaderList(sapi_headers_struct* headers) noexcept
{
    try {
        HTTPIO& response = *current->response;
        ZuULong mark = response.getHeaders().size();
        zend_llist_position position;
        for (auto* header = static_cast<sapi_header_struct*>(
                 zend_llist_get_first_ex(&headers->headers, &position));
             header != nullptr;
             header = static_cast<sapi_header_struct*>(
                 zend_llist_get_next_ex(&headers->headers, &position)))
            response.addHeaderLine(header->header);
        // An answer that is already an error (an error document being served) keeps its status.
        int code = headers->http_response_code;
        if (response.getStatus() == 200 && code >= 100 && code <= 199) {
            refuseInterimStatus(code, mark);
            return SAPI_HEADER_SENT_SUCCESSFULLY;
        }
        if (response.getStatus() == 200 && code > 0)
            response.setStatusCode(code);
        response.sendHeaders();
        return SAPI_HEADER_SENT_SUCCESSFULLY;
    } catch (...) {
        return SAPI_HEADER_SEND_FAILED;
    }
}

int sapiSendHeaders(sapi_headers_struct* headers)
{
    if (current == nullptr)
        return SAPI_HEADER_SEND_FAILED;
    return sendHeaderList(headers);
}

size_t sapiReadPost(char* buffer, size_t count)
{
    if (current == nullptr)
        return 0;
    Job& job = *current;
    std::int64_t left = job.bodyLength - job.bodyRead;
    if (left <= 0)
        return 0;
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, count));
    if (job.bodyFile >= 0) {
        ssize_t got = pread(job.bodyFile, buffer, n, job.bodyRead);
        if (got <= 0)
            return 0;
        n = static_cast<std::size_t>(got);
    } else {
        std::memcpy(buffer, job.body.data() + job.bodyRead, n);
    }
    job.bodyRead += static_cast<std::int64_t>(n);
    return n;
}

char* sapiReadCookies()
{
    if (current == nullptr)
        return nullptr;
    return const_cast<char*>(current->request->getHeader("COOKIE", ""));
}

// The request's variables, "name=value" entries of the CGI environment block. The embedded
// engine names the server by its short name; CGI and FastCGI programs get the banner.
void sapiRegisterServerVariables(zval* array)
{
    if (current == nullptr)
        return;
    char name[256];
    for (const char* entry = current->variables; *entry != '\0';
         entry += std::strlen(entry) + 1) {
        const char* equals = std::strchr(entry, '=');
        if (equals == nullptr || static_cast<std::size_t>(equals - entry) >= sizeof name)
            continue;
        std::memcpy(name, entry, static_cast<std::size_t>(equals - entry));
        name[equals - entry] = '\0';
        const char* value = std::strcmp(name, "SERVER_SOFTWARE") == 0 ? PRODUCT_NAME : equals + 1;
        php_register_variable_safe(name, value, std::strlen(value), array);
    }
}

void printLogLine(const char* message) noexcept
{
    try {
        ZuDate date(static_cast<ZuUInt64>(std::time(nullptr)));
        std::printf("%s : %s\r\n", date.format(ZuDate::TIME_FORMAT_ASCII), message);
        std::fflush(stdout);
    } catch (...) {
    }
}

void sapiLogMessage(const char* message, int)
{
    if (consoleLog.load())
        printLogLine(message);
}

void sapiTerminateProcess() {}

void sapiModuleInfo(zend_module_entry*) {}

int sapiStartup(sapi_module_struct* module);

sapi_module_struct corvaneModule = [] {
    sapi_module_struct module{};
    module.name = const_cast<char*>(MODULE_NAME);
    module.pretty_name = const_cast<char*>(BANNER);
    module.startup = sapiStartup;
    module.shutdown = php_module_shutdown_wrapper;
    module.ub_write = sapiUbWrite;
    module.sapi_error = zend_error;
    module.header_handler = sapiHeaderHandler;
    module.send_headers = sapiSendHeaders;
    module.read_post = sapiReadPost;
    module.read_cookies = sapiReadCookies;
    module.register_server_variables = sapiRegisterServerVariables;
    module.log_message = sapiLogMessage;
    module.terminate_process = sapiTerminateProcess;
    return module;
}();

zend_module_entry extraModule = [] {
    zend_module_entry entry{};
    entry.size = sizeof(zend_module_entry);
    entry.zend_api = ZEND_MODULE_API_NO;
    entry.zend_debug = ZEND_DEBUG;
    entry.zts = USING_ZTS;
    entry.name = MODULE_NAME;
    entry.info_func = sapiModuleInfo;
    entry.build_id = ZEND_MODULE_BUILD_ID;
    return entry;
}();

int sapiStartup(sapi_module_struct* module)
{
    return php_module_startup(module, &extraModule) == SUCCESS ? SUCCESS : FAILURE;
}

// --- One request on the engine thread ------------------------------------------------------

void sapiFillRequestInfo(Job& job)
{
    HTTPRequest& request = *job.request;
    sapi_request_info& info = SG(request_info);
    info.request_method = request.method;
    info.query_string = const_cast<char*>(static_cast<const char*>(request.query));
    info.path_translated = const_cast<char*>(static_cast<const char*>(request.scriptFile));
    info.request_uri = const_cast<char*>(job.requestURI);
    info.content_type = request.contentType.length() > 0 ? static_cast<const char*>(request.contentType)
                                                          : nullptr;
    info.content_length = static_cast<zend_long>(job.bodyLength);
    info.proto_num = std::strcmp(request.protocol, "HTTP/1.1") == 0 ? 1001 : 1000;
    info.headers_only = std::strcmp(request.method, "HEAD") == 0;
    // The credentials of a Basic (or Digest) Authorization header become PHP_AUTH_USER and
    // PHP_AUTH_PW (PHP_AUTH_DIGEST), as PHP's other server modules give them; the engine frees
    // them when the request ends.
    info.auth_user = nullptr;
    info.auth_password = nullptr;
    info.auth_digest = nullptr;
    php_handle_auth_data(request.getHeader("AUTHORIZATION", nullptr));
    SG(sapi_headers).http_response_code = 200;
    SG(server_context) = &job;
    // The working folder belongs to the whole server (its relative paths, the "stop" marker):
    // a script does not move it to its own folder. include and require still find files next
    // to the script.
    SG(options) |= SAPI_OPTION_NO_CHDIR;
}

// The fault's message and answer: logged as an error; 500 when PHP had not sent its headers.
// Output that went out before cut the answer short: after the message it ends without its end,
// so the client never takes it for whole.
void phpReportFatalError(const char* message, std::size_t length) noexcept
{
    bool cut = current->response->isHeaderSent();
    try {
        HTTPRequest& request = *current->request;
        if (request.control != nullptr)
            request.control->log(message, -1, nullptr);
        if (!SG(headers_sent)) {
            current->response->setStatus(httpStatus(500));
            SG(headers_sent) = 1;
        }
    } catch (...) {
    }
    writeOut(message, length);
    if (cut)
        current->response->failBody();
}

// Shuts the request down; a fault in there is swallowed.
void shutdownRequest()
{
    if (sigsetjmp(crashJump, 1) == 0) {
        guardActive = 1;
        php_request_shutdown(nullptr);
    }
    guardActive = 0;
}

// After a fault of the script: the stack overflow shuts the request down as a bail-out would;
// any other fault leaves the engine stopped.
void handleCrash()
{
    scriptRunning = false;
    char message[1024];
    if (crashInStack != 0) {
        CG(unclean_shutdown) = 1;
        snprintf(message, sizeof message, "%s", PHPModule::STACK_OVERFLOW_TEXT);
    } else if (crashSignal == SIGSEGV) {
        snprintf(message, sizeof message, "PHP has encountered an Access Violation at %p",
                      crashAddress);
    } else {
        snprintf(message, sizeof message,
                      "PHP has encountered an Unhandled Exception Code %d at %p",
                      static_cast<int>(crashSignal), crashAddress);
    }
    phpReportFatalError(message, std::strlen(message));
    if (crashInStack != 0) {
        EG(bailout) = nullptr;
        zend_first_try {
            shutdownRequest();
        }
        zend_end_try();
    } else {
        engineCrashed = true;
    }
}

// --- max_execution_time --------------------------------------------------------------------
// PHP counts a script's own CPU time, so a script that waits (sleep, a database, a slow client)
// runs on, and one that computes is ended. The engine's CPU timer counts the whole process (every
// worker and event loop of the server) and stays silent; the watchdog reads the engine thread's
// own CPU clock instead.

// Begins the count of the running script anew (engine thread).
void restartTimeLimit()
{
    std::lock_guard<std::mutex> lock(timeLimitLock);
    limitSeconds = EG(timeout_seconds);
    limitStartNs = cpuNs(engineClock);
}

// max_execution_time changed (set_time_limit, ini_set): the engine takes the new value, its
// process-wide timer stays off, and a running script's count begins anew, as PHP's does.
ZEND_INI_MH(onTimeLimitChange)
{
    std::lock_guard<std::mutex> lock(timeLimitLock);
    int result = engineTimeoutHandler(entry, new_value, mh_arg1, mh_arg2, mh_arg3, stage);
    if (stage == ZEND_INI_STAGE_STARTUP)
        return result;
    zend_unset_timeout();
    if (scriptRunning) {
        limitSeconds = EG(timeout_seconds);
        limitStartNs = cpuNs(engineClock);
    }
    return result;
}

// Puts onTimeLimitChange in front of the engine's handler of max_execution_time (once the engine
// has started, on its thread).
void watchTimeLimitChanges()
{
    auto* entry = static_cast<zend_ini_entry*>(
        zend_hash_str_find_ptr(EG(ini_directives), "max_execution_time",
                               sizeof "max_execution_time" - 1));
    if (entry == nullptr || entry->on_modify == nullptr || entry->on_modify == onTimeLimitChange)
        return;
    engineTimeoutHandler = entry->on_modify;
    entry->on_modify = onTimeLimitChange;
}

// Runs the current request's script. No object with a destructor lives in here: the engine's
// bail-outs and the crash guard leave through longjmp.
void runRequest()
{
    Job& job = *current;
    if (sigsetjmp(crashJump, 1) != 0) {
        handleCrash();
        return;
    }
    guardActive = 1;
    sapiFillRequestInfo(job);
    if (php_request_startup() == FAILURE) {
        job.startupFailed = true;
        zend_first_try {
            php_request_shutdown(nullptr);
        }
        zend_end_try();
        guardActive = 0;
        return;
    }
    // The watchdog counts the time limit: the engine's timer of the whole process stays silent.
    zend_unset_timeout();
    std::signal(SIGPROF, SIG_IGN);
    restartTimeLimit();
    scriptRunning = true;
    zend_first_try {
        zend_stream_init_filename(&primaryFile, SG(request_info).path_translated);
        php_execute_script(&primaryFile);
    }
    zend_end_try();
    scriptRunning = false;
    zend_destroy_file_handle(&primaryFile);
    zend_first_try {
        php_request_shutdown(nullptr);
    }
    zend_end_try();
    guardActive = 0;
}

// --- Engine thread and watchdog ------------------------------------------------------------

void* engineMain(void*)
{
    prepareEngineThread();
    bool ok = sapiStartup(&corvaneModule) == SUCCESS;
    if (ok)
        watchTimeLimitChanges();
    {
        std::lock_guard<std::mutex> lock(stateLock);
        startupDone = true;
        startupOk = ok;
    }
    stateChanged.notify_all();
    while (ok) {
        Job* job = nullptr;
        {
            std::unique_lock<std::mutex> lock(stateLock);
            stateChanged.wait(lock, [] { return stopEngine || (pending != nullptr && !jobDone); });
            if (pending == nullptr || jobDone)
                break;
            job = pending;
        }
        current = job;
        if (!engineCrashed)
            runRequest();
        current = nullptr;
        {
            std::lock_guard<std::mutex> lock(stateLock);
            jobDone = true;
        }
        stateChanged.notify_all();
    }
    // The engine's memory is not touched again after a crash.
    if (!engineCrashed) {
        if (ok && corvaneModule.shutdown != nullptr)
            corvaneModule.shutdown(&corvaneModule);
        sapi_shutdown();
    }
    {
        std::lock_guard<std::mutex> lock(stateLock);
        engineThreadEnded = true;
    }
    stateChanged.notify_all();
    return nullptr;
}

// Ends a script whose CPU time has reached its max_execution_time, through the engine's own
// time-out flags (the script ends with its "Maximum execution time" error).
void watchdogMain()
{
    std::unique_lock<std::mutex> lock(stateLock);
    while (!watchdogStop) {
        stateChanged.wait_for(lock, WATCHDOG_TICK);
        if (!scriptRunning)
            continue;
        std::lock_guard<std::mutex> limit(timeLimitLock);
        std::int64_t used = cpuNs(engineClock) - limitStartNs;
        if (scriptRunning && limitSeconds > 0 &&
            used >= static_cast<std::int64_t>(limitSeconds) * 1000000000) {
            zend_atomic_bool_store(&EG(timed_out), true);
            zend_atomic_bool_store(&EG(vm_interrupt), true);
        }
    }
}

// Reads the request body (at most its Content-Length) before the request enters the engine.
void readBody(Job& job)
{
    HTTPRequest& request = *job.request;
    if (request.contentLength <= 0)
        return;
    char buffer[65536];
    std::int64_t remaining = request.contentLength;
    while (remaining > 0) {
        int n = 0;
        try {
            n = job.response->read(buffer, static_cast<ZuULong>(std::min<std::int64_t>(
                                               remaining, static_cast<std::int64_t>(sizeof buffer))));
        } catch (ZuSocketException&) {
            break;  // the client stopped sending: the script gets what arrived
        }
        if (n <= 0)
            break;
        if (job.bodyFile < 0 && job.body.size() + static_cast<std::size_t>(n) > BODY_IN_MEMORY) {
            job.bodyFile = open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
            if (job.bodyFile < 0)
                throw ZuException("Cannot store the request body", -1);
            if (write(job.bodyFile, job.body.data(), job.body.size()) !=
                static_cast<ssize_t>(job.body.size()))
                throw ZuException("Cannot store the request body", -1);
            job.body.clear();
        }
        if (job.bodyFile >= 0) {
            if (write(job.bodyFile, buffer, static_cast<std::size_t>(n)) != n)
                throw ZuException("Cannot store the request body", -1);
        } else {
            job.body.append(buffer, static_cast<std::size_t>(n));
        }
        remaining -= n;
        job.bodyLength += n;
    }
}

struct BodyFile {
    Job& job;
    ~BodyFile()
    {
        if (job.bodyFile >= 0)
            close(job.bodyFile);
        job.bodyFile = -1;
    }
};

}  // namespace

PHPModule& PHPModule::instance()
{
    static PHPModule module;
    return module;
}

void PHPModule::setConsoleLog(bool enabled)
{
    consoleLog = enabled;
}

void PHPModule::startup()
{
    std::unique_lock<std::mutex> lock(stateLock);
    if (engineStarted)
        return;
    static std::string iniFolder;
    static std::string engineIni;
    iniFolder = static_cast<const char*>(g_systemInfo.getProgramDirectory());
    if (!iniFolder.empty() && iniFolder.back() != '/')
        iniFolder += '/';
    iniFolder += "cfg";
    engineIni = ENGINE_INI + PHPErrorLog::iniEntry(PHPErrorLog::iniFileIn(iniFolder, MODULE_NAME));
    corvaneModule.php_ini_path_override = iniFolder.data();
    sapi_startup(&corvaneModule);
    // sapi_startup clears the module's ini entries: they are set after it.
    corvaneModule.ini_entries = engineIni.data();
    installCrashHandlers();
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime refuses the engine's way of loading shared extensions (dlopen with
    // RTLD_DEEPBIND): a sanitized build starts the engine with its built-in extensions only,
    // unless PHP_INI_SCAN_DIR names the folder of extension settings.
    bool scanDirSet = std::getenv("PHP_INI_SCAN_DIR") != nullptr;
    if (!scanDirSet)
        setenv("PHP_INI_SCAN_DIR", "", 0);
#endif
    startupDone = startupOk = engineThreadEnded = stopEngine = watchdogStop = false;
    pending = nullptr;
    // The engine's threads take no process signals (the program's signal thread does); only
    // the faults of their own code reach them.
    sigset_t blocked;
    sigset_t previousMask;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT})
        sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, ENGINE_STACK);
    pthread_attr_setguardsize(&attributes, ENGINE_GUARD);
    int error = pthread_create(&engineThread, &attributes, engineMain, nullptr);
    pthread_attr_destroy(&attributes);
    if (error == 0) {
        if (pthread_getcpuclockid(engineThread, &engineClock) != 0)
            engineClock = CLOCK_MONOTONIC;
        watchdog = std::thread(watchdogMain);
    }
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    if (error != 0) {
        sapi_shutdown();
        throw ZuException(STARTUP_FAILURE, -1);
    }
    stateChanged.wait(lock, [] { return startupDone; });
#if defined(__SANITIZE_ADDRESS__)
    if (!scanDirSet)
        unsetenv("PHP_INI_SCAN_DIR");
#endif
    if (!startupOk) {
        watchdogStop = true;
        stateChanged.notify_all();
        lock.unlock();
        watchdog.join();
        pthread_join(engineThread, nullptr);
        throw ZuException(STARTUP_FAILURE, -1);
    }
    engineStarted = true;
}

void PHPModule::shutdown()
{
    std::unique_lock<std::mutex> lock(stateLock);
    if (!engineStarted)
        return;
    engineStarted = false;
    stopEngine = true;
    // A script still running ends at its next statement, as after its time-out.
    if (scriptRunning) {
        zend_atomic_bool_store(&EG(timed_out), true);
        zend_atomic_bool_store(&EG(vm_interrupt), true);
    }
    stateChanged.notify_all();
    bool ended = stateChanged.wait_for(lock, SHUTDOWN_WAIT, [] { return engineThreadEnded; });
    watchdogStop = true;
    stateChanged.notify_all();
    lock.unlock();
    if (watchdog.joinable())
        watchdog.join();
    // A script stuck in a blocking call keeps its thread; it never touches this object again.
    if (ended)
        pthread_join(engineThread, nullptr);
    else
        pthread_detach(engineThread);
}

void PHPModule::execute(HTTPRequest& request)
{
    HTTPIO& response = *request.httpIO;
    if (engineCrashed) {
        response.sendError(httpStatus(500), STOPPED_TEXT, false);
        return;
    }
    Job job;
    job.request = &request;
    job.response = &response;
    BodyFile bodyFile{job};
    readBody(job);
    // The variables that this request's .htaccess rules set (E flag) go with the others
    // (CGIVars takes them from the request).
    CGIVars vars(request, false);
    job.variables = vars.getEnvironment();
    job.requestURI = request.originalURI.length() > 0 ? static_cast<const char*>(request.originalURI)
                                                      : static_cast<const char*>(request.uri);
    bool ran = false;
    {
        std::lock_guard<std::mutex> turn(turnLock);
        std::unique_lock<std::mutex> lock(stateLock);
        if (engineStarted && !engineThreadEnded) {
            pending = &job;
            jobDone = false;
            stateChanged.notify_all();
            stateChanged.wait(lock, [] { return jobDone || engineThreadEnded; });
            ran = jobDone;
            pending = nullptr;
            jobDone = false;
        }
    }
    // Without a running engine (not started, or shut down) the script is refused as a gateway
    // that is not built in; its file is never sent.
    if (!ran) {
        response.sendError(httpStatus(501), NOT_RUNNING, false);
        return;
    }
    if (job.startupFailed && !response.isHeaderSent())
        response.sendError(httpStatus(500), "PHP request startup failed.", false);
}

void phpExecuteScript(HTTPRequest& request)
{
    PHPModule::instance().execute(request);
}
