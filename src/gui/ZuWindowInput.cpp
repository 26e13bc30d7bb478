// The window system's input pieces: the mouse cursor and its position, accelerator tables and
// the calling thread's input filter, and the frame drawing context of WM_NCPAINT.

#include "ZuWindowSystem.h"
#include "ZuWindowView.h"

#include <map>
#include <mutex>

namespace {

// lock guards all other members. position is used only while no view is set.
struct InputState {
    std::mutex lock;
    HCURSOR cursor = 0;
    POINT position;
    std::map<ZuULong, std::vector<ZuAccelerator>> accelerators;
};

// Created on first use and not deleted, so it can still be used while the program exits.
InputState& inputState()
{
    static InputState* state = new InputState;
    return *state;
}

// Not owned: a filter must live until another one replaces it on this thread.
thread_local const ZuWindowSystem::InputFilter* inputFilter = nullptr;

bool isKeyDown(unsigned key)
{
    return (ZuWindowSystem::getKeyState(key) & 0x8000) != 0;
}

// The entry's modifiers are exactly those held.
bool modifiersMatch(const ZuAccelerator& entry)
{
    return ((entry.flags & FSHIFT) != 0) == isKeyDown(VK_SHIFT)
        && ((entry.flags & FCONTROL) != 0) == isKeyDown(VK_CONTROL)
        && ((entry.flags & FALT) != 0) == isKeyDown(VK_MENU);
}

// Key entries need the exact modifiers: Ctrl+S does not match while Shift is held too. Character
// entries ignore Shift and Ctrl, which have already shaped the character.
bool matches(const ZuAccelerator& entry, const ZuMessage& message)
{
    bool keyDown = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
    bool character = message.message == WM_CHAR || message.message == WM_SYSCHAR;
    if ((entry.flags & FVIRTKEY) != 0)
        return keyDown && entry.key == message.wParam && modifiersMatch(entry);
    // A character entry: the character itself, with Alt when the entry asks for it.
    return character && entry.key == message.wParam && ((entry.flags & FALT) != 0) == isKeyDown(VK_MENU);
}

}  // namespace

HCURSOR ZuWindowSystem::setCursor(HCURSOR cursor)
{
    InputState& state = inputState();
    HCURSOR old;
    {
        std::lock_guard<std::mutex> guard(state.lock);
        old = state.cursor;
        state.cursor = cursor;
    }
    // Called after the lock is released, because the mutex is not recursive and a view that asks
    // for the cursor here would block.
    if (ZuWindowView* view = getView())
        view->setCursor(cursor);
    return old;
}

HCURSOR ZuWindowSystem::getCursor()
{
    InputState& state = inputState();
    std::lock_guard<std::mutex> guard(state.lock);
    return state.cursor;
}

// The view's answer has priority; without a view this returns what setCursorPos stored last.
bool ZuWindowSystem::getCursorPos(POINT& out)
{
    if (ZuWindowView* view = getView())
        return view->cursorPosition(out);
    InputState& state = inputState();
    std::lock_guard<std::mutex> guard(state.lock);
    out = state.position;
    return true;
}

bool ZuWindowSystem::setCursorPos(int x, int y)
{
    if (ZuWindowView* view = getView())
        return view->moveCursor(x, y);
    InputState& state = inputState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.position = POINT{x, y};
    return true;
}

void ZuWindowSystem::addAcceleratorTable(ZuULong resourceId, const std::vector<ZuAccelerator>& table)
{
    InputState& state = inputState();
    std::lock_guard<std::mutex> guard(state.lock);
    state.accelerators[resourceId] = table;
}

// The pointer outlives the lock because map entries keep their address when others are added.
// Adding the same id again changes the table behind it.
const std::vector<ZuAccelerator>* ZuWindowSystem::findAcceleratorTable(ZuULong resourceId)
{
    InputState& state = inputState();
    std::lock_guard<std::mutex> guard(state.lock);
    auto it = state.accelerators.find(resourceId);
    return it == state.accelerators.end() ? nullptr : &it->second;
}

// The first matching entry wins. The 1 in the high word marks an accelerator: command 40 is sent
// as 0x10028. True means the message is used up, whatever the window did with the command.
bool ZuWindowSystem::translateAccelerator(HWND window, const std::vector<ZuAccelerator>* table,
                                          const ZuMessage& message)
{
    if (table == nullptr || !isWindow(window))
        return false;
    for (const ZuAccelerator& entry : *table) {
        if (matches(entry, message)) {
            sendMessage(window, WM_COMMAND, MAKEWPARAM(entry.command, 1), 0);
            return true;
        }
    }
    return false;
}

// Returns the previous filter so that nested users can put it back; null means no filter.
const ZuWindowSystem::InputFilter* ZuWindowSystem::setInputFilter(const InputFilter* filter)
{
    const InputFilter* old = inputFilter;
    inputFilter = filter;
    return old;
}

bool ZuWindowSystem::filterInput(const ZuMessage& message)
{
    return inputFilter != nullptr && (*inputFilter)(message);
}

// Creates nothing: it hands out the context the record currently holds, or null.
HDC ZuWindowSystem::getWindowDC(HWND window)
{
    ZuWindowRecord* record = getRecord(window);
    return record != nullptr ? record->frameDC : nullptr;
}

void ZuWindowSystem::releaseDC(HWND, HDC)
{
    // The view owns the context for the time of its paint.
}
