#pragma once
// ZuSystem: starts and shuts down the class library for a program and offers the small system
// services the library and both programs share: critical sections, sleeping, file existence, path
// splitting, the current directory, the performance counter, file-time conversion, rounding,
// CRC-32, console messages, the mouse cursor, the runtime locale and the library's log hook.

#include "ZuCriticalSection.h"
#include "ZuFileTime.h"
#include "ZuTypes.h"

#include <cstdint>

template <class K, class V, class KArg, class VArg>
class ZuHashtable;
template <class T, class TArg>
class ZuLinkedList;
class ZuDisplayDevice;
class ZuDisplayMode;
class ZuException;
class ZuString;
class ZuSystemInfo;
class ZuWindowContext;

// The library's general critical section, guarding its registries shared between threads.
// Usable from load time on; ZuSystem::startup initialises it (again).
extern ZuCriticalSection g_mutex;

class ZuSystem {
public:
    // Receives one line of the library's own log (without a line end). Called from any thread.
    using LogHandler = void (*)(const char* line);

    // Start-up and shut-down. Both run on the entry thread before and after all other threads.

    // Initialises the library: g_mutex, the program name, file and folder (from /proc/self/exe),
    // the cursor flag, the socket layer (ZuSocketUtils::startup) and the machine's time zone, all
    // stored in g_systemInfo. Throws ZuSystemException or ZuSocketException at the first failing
    // step; the earlier steps stay in effect. Calling it again repeats every step.
    static void startup(const char* programName);
    // The desktop program's start-up: the one above, then instance and commandLine (the
    // program's arguments as one line) are kept in g_systemInfo, and the window layer (when one
    // is installed, see UserInterface) registers the program's window class named programName
    // with classStyle plus redraw and double-click notification. previousInstance and
    // showCommand are accepted and not used. Throws as the one above, and ZuSystemException
    // "Cannot create window class." (id -1) when the window layer refuses the class.
    static void startup(const char* programName, ZuInstanceHandle instance,
                        ZuInstanceHandle previousInstance, const char* commandLine,
                        int showCommand, int classStyle);
    // Ends the library's use of the system (the socket layer last but one, as started).
    static void shutdown();
    // The process-wide record that startup fills (g_systemInfo).
    static ZuSystemInfo& getSystemInfo();
    // The instance recorded by the desktop start-up (null before it or without it).
    static ZuInstanceHandle getInstance();

    // Critical sections. Safe from any thread; a thread may enter a section it holds again.
    static void initMutex(ZuCriticalSection& section);
    static void enterMutex(ZuCriticalSection& section);
    // The caller must hold the section.
    static void leaveMutex(ZuCriticalSection& section);
    static void deleteMutex(ZuCriticalSection& section);

    // Suspends the calling thread for the whole time (a signal does not cut it short).
    static void sleep(ZuULong seconds);
    static void sleepMs(ZuULong ms);

    // True only when the UTF-8 path exists and is a directory (isDirectory true) or exists and is
    // not one (isDirectory false). A path the system cannot take (invalid UTF-8, too long) is
    // missing.
    static bool existsFile(const char* path, bool isDirectory);
    // out = the text after the last "." of the whole path (a "." in a folder name counts too);
    // empty when there is none.
    static void extractFileExtension(const char* path, ZuString& out);
    // Splits at the last "/" or "\": without fileNamePart out = the text before it (empty when
    // there is none); with fileNamePart out = the text after it (the whole path when there is
    // none; an empty path leaves out untouched).
    static void extractPath(const char* path, ZuString& out, bool fileNamePart);
    // out = the current directory (UTF-8, of any length); returns its length. When the system
    // cannot tell it (the folder was removed), out is empty and the result 0.
    static ZuULong getCurrentDirectory(ZuString& out);
    // Makes the UTF-8 path the current directory; true on success.
    static bool setCurrentDirectory(const char* path);

    // The high-resolution counter: the monotonic clock in nanoseconds (frequency 1e9 ticks per
    // second). Each returns true on success.
    static bool getPerformanceFrequency(std::int64_t& frequency);
    static bool getPerformanceCounter(std::int64_t& counter);
    static bool getPerformanceTimeScale(double& secondsPerTick);

    // File time to Unix seconds: (ticks - 116444736000000000) / 10000000, the remainder dropped;
    // a time before 1970 gives 0.
    static void windowsTime2CTime(const ZuFileTime& fileTime, std::uint64_t& unixSeconds);
    // Unix seconds to file time: (seconds + 11644473600) * 10000000.
    static void cTime2WindowsTime(const std::uint64_t& unixSeconds, ZuFileTime& fileTime);

    // Rounds half away from zero to digits decimals (the float form in single precision).
    static double round(const double& x, int digits);
    static float round(const float& x, int digits);
    // The nearest integer by the processor's current rounding (halves to even by default).
    static int float2Int(float x);

    // Updates crc over length bytes with the standard reflected CRC-32 (polynomial 0xEDB88320).
    // The caller sets the start value and applies any final inversion.
    static void calcCRC32(const uchar* data, ZuULong length, ZuULong& crc);

    // The calling thread's last system error code (errno).
    static ZuULong getSysErrCode();

    // Sets every category of the C runtime's locale. Throws ZuSystemException
    // "Cannot set country/locale to <locale>" (id -2) when the system refuses it.
    static void setLocale(const char* locale);

    // Messages for the user. The console has no message boxes: each message is one line on
    // standard error ("<caption>: <text>"); owner is not used. Thread-safe.
    static void showException(ZuWindowContext* owner, const ZuException& e);
    static void showMessage(ZuWindowContext* owner, const char* text, const char* caption,
                            bool isWarning);
    // A console program cannot ask: the question is printed and the answer is No (false).
    static bool showQuestion(ZuWindowContext* owner, const char* text, const char* caption);

    // The system cursors setCurrentCursor chooses from; other values choose none.
    enum CursorType : int { CURSOR_NONE = 0, CURSOR_ARROW = 1, CURSOR_HAND = 2, CURSOR_SIZEWE = 3 };
    // Their handles: the numbers the system gives these cursors.
    static constexpr ZuCursorHandle ARROW_CURSOR = 32512;
    static constexpr ZuCursorHandle HAND_CURSOR = 32649;
    static constexpr ZuCursorHandle SIZEWE_CURSOR = 32644;
    // Makes the cursor of type the library's current cursor (g_systemInfo) and returns its
    // handle: the arrow, the hand or the west-east sizing arrows; CURSOR_NONE and any other
    // value give 0 (none). The library's windows show it while the mouse is over them
    // (WM_SETCURSOR). Call on the GUI thread.
    static ZuCursorHandle setCurrentCursor(CursorType type);
    // Shows or hides the mouse cursor over the program's windows and remembers the state (a
    // console program only remembers it). Call on the GUI thread.
    static void showCursor(bool show);
    static bool isCursorActive();
    // Pixels per inch of the screen (96 without a display).
    static int getScreenDpi();

    // The library's log hook: the library reports events that have no caller to throw to (a
    // thread given up by ZuThread::kill) through logMessage. The default handler writes the line
    // to standard error; the server runtime routes it into its log. Null restores the default.
    // Thread-safe.
    static void setLogHandler(LogHandler handler);
    static void logMessage(const char* line);

    // The desktop program's window layer plugs into start-up, shut-down and the message boxes
    // through these hooks, so that this library links no user-interface library. A null member
    // (or no hooks) keeps the console behaviour. The hooks must not throw.
    struct UserInterface {
        // Called by startup once the program name and file are known.
        void (*start)() noexcept = nullptr;
        // Called by shutdown.
        void (*end)() noexcept = nullptr;
        // A message box: kind 0 information, 1 warning (error), 2 question; true for OK or Yes.
        bool (*message)(ZuWindowContext* owner, const char* text, const char* caption,
                        int kind) noexcept = nullptr;
        // Registers the program's window class (the desktop start-up); false when refused.
        bool (*registerWindowClass)(const char* className, ZuULong classStyle) noexcept = nullptr;
        // Shows (true) or hides the mouse cursor over the program's windows.
        void (*showCursor)(bool shown) noexcept = nullptr;
        // The screen's pixels per inch; 0 when not known.
        int (*screenDpi)() noexcept = nullptr;
        // Lists the display devices into out (by enumeration index).
        void (*listDisplayDevices)(
            ZuHashtable<ZuULong, ZuDisplayDevice, const ZuULong&, const ZuDisplayDevice&>& out) noexcept
            = nullptr;
    };
    // Installs the hooks (not copied: they must stay valid); null removes them.
    static void setUserInterface(const UserInterface* hooks);

    // The window layer's statics. They are defined by the desktop program's window layer
    // (src/gui, library corvane_gui); only a program that links it may call them.
    // Runs the calling thread's message loop until WM_QUIT and returns its exit code; the main
    // window and the registered dialogs (16 windows at most) get the dialog keyboard handling.
    static int messageLoop(ZuWindowHandle mainWindow, ZuULong acceleratorId);
    // Posts the quit message with code to the calling thread's message loop, which then ends
    // and returns code.
    static void exit(int code);
    // The window of context; 0 for null.
    static ZuWindowHandle getContextWindowHandle(ZuWindowContext* context);
    // The dialog-window registry: insert (once), remove, test. Thread-safe.
    static void addDialogWindow(ZuWindowHandle window);
    static void removeDialogWindow(ZuWindowHandle window);
    static bool isDialogWindow(ZuWindowHandle window);
    // Display devices and modes (see ZuDisplay.h).
    static void getDisplayDevices(
        ZuHashtable<ZuULong, ZuDisplayDevice, const ZuULong&, const ZuDisplayDevice&>& out);
    static bool getDisplayDevice(const char* name, ZuDisplayDevice& out);
    static void getDisplayModes(ZuLinkedList<ZuDisplayMode, const ZuDisplayMode&>& out,
                                const ZuDisplayDevice& device, ZuULong xRes, ZuULong yRes,
                                ZuULong bpp, ZuULong frequency);
    static bool setOptimalDisplayMode(ZuDisplayMode& current, const ZuDisplayDevice& device,
                                      ZuULong xRes, ZuULong yRes, ZuULong bpp,
                                      ZuULong maxFrequency);
    static void getCurrentDisplayMode(ZuDisplayMode& out, const ZuDisplayDevice& device);
    static void setDisplayMode(const ZuDisplayMode& mode, const ZuDisplayDevice& device);

    // Start-up's last step, again: lists the display devices into g_systemInfo (through the
    // window layer; none without it) and chooses the primary one (g_systemInfo and
    // ZULIB_DISPLAY_DEVICE_PRIMARY): the first device marked primary, else "display",
    // "Primary Display". Call on the GUI thread when the displays changed.
    static void enumerateDisplayDevices() noexcept;

    ZuSystem() = delete;

private:
    // Start-up and shut-down steps of the desktop program's graphical layer (default font,
    // cursor display, OLE and common controls, rich edit, GDI+ and its image encoders, display
    // devices). The console build has none: these do nothing and never throw.
    static void createDefaultFont() noexcept;
    static void displayCursor() noexcept;
    static void startUserInterface() noexcept;
    static void loadRichEdit() noexcept;
    static void startGraphics() noexcept;
    static void findImageEncoders() noexcept;
    static void endGraphics() noexcept;
    static void endUserInterface() noexcept;

    static void readProgramFile();
};
