#pragma once
// Test helpers of the window layer: a headless start of the library and a message pump that
// serves the calling thread's queue until a condition holds or a deadline passes.

#include "gui/ZuGuiSystem.h"
#include "ZuSystem.h"
#include "gui/ZuWindow.h"
#include "gui/ZuWindowSystem.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

namespace guitest {

// A window's handler that keeps the ids of the commands (WM_COMMAND) it gets.
struct CommandRecorder : ZuWindow::EventHandler {
    std::vector<unsigned> ids;
    long onWindowMessage(HWND, UINT message, WPARAM wParam, LPARAM) override
    {
        if (message == WM_COMMAND)
            ids.push_back(LOWORD(wParam));
        return 0;
    }
};

// Starts the library once per process, without a view.
inline void startHeadless()
{
    static bool started = [] {
        setenv("ZU_GUI", "headless", 1);
        ZuGuiSystem::install();
        ZuSystem::startup("zugui_tests");
        return true;
    }();
    (void)started;
}

// Dispatches the calling thread's messages until done() holds; false when timeoutMs passed
// first (or WM_QUIT came).
inline bool pumpUntil(const std::function<bool()>& done, int timeoutMs = 5000)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0)
            return false;
        ZuMessage message;
        // Short slices: the condition may be made true by another thread without a message.
        int got = ZuWindowSystem::getMessage(message, static_cast<int>(left < 20 ? left : 20));
        if (got == 0) {
            ZuWindowSystem::postQuitMessage(static_cast<int>(message.wParam));
            return false;
        }
        if (got == 1)
            ZuWindowSystem::dispatchMessage(message);
    }
    return true;
}

// Serves every message already waiting.
inline void drain()
{
    ZuMessage message;
    while (ZuWindowSystem::peekMessage(message))
        ZuWindowSystem::dispatchMessage(message);
}

}  // namespace guitest
