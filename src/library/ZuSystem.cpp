/*
 * Starts and stops the library in a fixed order and wraps system calls for sleeping, paths, clocks
 * and the locale, beside plain arithmetic for file times, rounding and CRC-32. Start-up fills the
 * shared record g_systemInfo, which the cursor and display functions update later. Messages,
 * cursor display and device listing go through an atomic pointer to a table of hooks; where the
 * table or the needed member is null, the code falls back to standard error, a default value or
 * nothing. Hooks must therefore be installed before startup to take part in it. Log lines pass
 * through a second atomic pointer, which is never null.
 */
#include "ZuSystem.h"

#include "OsText.h"
#include "ZuDisplayDevice.h"
#include "ZuException.h"
#include "ZuSocketUtils.h"
#include "ZuString.h"
#include "ZuSystemInfo.h"
#include "ZuTimeZone.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

ZuCriticalSection g_mutex;

namespace {

// The window layer's hooks (ZuSystem::setUserInterface); none in the console programs.
std::atomic<const ZuSystem::UserInterface*> userInterface{nullptr};

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t EPOCH_DIFFERENCE_TICKS = 116444736000000000ULL;
// The same span in seconds: 11644473600 * 10000000 gives EPOCH_DIFFERENCE_TICKS. The two constants
// must agree, or converting a time there and back would shift it.
constexpr std::uint64_t EPOCH_DIFFERENCE_SECONDS = 11644473600ULL;
constexpr std::uint64_t TICKS_PER_SECOND = 10000000ULL;

// Each entry is what eight single-bit steps, lowest bit first, make of one byte value. For n =
// 128, seven shifts bring c to 1 and the eighth step gives 0xEDB88320. Being constexpr, the table
// is ready before any code runs.
constexpr std::array<ZuULong, 256> makeCrcTable()
{
    std::array<ZuULong, 256> table{};
    for (ZuULong n = 0; n < 256; ++n) {
        ZuULong c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (0xEDB88320U ^ (c >> 1)) : (c >> 1);
        table[n] = c;
    }
    return table;
}

constexpr std::array<ZuULong, 256> CRC_TABLE = makeCrcTable();

void writeStandardError(const std::string& line)
{
    // One write per line keeps lines of concurrent threads whole.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void defaultLogHandler(const char* line)
{
    writeStandardError(std::string(line) + "\n");
}

// Starts out with the default handler, so logMessage works even before startup.
std::atomic<ZuSystem::LogHandler> logHandler{&defaultLogHandler};

void sleepFor(time_t seconds, long nanoseconds)
{
    // nanosleep writes the unslept time back into the same structure, which makes the repeated
    // call continue instead of starting over. Any error other than EINTR ends the wait. The
    // nanoseconds must stay below one second, or the call is refused.
    timespec remaining{seconds, nanoseconds};
    // A signal handler interrupts nanosleep; sleep on for the time that is left.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

// Gives the index of the last "/" or "\", or -1 when there is none; "a/b\c" gives 3. Scanning
// single bytes is correct for UTF-8, whose multi-byte characters never contain either byte.
int lastSeparator(const char* path)
{
    int last = -1;
    for (int i = 0; path[i] != '\0'; ++i) {
        if (path[i] == '/' || path[i] == '\\')
            last = i;
    }
    return last;
}

}  // namespace

void ZuSystem::startup(const char* programName)
{
    initMutex(g_mutex);
    g_systemInfo.programName = programName;
    createDefaultFont();
    readProgramFile();
    // The flag must be set before displayCursor, which passes it to the hook. The start hook
    // follows once the program name and file are stored, so it can read both.
    g_systemInfo.cursorActive = true;
    displayCursor();
    startUserInterface();
    loadRichEdit();
    startGraphics();
    findImageEncoders();
    ZuSocketUtils::startup();
    g_systemInfo.localTimeZone = ZuTimeZone::systemZone();
    enumerateDisplayDevices();
}

void ZuSystem::startup(const char* programName, ZuInstanceHandle instance,
                       ZuInstanceHandle /*previousInstance*/, const char* commandLine,
                       int /*showCommand*/, int classStyle)
{
    // Vertical and horizontal redraw and double-click notification, whatever the caller adds.
    constexpr ZuULong CLASS_STYLE_REDRAW_DOUBLE_CLICKS = 0x1 | 0x2 | 0x8;
    // The common start-up runs first, so its start hook does not yet see the new instance and
    // command line. Both are stored before the window class is registered.
    startup(programName);
    g_systemInfo.instance = instance;
    g_systemInfo.commandLine = commandLine != nullptr ? commandLine : "";
    const UserInterface* hooks = userInterface.load();
    if (hooks == nullptr || hooks->registerWindowClass == nullptr)
        return;  // no window layer: there is no class to register
    // The caller's style bits are kept and the three required ones added: a classStyle of 0
    // registers with 0xB.
    const ZuULong style = static_cast<ZuULong>(classStyle) | CLASS_STYLE_REDRAW_DOUBLE_CLICKS;
    if (!hooks->registerWindowClass(programName, style))
        throw ZuSystemException("Cannot create window class.", -1);
}

void ZuSystem::shutdown()
{
    // The socket layer was started after the user interface and is therefore stopped before it.
    endGraphics();
    ZuSocketUtils::shutdown();
    endUserInterface();
}

ZuSystemInfo& ZuSystem::getSystemInfo()
{
    return g_systemInfo;
}

ZuInstanceHandle ZuSystem::getInstance()
{
    return g_systemInfo.instance;
}

void ZuSystem::readProgramFile()
{
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            g_systemInfo.programFilename.clear();
            break;
        }
        // readlink neither adds a NUL nor reports a cut, so a completely filled buffer proves
        // nothing. A path of 255 bytes is accepted at once, while one of 256 is read again into
        // 512 bytes. The count is passed to assign because no NUL ends the text.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            g_systemInfo.programFilename.assign(buffer.data(), static_cast<ZuULong>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);  // the link may have been cut: read it again, larger
    }
    // After a failed readlink the file name is empty, and this call then empties the directory as
    // well, so no old value survives a repeated start-up.
    extractPath(g_systemInfo.programFilename, g_systemInfo.programDirectory, false);
}

void ZuSystem::createDefaultFont() noexcept
{
    // The desktop's usual sans-serif face stands for the system's dialog font.
    g_systemInfo.defaultFont.create("Sans", 8, 0, 400, 0);
}

void ZuSystem::displayCursor() noexcept
{
    const UserInterface* hooks = userInterface.load();
    if (hooks != nullptr && hooks->showCursor != nullptr)
        hooks->showCursor(g_systemInfo.cursorActive);
}

void ZuSystem::startUserInterface() noexcept
{
    const UserInterface* hooks = userInterface.load();
    if (hooks != nullptr && hooks->start != nullptr)
        hooks->start();
}
void ZuSystem::loadRichEdit() noexcept {}
void ZuSystem::startGraphics() noexcept {}
void ZuSystem::findImageEncoders() noexcept {}

void ZuSystem::enumerateDisplayDevices() noexcept
{
    ZuDisplayDeviceTable& devices = g_systemInfo.displayDevices;
    // Emptying the table first drops devices that have disappeared since the previous listing.
    devices.removeAll();
    const UserInterface* hooks = userInterface.load();
    if (hooks != nullptr && hooks->listDisplayDevices != nullptr)
        hooks->listDisplayDevices(devices);
    bool found = false;
    while (devices.hasMoreElements()) {
        // The walk continues to the end of the table, but found lets only the first primary device
        // win.
        if (!found && devices.getCurrentValue().isPrimary()) {
            g_systemInfo.primaryDisplayDevice = devices.getCurrentValue();
            found = true;
        }
    }
    if (!found)
        g_systemInfo.primaryDisplayDevice = ZuDisplayDevice("display", "Primary Display", true, nullptr);
    ZULIB_DISPLAY_DEVICE_PRIMARY = g_systemInfo.primaryDisplayDevice;
}

void ZuSystem::endGraphics() noexcept {}
void ZuSystem::endUserInterface() noexcept
{
    const UserInterface* hooks = userInterface.load();
    if (hooks != nullptr && hooks->end != nullptr)
        hooks->end();
}

void ZuSystem::setUserInterface(const UserInterface* hooks)
{
    // Only the pointer is stored. Each user loads it once into a local variable, so its null test
    // and its call refer to the same table even if another thread replaces the hooks in between.
    userInterface.store(hooks);
}

void ZuSystem::initMutex(ZuCriticalSection&)
{
    // The section's lock exists from its construction on; nothing to prepare.
}

void ZuSystem::enterMutex(ZuCriticalSection& section)
{
    section.enter();
}

void ZuSystem::leaveMutex(ZuCriticalSection& section)
{
    section.leave();
}

void ZuSystem::deleteMutex(ZuCriticalSection&)
{
    // The lock is released with the object that holds it.
}

void ZuSystem::sleep(ZuULong seconds)
{
    sleepFor(static_cast<time_t>(seconds), 0);
}

void ZuSystem::sleepMs(ZuULong ms)
{
    // Splitting keeps the nanoseconds below the limit of sleepFor: 1500 ms becomes 1 s and 500 *
    // 1000000 ns.
    sleepFor(static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L);
}

bool ZuSystem::existsFile(const char* path, bool isDirectory)
{
    if (!os::isUsablePath(path))
        return false;
    struct stat info {};
    // stat follows symbolic links, so a link to a folder counts as a folder and a dangling link as
    // missing. Every failure, a denied parent folder included, reads as missing. Devices and pipes
    // count as files because they are not directories.
    if (stat(path, &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) == isDirectory;
}

void ZuSystem::extractFileExtension(const char* path, ZuString& out)
{
    // "a.tar.gz" gives "gz". A name ending in "." gives the empty text, just like a name without
    // one.
    const char* dot = path != nullptr ? std::strrchr(path, '.') : nullptr;
    out = dot != nullptr ? dot + 1 : "";
}

void ZuSystem::extractPath(const char* path, ZuString& out, bool fileNamePart)
{
    if (path == nullptr)
        path = "";
    // For "/usr/bin/app" the separator is 8: the folder part is the 8 bytes "/usr/bin", the name
    // part "app". A path ending in a separator has an empty name part.
    const int separator = lastSeparator(path);
    if (fileNamePart) {
        if (separator >= 0)
            out = path + separator + 1;
        else if (path[0] != '\0')
            out = path;
    } else if (separator >= 0) {
        out.assign(path, static_cast<ZuULong>(separator));
    } else {
        out = "";
    }
}

ZuULong ZuSystem::getCurrentDirectory(ZuString& out)
{
    std::vector<char> buffer(1024);
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        // ERANGE only means that the path and its NUL did not fit, so a larger buffer helps; no
        // other error would be cured by more room.
        if (errno != ERANGE) {
            out = "";
            return 0;
        }
        buffer.resize(buffer.size() * 2);
    }
    out = buffer.data();
    return out.length();
}

bool ZuSystem::setCurrentDirectory(const char* path)
{
    return os::isUsablePath(path) && chdir(path) == 0;
}

bool ZuSystem::getPerformanceFrequency(std::int64_t& frequency)
{
    frequency = 1000000000LL;
    return true;
}

bool ZuSystem::getPerformanceCounter(std::int64_t& counter)
{
    timespec now{};
    // The monotonic clock does not jump when the system time is set, so differences between two
    // readings are usable; a single reading is no calendar time. On failure counter stays
    // unchanged.
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return false;
    counter = static_cast<std::int64_t>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    return true;
}

bool ZuSystem::getPerformanceTimeScale(double& secondsPerTick)
{
    std::int64_t frequency = 0;
    if (!getPerformanceFrequency(frequency))
        return false;
    secondsPerTick = 1.0 / static_cast<double>(frequency);
    return true;
}

void ZuSystem::windowsTime2CTime(const ZuFileTime& fileTime, std::uint64_t& unixSeconds)
{
    // Unsigned arithmetic would turn a time before 1970 into a date billions of years ahead.
    if (fileTime.ticks < EPOCH_DIFFERENCE_TICKS) {
        unixSeconds = 0;
        return;
    }
    // For example, 116444736015000000 ticks leave 15000000 after the subtraction, which gives 1
    // second and drops the half.
    unixSeconds = (fileTime.ticks - EPOCH_DIFFERENCE_TICKS) / TICKS_PER_SECOND;
}

void ZuSystem::cTime2WindowsTime(const std::uint64_t& unixSeconds, ZuFileTime& fileTime)
{
    // 0 gives EPOCH_DIFFERENCE_TICKS. Values above 1833029933770 must not be passed, since the
    // 64-bit product would wrap around.
    fileTime.ticks = (unixSeconds + EPOCH_DIFFERENCE_SECONDS) * TICKS_PER_SECOND;
}

double ZuSystem::round(const double& x, int digits)
{
    // One extra digit is scaled in, 5 added away from zero, then cut off again.
    const double s = std::pow(10.0, digits + 1);
    // With x = 1.25 and digits = 1, s is 100: 125 + 5 = 130, then 130 / 10 = 13 and 13 / 10 = 1.3.
    // The sign of the 5 follows x, so -1.25 gives -1.3.
    double y = x * s;
    y += x >= 0 ? 5.0 : -5.0;
    return std::trunc(y / 10.0) / std::pow(10.0, digits);
}

float ZuSystem::round(const float& x, int digits)
{
    // All constants and pow arguments are float, because a single double operand would move the
    // calculation to double precision and could change the last digit.
    const float s = std::pow(10.0f, static_cast<float>(digits + 1));
    float y = x * s;
    y += x >= 0 ? 5.0f : -5.0f;
    return std::trunc(y / 10.0f) / std::pow(10.0f, static_cast<float>(digits));
}

int ZuSystem::float2Int(float x)
{
    // lrint rounds where a plain cast would cut: by default 2.7 gives 3, 2.5 gives 2 and 3.5 gives
    // 4. The rounded value must fit an int.
    return static_cast<int>(std::lrint(x));
}

void ZuSystem::calcCRC32(const uchar* data, ZuULong length, ZuULong& crc)
{
    // Passing the same crc to successive calls continues the checksum over data that arrives in
    // blocks; length 0 leaves it unchanged. The low byte of c, mixed with the data byte, selects
    // the entry that replaces eight bit steps.
    ZuULong c = crc;
    for (ZuULong i = 0; i < length; ++i)
        c = CRC_TABLE[(c ^ data[i]) & 0xFF] ^ (c >> 8);
    crc = c;
}

ZuULong ZuSystem::getSysErrCode()
{
    // Read this directly after the failing call, since later library calls may overwrite errno.
    return static_cast<ZuULong>(errno);
}

void ZuSystem::setLocale(const char* locale)
{
    // The locale belongs to the whole process: it also governs the decimal point in printf-style
    // formatting and the case mapping of ZuString. A null locale merely queries the current one,
    // so nothing changes and nothing is thrown.
    if (std::setlocale(LC_ALL, locale) == nullptr) {
        const int error = errno;
        ZuFormattedString message("Cannot set country/locale to %s",
                                  locale != nullptr ? locale : "(null)");
        errno = error;  // the exception records the code of the failing call
        throw ZuSystemException(message, -2);
    }
}

void ZuSystem::showException(ZuWindowContext* owner, const ZuException& e)
{
    showMessage(owner, e.toString(), "Error", true);
}

void ZuSystem::showMessage(ZuWindowContext* owner, const char* text, const char* caption,
                           bool isWarning)
{
    const UserInterface* hooks = userInterface.load();
    if (hooks != nullptr && hooks->message != nullptr) {
        hooks->message(owner, text, caption, isWarning ? 1 : 0);
        return;
    }
    // Null texts are replaced first because std::string cannot be built from a null pointer.
    writeStandardError(std::string(caption != nullptr ? caption : "") + ": "
                       + (text != nullptr ? text : "") + "\n");
}

bool ZuSystem::showQuestion(ZuWindowContext* owner, const char* text, const char* caption)
{
    const UserInterface* hooks = userInterface.load();
    if (hooks != nullptr && hooks->message != nullptr)
        return hooks->message(owner, text, caption, 2);
    showMessage(owner, text, caption, false);
    return false;
}

ZuCursorHandle ZuSystem::setCurrentCursor(CursorType type)
{
    ZuCursorHandle handle = 0;
    switch (type) {
    case CURSOR_ARROW: handle = ARROW_CURSOR; break;
    case CURSOR_HAND: handle = HAND_CURSOR; break;
    case CURSOR_SIZEWE: handle = SIZEWE_CURSOR; break;
    default: break;
    }
    // This only records the handle and, unlike showCursor, calls no hook.
    g_systemInfo.currentCursorHandle = handle;
    return handle;
}

void ZuSystem::showCursor(bool show)
{
    g_systemInfo.cursorActive = show;
    displayCursor();
}

bool ZuSystem::isCursorActive()
{
    return g_systemInfo.cursorActive;
}

int ZuSystem::getScreenDpi()
{
    const UserInterface* hooks = userInterface.load();
    int dpi = hooks != nullptr && hooks->screenDpi != nullptr ? hooks->screenDpi() : 0;
    // A missing hook, an unknown resolution and a negative value all end up as 96, so callers may
    // divide by the result.
    return dpi > 0 ? dpi : 96;
}

void ZuSystem::setLogHandler(LogHandler handler)
{
    // Storing the default in place of null lets logMessage call the pointer untested. Another
    // thread may still be inside the old handler when this returns, so that handler must remain
    // callable.
    logHandler.store(handler != nullptr ? handler : &defaultLogHandler);
}

void ZuSystem::logMessage(const char* line)
{
    logHandler.load()(line != nullptr ? line : "");
}
