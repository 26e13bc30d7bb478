#pragma once
// AutostartEntry: the desktop program starts with the user's session through an XDG autostart
// entry, $XDG_CONFIG_HOME/autostart/corvane.desktop ($HOME/.config without XDG_CONFIG_HOME),
// whose Exec line runs the program file with "-autostart".

#include "ZuString.h"

class AutostartEntry {
public:
    // The entry's path for the current user; empty when neither variable is set.
    static ZuString path();
    // The entry exists.
    static bool exists();
    // Writes the entry (through a temporary file) for programFile; creates the folder. Throws
    // ZuException when the path holds control bytes or the file cannot be written.
    static void write(const char* programFile);
    // Removes the entry; a missing entry is no error.
    static void remove();
    // The Exec value: the program file quoted as one argument (a backslash before '"', '`', '$'
    // and '\', '%' doubled), then " -autostart", with backslashes escaped once more for the
    // entry's string type.
    static ZuString execValue(const char* programFile);
    // The whole file content.
    static ZuString content(const char* programFile);

    AutostartEntry() = delete;
};
