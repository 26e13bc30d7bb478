#pragma once
// The terminal's echo of typed input, switched off while a password is typed.

namespace os {

// Switches the echo of the terminal on standard input on or off. Nothing happens when standard
// input is no terminal. Switching it off remembers the terminal's settings for restoreConsoleEcho.
void setConsoleEcho(bool on);

// Puts back the terminal settings from before the last setConsoleEcho(false), when echo is off.
// Safe to call from any thread and more than once.
void restoreConsoleEcho();

}  // namespace os
