#pragma once
// ZuSystemInfo: the process-wide record that ZuSystem::startup fills, exported as g_systemInfo:
// the program's instance, name, file and folder, the command line, the machine's time zone,
// the display devices, the library's default font and the mouse cursor.

#include "ZuDisplayDevice.h"
#include "ZuFont.h"
#include "ZuString.h"
#include "ZuTimeZone.h"
#include "ZuTypes.h"

class ZuSystemInfo {
public:
    // Empty: all texts empty, no instance, the empty zone (UTC), no devices, no font, no cursor
    // (not shown).
    ZuSystemInfo();
    // Field by field.
    ZuSystemInfo(const ZuSystemInfo& other) = default;
    ZuSystemInfo& operator=(const ZuSystemInfo& other) = default;

    // The program's instance; set only by the desktop start-up (null in the console program).
    ZuInstanceHandle getInstance() const { return instance; }
    // The command line given to the desktop start-up; empty in the console program.
    const ZuString& getCommandLine() const { return commandLine; }
    // The name given to ZuSystem::startup.
    const ZuString& getProgramName() const { return programName; }
    // The folder of the program file, without the final "/".
    const ZuString& getProgramDirectory() const { return programDirectory; }
    // The full path of the program file.
    const ZuString& getProgramFilename() const { return programFilename; }
    // The machine's time zone; every new ZuDate copies it. UTC until start-up.
    const ZuTimeZone& getLocalTimeZone() const { return localTimeZone; }
    // The primary display: the first primary device listed, else "display", "Primary Display".
    const ZuDisplayDevice& getPrimaryDisplayDevice() const { return primaryDisplayDevice; }
    // Every display device, by its enumeration index (empty without a display).
    const ZuDisplayDeviceTable& getDisplayDevices() const { return displayDevices; }
    // The library's default font ("Sans" 8 points, normal weight).
    const ZuFont& getDefaultFont() const { return defaultFont; }
    // The cursor chosen by ZuSystem::setCurrentCursor (0: none).
    ZuCursorHandle getCurrentCursorHandle() const { return currentCursorHandle; }

private:
    friend class ZuSystem;

    ZuInstanceHandle instance;
    ZuString commandLine;
    ZuString programName;
    ZuString programDirectory;
    ZuString programFilename;
    ZuTimeZone localTimeZone;
    ZuDisplayDevice primaryDisplayDevice;
    ZuDisplayDeviceTable displayDevices;
    ZuFont defaultFont;
    ZuCursorHandle currentCursorHandle;
    bool cursorActive;
};

// Written by ZuSystem::startup on the entry thread before other threads run; only read afterwards.
extern ZuSystemInfo g_systemInfo;
