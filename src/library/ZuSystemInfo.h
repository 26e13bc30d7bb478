#pragma once
// ZuSystemInfo: the process-wide record that ZuSystem::startup fills, exported as g_systemInfo:
// the program's instance, name, file and folder, the command line and the machine's time zone.
//
// The graphical fields of the desktop program (default font, display devices, current cursor)
// are added with the desktop layer; the console library has none of them.

#include "ZuString.h"
#include "ZuTimeZone.h"
#include "ZuTypes.h"

class ZuSystemInfo {
public:
    // Empty: all texts empty, no instance, the empty zone (UTC), cursor not shown.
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

private:
    friend class ZuSystem;

    ZuInstanceHandle instance;
    ZuString commandLine;
    ZuString programName;
    ZuString programDirectory;
    ZuString programFilename;
    ZuTimeZone localTimeZone;
    bool cursorActive;
};

// Written by ZuSystem::startup on the entry thread before other threads run; only read afterwards.
extern ZuSystemInfo g_systemInfo;
