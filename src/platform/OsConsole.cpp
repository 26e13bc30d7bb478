/*
 * Echo is switched through the terminal's termios flags, with the settings from before the
 * switch-off kept under one mutex so that the restore can put them back unchanged.
 */
#include "OsConsole.h"

#include <termios.h>
#include <unistd.h>

#include <mutex>

namespace os {

namespace {

std::mutex echoLock;
bool echoOff = false;
termios savedSettings;

}  // namespace

void setConsoleEcho(bool on)
{
    if (!on) {
        std::lock_guard<std::mutex> guard(echoLock);
        termios settings;
        if (tcgetattr(STDIN_FILENO, &settings) != 0)
            return;  // no terminal
        // A second switch-off in a row must not save the already silent settings, which would
        // replace the ones to restore.
        if (!echoOff)
            savedSettings = settings;
        settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(STDIN_FILENO, TCSANOW, &settings) == 0)
            echoOff = true;
        return;
    }
    // Runs before the lock is taken, since restoreConsoleEcho locks the same non-recursive mutex.
    restoreConsoleEcho();
    std::lock_guard<std::mutex> guard(echoLock);
    termios settings;
    if (tcgetattr(STDIN_FILENO, &settings) != 0 || (settings.c_lflag & ECHO) != 0)
        return;
    settings.c_lflag |= ECHO;
    tcsetattr(STDIN_FILENO, TCSANOW, &settings);
}

void restoreConsoleEcho()
{
    std::lock_guard<std::mutex> guard(echoLock);
    if (!echoOff)
        return;
    tcsetattr(STDIN_FILENO, TCSANOW, &savedSettings);
    echoOff = false;
}

}  // namespace os
