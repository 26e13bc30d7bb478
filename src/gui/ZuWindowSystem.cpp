/*
 * Keeps windows as records in one registry and gives each thread a queue with posted messages,
 * messages sent from other threads, timers and the focus window. createWindow ties a window to the
 * queue of the creating thread. sendMessage calls the window's procedure directly on that thread;
 * from another thread it queues the message there and waits for the answer. A message loop takes
 * entries with getMessage, which also serves the sent ones, and passes them to dispatchMessage.
 * Classes must be registered before windows of them are created. An optional view is told of
 * changes; without one the records alone carry the state.
 */
#include "ZuWindowSystem.h"

#include "OsText.h"
#include "ZuSystemControls.h"
#include "ZuWindowView.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace {

using Clock = std::chrono::steady_clock;

// A message sent from another thread: the sender waits until done.
struct SentMessage {
    ZuMessage message;
    LRESULT result = 0;
    // Written and read under the lock of the sender's queue, not that of the receiving one.
    bool done = false;
    // The sender's own queue, where the answer is signalled; the sender holds it while it waits.
    struct ThreadQueue* replyTo = nullptr;
};

// A timer is identified by window and id together. interval is in milliseconds and at least 1; due
// uses the steady clock, so setting the system time does not disturb it.
struct Timer {
    HWND window = 0;
    ZuULong id = 0;
    ZuULong interval = 1;
    Clock::time_point due;
};

// One thread's message queue.
struct ThreadQueue {
    // Guards all other members. It is not recursive, so it must be released before a window
    // procedure or the view is called.
    std::mutex lock;
    std::condition_variable signal;
    std::deque<ZuMessage> posted;
    // Not owned: the entries live on the stacks of the waiting senders.
    std::deque<SentMessage*> sent;
    std::vector<Timer> timers;
    // A flag instead of a queued message, so that WM_QUIT comes out only after the posted
    // messages.
    bool quit = false;
    int quitCode = 0;
    HWND focus = 0;
};

// The windows, classes and templates; one lock for all of them. Records are created and destroyed
// on their own thread; other threads only look up which thread owns a window.
struct Registry {
    // Recursive because calls nest: createWindow calls currentQueue while it holds the lock.
    std::recursive_mutex lock;
    std::unordered_map<HWND, std::unique_ptr<ZuWindowRecord>> windows;
    std::unordered_map<HWND, std::shared_ptr<ThreadQueue>> windowQueues;
    std::unordered_map<std::thread::id, std::shared_ptr<ThreadQueue>> queues;
    std::map<std::string, WNDPROC> classes;
    std::map<ZuULong, ZuDialogTemplate> templates;
    // Starts at 1 because handle 0 means "no window".
    std::atomic<HWND> nextHandle{1};
    ZuWindowView* view = nullptr;
};

Registry& registry()
{
    // The system control classes are put straight into the new map; going through registerClass
    // would enter this initialisation a second time. The registry is not deleted, so it can be
    // used until the program ends.
    static Registry* instance = [] {
        auto* r = new Registry;
        ZuSystemControls::registerClasses(r->classes);
        return r;
    }();
    return *instance;
}

// The thread keeps its own pointer, so the registry lock is needed only on the first call of each
// thread.
std::shared_ptr<ThreadQueue> currentQueue()
{
    thread_local std::shared_ptr<ThreadQueue> queue;
    if (!queue) {
        Registry& r = registry();
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        auto& slot = r.queues[std::this_thread::get_id()];
        if (!slot)
            slot = std::make_shared<ThreadQueue>();
        queue = slot;
    }
    return queue;
}

// The returned shared pointer keeps the queue alive after the lock is released, even if the window
// is destroyed meanwhile. Null for an unknown window.
std::shared_ptr<ThreadQueue> queueOf(HWND window)
{
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    auto it = r.windowQueues.find(window);
    return it == r.windowQueues.end() ? nullptr : it->second;
}

// The owning thread may sleep on the condition variable or inside the view's wait (see
// nextMessage), so both are woken. Callers release the queue's lock first.
void wakeQueue(ThreadQueue& queue)
{
    queue.signal.notify_all();
    if (ZuWindowView* view = registry().view)
        view->wake();
}

void tellView(HWND window, ZuWindowView::Change change)
{
    if (ZuWindowView* view = registry().view)
        view->changed(window, change);
}

// Serves one message sent from another thread; false when none waits.
bool serveSentMessage(ThreadQueue& queue)
{
    SentMessage* item = nullptr;
    {
        std::lock_guard<std::mutex> guard(queue.lock);
        if (queue.sent.empty())
            return false;
        // Taken off the queue before it is dispatched, so that a nested loop in the window
        // procedure cannot serve it twice. The lock is not held during the call.
        item = queue.sent.front();
        queue.sent.pop_front();
    }
    LRESULT result = ZuWindowSystem::dispatchMessage(item->message);
    // Copied now because the sender may return as soon as done is set, and item, which lives on
    // its stack, must not be touched after that.
    ThreadQueue* replyTo = item->replyTo;
    {
        std::lock_guard<std::mutex> guard(replyTo->lock);
        item->result = result;
        item->done = true;
    }
    wakeQueue(*replyTo);
    return true;
}

// The next due timer as a WM_TIMER message; the timer is rescheduled. Caller holds queue.lock.
bool takeDueTimer(ThreadQueue& queue, ZuMessage& out, Clock::time_point now)
{
    // Picks the timer that has been due longest, so that a fast timer cannot keep the others from
    // their turn.
    Timer* next = nullptr;
    for (Timer& t : queue.timers) {
        if (t.due <= now && (next == nullptr || t.due < next->due))
            next = &t;
    }
    if (next == nullptr)
        return false;
    out = ZuMessage{next->window, WM_TIMER, next->id, 0};
    // Counted from now, not from the missed time: a 100 ms timer due at 1000 but taken at 1350 is
    // next due at 1450, with no burst of late ticks.
    next->due = now + std::chrono::milliseconds(next->interval);
    return true;
}

// Returns -1 without timers. The cast cuts fractions, so 1 is added: 4.6 ms left gives 5, and the
// thread does not wake just before the timer is due.
int msUntilNextTimer(const ThreadQueue& queue, Clock::time_point now)
{
    int best = -1;
    for (const Timer& t : queue.timers) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.due - now).count() + 1;
        int v = ms < 0 ? 0 : static_cast<int>(ms);
        if (best < 0 || v < best)
            best = v;
    }
    return best;
}

// Takes the next message, waiting at most timeoutMs (-1: no limit). Returns 1 for a message, 0 for
// WM_QUIT, -1 when nothing came in time.
int nextMessage(ZuMessage& out, int timeoutMs)
{
    bool wait = timeoutMs != 0;
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::shared_ptr<ThreadQueue> queue = currentQueue();
    for (;;) {
        // The order in each round is: sent messages, posted messages, WM_QUIT, timers. Sent ones
        // go first because another thread is blocked on them.
        while (serveSentMessage(*queue)) {
        }
        std::unique_lock<std::mutex> guard(queue->lock);
        // A message may have been sent between the loop above and taking the lock; sleeping now
        // would leave its sender waiting.
        if (!queue->sent.empty())
            continue;
        if (!queue->posted.empty()) {
            out = queue->posted.front();
            queue->posted.pop_front();
            return 1;
        }
        // A call that does not wait leaves the flag for a later waiting one. A waiting call clears
        // it, so each WM_QUIT is delivered once.
        if (queue->quit) {
            if (!wait)
                return -1;
            queue->quit = false;
            out = ZuMessage{0, WM_QUIT, static_cast<WPARAM>(queue->quitCode), 0};
            return 0;
        }
        Clock::time_point now = Clock::now();
        if (takeDueTimer(*queue, out, now))
            return 1;
        if (!wait)
            return -1;
        int timeout = msUntilNextTimer(*queue, now);
        if (timeoutMs > 0) {
            if (now >= deadline)
                return -1;
            // Rounded up like the timer wait; the shorter of the two counts. With 15 ms left and a
            // timer due in 40, the wait is 15.
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        ZuWindowView* view = registry().view;
        // The view's thread sleeps inside the view instead of on the condition variable. The lock
        // is released first so that other threads can still add messages. However a wait ends, the
        // loop checks everything again.
        if (view != nullptr && view->isViewThread()) {
            guard.unlock();
            view->wait(timeout);
        } else if (timeout < 0) {
            queue->signal.wait(guard);
        } else {
            queue->signal.wait_for(guard, std::chrono::milliseconds(timeout));
        }
    }
}

// Part of destroying a window: afterwards neither a timer nor a posted message of it remains. The
// focus is dropped without WM_KILLFOCUS.
void removeWindowFromQueue(ThreadQueue& queue, HWND window)
{
    std::lock_guard<std::mutex> guard(queue.lock);
    std::erase_if(queue.timers, [window](const Timer& t) { return t.window == window; });
    // The condition runs exactly once for each message, so the string is deleted once.
    std::erase_if(queue.posted, [window](const ZuMessage& m) {
        if (m.window != window)
            return false;
        // Text typed into the view travels as a string the message owns.
        if (m.message == ZU_WM_VIEWINPUT && m.lParam != 0)
            delete reinterpret_cast<ZuString*>(m.lParam);
        return true;
    });
    if (queue.focus == window)
        queue.focus = 0;
}

void destroyTree(HWND window);

// The calling thread's keyboard: which virtual keys are down.
thread_local std::array<bool, 256> keysDown{};

// A key message taken from the queue changes the thread's keyboard state.
void noteKeyboard(const ZuMessage& message)
{
    // The state changes when the message is taken, not when it is posted, so getKeyState fits the
    // message being handled. Key codes of 256 and above are ignored.
    bool down = message.message == WM_KEYDOWN || message.message == WM_SYSKEYDOWN;
    bool up = message.message == WM_KEYUP || message.message == WM_SYSKEYUP;
    if ((down || up) && message.wParam < keysDown.size())
        keysDown[message.wParam] = down;
}

}  // namespace

ZuULong zuUtf8Prefix(const char* text, ZuULong length, ZuULong maxBytes)
{
    return static_cast<ZuULong>(os::utf8Prefix(text, length, maxBytes));
}

ZuULong zuUtf8Count(const char* text, ZuULong length)
{
    return static_cast<ZuULong>(os::utf8Count(text, length));
}

// Registering a name again affects later windows only: existing ones keep the procedure copied
// into their record.
void ZuWindowSystem::registerClass(const char* className, WNDPROC proc)
{
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    r.classes[className] = proc;
}

bool ZuWindowSystem::isClassRegistered(const char* className)
{
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    return r.classes.count(className) != 0;
}

// Returns 0 for an unknown class or parent, and when the procedure refuses by answering 0 to
// WM_NCCREATE or -1 to WM_CREATE.
HWND ZuWindowSystem::createWindow(const char* className, const char* title, ZuULong style,
                                  ZuULong exStyle, int x, int y, int width, int height,
                                  HWND parent, ZuULong id, void* createParam)
{
    Registry& r = registry();
    HWND handle = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        auto cls = r.classes.find(className != nullptr ? className : "");
        if (cls == r.classes.end())
            return 0;
        if (parent != 0 && r.windows.count(parent) == 0)
            return 0;
        handle = r.nextHandle++;
        auto record = std::make_unique<ZuWindowRecord>();
        record->handle = handle;
        record->className = className;
        record->text = title != nullptr ? title : "";
        // Visibility is kept in record->visible alone; getWindowLong adds the style bit back when
        // asked.
        record->style = style & ~static_cast<ZuULong>(WS_VISIBLE);
        record->exStyle = exStyle;
        record->id = id;
        // Negative sizes become 0: x 10 with width -5 gives left 10 and right 10.
        record->rect = RECT{x, y, x + (width > 0 ? width : 0), y + (height > 0 ? height : 0)};
        record->proc = cls->second;
        // The same argument is the parent of a child window but only the owner of any other. Just
        // the parent lists the window among its children, which decides position, Tab order and
        // joint destruction.
        if ((style & WS_CHILD) != 0)
            record->parent = parent;
        else
            record->owner = parent;
        if (record->parent != 0)
            r.windows[parent]->children.push_back(handle);
        r.windows[handle] = std::move(record);
        r.windowQueues[handle] = currentQueue();
    }
    LPARAM param = reinterpret_cast<LPARAM>(createParam);
    // Sent after the registry lock is released and the record is stored: the procedure must find
    // its window and may create others.
    if (sendMessage(handle, WM_NCCREATE, 0, param) == 0 || sendMessage(handle, WM_CREATE, 0, param) == -1) {
        destroyWindow(handle);
        return 0;
    }
    if (r.view != nullptr)
        r.view->created(handle);
    // Shown last, when the procedure has accepted the window and the view knows it.
    if ((style & WS_VISIBLE) != 0)
        showWindow(handle, true);
    return handle;
}

namespace {

void destroyTree(HWND window)
{
    Registry& r = registry();
    ZuWindowRecord* record = ZuWindowSystem::getRecord(window);
    if (record == nullptr || record->destroying)
        return;
    // A handler that destroys the window again during WM_DESTROY then changes nothing, and the
    // record stays valid until the end of this function.
    record->destroying = true;
    if (record->isDialog && record->modal && !record->ended) {
        record->ended = true;
    }
    ZuWindowSystem::sendMessage(window, WM_DESTROY, 0, 0);
    // A copy, because each child removes itself from the parent's list while it is destroyed.
    std::vector<HWND> children = record->children;
    for (HWND child : children)
        destroyTree(child);
    // The procedure's last message: the children are gone, but the window's own record can still
    // be read.
    ZuWindowSystem::sendMessage(window, WM_NCDESTROY, 0, 0);
    if (r.view != nullptr)
        r.view->destroyed(window);
    std::shared_ptr<ThreadQueue> queue = queueOf(window);
    if (queue)
        removeWindowFromQueue(*queue, window);
    // Taken only now, since the messages above run handlers that must not hold up other threads.
    // Erasing the window frees its record.
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    if (record->parent != 0) {
        auto parent = r.windows.find(record->parent);
        if (parent != r.windows.end())
            std::erase(parent->second->children, window);
    }
    r.windowQueues.erase(window);
    r.windows.erase(window);
}

}  // namespace

// True also for a window whose destruction is already under way; false only if it does not exist.
bool ZuWindowSystem::destroyWindow(HWND window)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return false;
    if (!record->destroying)
        destroyTree(window);
    return true;
}

bool ZuWindowSystem::isWindowThread(HWND window)
{
    std::shared_ptr<ThreadQueue> queue = queueOf(window);
    return queue != nullptr && queue == currentQueue();
}

bool ZuWindowSystem::isWindow(HWND window)
{
    return getRecord(window) != nullptr;
}

// The lock protects the lookup, not the record: the pointer ends with the window. Look it up again
// after a call that can run handlers.
ZuWindowRecord* ZuWindowSystem::getRecord(HWND window)
{
    if (window == 0)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    auto it = r.windows.find(window);
    return it == r.windows.end() ? nullptr : it->second.get();
}

LRESULT ZuWindowSystem::sendMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<ThreadQueue> target = queueOf(window);
    if (!target)
        return 0;
    std::shared_ptr<ThreadQueue> own = currentQueue();
    // On the window's own thread this is a plain nested call of the procedure; messages already
    // posted stay behind it.
    if (target == own)
        return dispatchMessage(ZuMessage{window, message, wParam, lParam});
    SentMessage item;
    item.message = ZuMessage{window, message, wParam, lParam};
    item.replyTo = own.get();
    {
        std::lock_guard<std::mutex> guard(target->lock);
        target->sent.push_back(&item);
    }
    wakeQueue(*target);
    // While waiting, serve what other threads send to this one, so that two threads sending to
    // each other cannot block for good.
    for (;;) {
        while (serveSentMessage(*own)) {
        }
        std::unique_lock<std::mutex> guard(own->lock);
        if (item.done)
            return item.result;
        // Another thread has sent something meanwhile; go back and serve it before sleeping.
        if (!own->sent.empty())
            continue;
        if (!isWindow(window)) {
            // The window went away before its thread served the message: take it back.
            guard.unlock();
            std::lock_guard<std::mutex> targetGuard(target->lock);
            std::erase(target->sent, &item);
            std::lock_guard<std::mutex> ownGuard(own->lock);
            if (!item.done)
                return 0;
            return item.result;
        }
        // The wait is limited because destroying the target window does not signal this queue;
        // every 50 ms at the latest isWindow is asked again.
        own->signal.wait_for(guard, std::chrono::milliseconds(50));
    }
}

// With window 0 the message goes to the calling thread's own queue and has no procedure, so the
// loop that takes it must handle it. False for an unknown window.
bool ZuWindowSystem::postMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<ThreadQueue> target = window == 0 ? currentQueue() : queueOf(window);
    if (!target)
        return false;
    {
        std::lock_guard<std::mutex> guard(target->lock);
        target->posted.push_back(ZuMessage{window, message, wParam, lParam});
    }
    wakeQueue(*target);
    return true;
}

// Repeated calls before delivery yield one WM_QUIT with the last exit code.
void ZuWindowSystem::postQuitMessage(int exitCode)
{
    std::shared_ptr<ThreadQueue> queue = currentQueue();
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->quit = true;
        queue->quitCode = exitCode;
    }
    wakeQueue(*queue);
}

// Without a time limit, false can only mean WM_QUIT; the exit code is then in out.wParam.
bool ZuWindowSystem::getMessage(ZuMessage& out)
{
    bool got = nextMessage(out, -1) == 1;
    if (got)
        noteKeyboard(out);
    return got;
}

// A negative timeout counts as 0 here, not as endless. With 0, WM_QUIT is not reported and the
// result is -1.
int ZuWindowSystem::getMessage(ZuMessage& out, int timeoutMs)
{
    int got = nextMessage(out, timeoutMs < 0 ? 0 : timeoutMs);
    if (got == 1)
        noteKeyboard(out);
    return got;
}

// Removes the message it returns. It does not wait for new input, but it does serve messages sent
// from other threads first.
bool ZuWindowSystem::peekMessage(ZuMessage& out)
{
    bool got = nextMessage(out, 0) == 1;
    if (got)
        noteKeyboard(out);
    return got;
}

// Only the top bit is used, for "down"; no toggle state is kept.
short ZuWindowSystem::getKeyState(unsigned key)
{
    return key < keysDown.size() && keysDown[key] ? static_cast<short>(0x8000) : 0;
}

void ZuWindowSystem::setKeyState(unsigned key, bool down)
{
    if (key < keysDown.size())
        keysDown[key] = down;
}

// The procedure is looked up at this moment, so one replaced after the message was posted already
// gets it. Messages for a destroyed window yield 0.
LRESULT ZuWindowSystem::dispatchMessage(const ZuMessage& message)
{
    ZuWindowRecord* record = getRecord(message.window);
    if (record == nullptr || record->proc == nullptr)
        return 0;
    return record->proc(message.window, message.message, message.wParam, message.lParam);
}

// Lets a procedure that replaced another through setWindowLong pass messages on to the one before
// it.
LRESULT ZuWindowSystem::callWindowProc(WNDPROC proc, HWND window, UINT message, WPARAM wParam,
                                       LPARAM lParam)
{
    return proc != nullptr ? proc(window, message, wParam, lParam) : 0;
}

LRESULT ZuWindowSystem::defWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return 0;
    switch (message) {
    // createWindow goes on only with a non-zero answer.
    case WM_NCCREATE:
        return 1;
    case WM_SETTEXT:
        record->text = reinterpret_cast<const char*>(lParam);
        tellView(window, ZuWindowView::CHANGE_TEXT);
        return 1;
    case WM_GETTEXTLENGTH:
        return record->text.length();
    case WM_GETTEXT: {
        if (wParam == 0 || lParam == 0)
            return 0;
        char* buffer = reinterpret_cast<char*>(lParam);
        // wParam counts the closing 0, so a buffer of 5 leaves room for 4 bytes of text. The test
        // for 0 above keeps wParam - 1 from wrapping around.
        ZuULong n = zuUtf8Prefix(record->text, record->text.length(),
                                 static_cast<ZuULong>(wParam - 1));
        std::memcpy(buffer, static_cast<const char*>(record->text), n);
        buffer[n] = 0;
        return n;
    }
    case WM_SETFONT:
        // The view takes the font's look now: the font object may go before the window.
        record->font = reinterpret_cast<HFONT>(wParam);
        tellView(window, ZuWindowView::CHANGE_FONT);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(record->font);
    case WM_SETICON:
        record->icon = reinterpret_cast<HBITMAP>(lParam);
        tellView(window, ZuWindowView::CHANGE_ICON);
        return 0;
    // A window that wants to survive closing must answer WM_CLOSE itself, as dialogProc does.
    case WM_CLOSE:
        destroyWindow(window);
        return 0;
    case WM_SETCURSOR:
        // In the client area the window's own cursor, the arrow.
        if (LOWORD(static_cast<WPARAM>(lParam)) == HTCLIENT)
            setCursor(0);
        return 0;
    default:
        return 0;
    }
}

// A timer with the same window and id is replaced and starts over. An interval of 0 becomes 1, as
// it would otherwise be due at every look.
bool ZuWindowSystem::setTimer(HWND window, ZuULong id, ZuULong ms)
{
    std::shared_ptr<ThreadQueue> queue = queueOf(window);
    if (!queue)
        return false;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        std::erase_if(queue->timers,
                      [&](const Timer& t) { return t.window == window && t.id == id; });
        ZuULong interval = ms == 0 ? 1 : ms;
        queue->timers.push_back(
            Timer{window, id, interval, Clock::now() + std::chrono::milliseconds(interval)});
    }
    // The window's thread may be asleep with a longer wait; waking it makes it compute the time
    // anew.
    wakeQueue(*queue);
    return true;
}

// Ticks are made at the moment they are taken and are not stored in the queue, so none is left
// over there. False when no such timer ran.
bool ZuWindowSystem::killTimer(HWND window, ZuULong id)
{
    std::shared_ptr<ThreadQueue> queue = queueOf(window);
    if (!queue)
        return false;
    std::lock_guard<std::mutex> guard(queue->lock);
    return std::erase_if(queue->timers,
                         [&](const Timer& t) { return t.window == window && t.id == id; }) != 0;
}

LPARAM ZuWindowSystem::getWindowLong(HWND window, int index)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return 0;
    switch (index) {
    case GWL_WNDPROC:
        return reinterpret_cast<LPARAM>(record->proc);
    case GWL_ID:
        return record->id;
    case GWL_STYLE:
        return record->style | (isWindowVisible(window) ? WS_VISIBLE : 0);
    case GWL_EXSTYLE:
        return record->exStyle;
    case GWL_USERDATA:
        return record->userData;
    default:
        return 0;
    }
}

// Returns the old value, so the caller can restore it or, for GWL_WNDPROC, chain to it. An unknown
// index changes nothing and gives 0.
LPARAM ZuWindowSystem::setWindowLong(HWND window, int index, LPARAM value)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return 0;
    LPARAM old = getWindowLong(window, index);
    switch (index) {
    case GWL_WNDPROC:
        record->proc = reinterpret_cast<WNDPROC>(value);
        break;
    case GWL_ID:
        record->id = static_cast<ZuULong>(value);
        break;
    case GWL_STYLE:
        // The visible bit is ignored; showWindow is the way to change it.
        record->style = static_cast<ZuULong>(value) & ~static_cast<ZuULong>(WS_VISIBLE);
        tellView(window, ZuWindowView::CHANGE_STATE);
        break;
    case GWL_EXSTYLE:
        record->exStyle = static_cast<ZuULong>(value);
        tellView(window, ZuWindowView::CHANGE_STATE);
        break;
    case GWL_USERDATA:
        record->userData = value;
        break;
    default:
        return 0;
    }
    return old;
}

// Gives the owner when there is no parent, so the result need not list the window among its
// children.
HWND ZuWindowSystem::getParent(HWND window)
{
    ZuWindowRecord* record = getRecord(window);
    return record == nullptr ? 0 : (record->parent != 0 ? record->parent : record->owner);
}

// The window goes to the end of the new parent's children and is thus last in Tab order. Its
// rectangle keeps its numbers, which now count from the new parent. Returns the old parent, or 0
// on refusal.
HWND ZuWindowSystem::setParent(HWND window, HWND parent)
{
    Registry& r = registry();
    HWND old = 0;
    {
        std::lock_guard<std::recursive_mutex> guard(r.lock);
        auto it = r.windows.find(window);
        if (it == r.windows.end() || (parent != 0 && r.windows.count(parent) == 0) || parent == window)
            return 0;
        ZuWindowRecord& record = *it->second;
        old = record.parent;
        if (old == parent)
            return old;
        if (old != 0) {
            auto oldParent = r.windows.find(old);
            if (oldParent != r.windows.end())
                std::erase(oldParent->second->children, window);
        }
        record.parent = parent;
        if (parent != 0)
            r.windows[parent]->children.push_back(window);
    }
    tellView(window, ZuWindowView::CHANGE_PARENT);
    return old;
}

// Looks at direct children only; if several share the id, the one created first is found.
HWND ZuWindowSystem::getDlgItem(HWND dialog, ZuULong id)
{
    ZuWindowRecord* record = getRecord(dialog);
    if (record == nullptr)
        return 0;
    for (HWND child : record->children) {
        ZuWindowRecord* c = getRecord(child);
        if (c != nullptr && c->id == id)
            return child;
    }
    return 0;
}

HWND ZuWindowSystem::getNextWindow(HWND window)
{
    ZuWindowRecord* parent = getRecord(getParent(window));
    if (parent == nullptr)
        return 0;
    auto& list = parent->children;
    // Written as i + 1 < size because size - 1 would wrap around for an empty list. The last
    // sibling has no successor and gives 0.
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        if (list[i] == window)
            return list[i + 1];
    }
    return 0;
}

HWND ZuWindowSystem::getNextTabItem(HWND dialog, HWND control)
{
    ZuWindowRecord* record = getRecord(dialog);
    if (record == nullptr || record->children.empty())
        return 0;
    const auto& list = record->children;
    size_t start = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i] == control)
            start = i + 1;
    }
    // Goes once around the list: with three children and control at index 1, the order is 2, 0, 1.
    // The control itself is tried last, so a single tab stop returns itself. An unknown control,
    // such as 0, starts at the first child.
    for (size_t n = 0; n < list.size(); ++n) {
        HWND candidate = list[(start + n) % list.size()];
        ZuWindowRecord* c = getRecord(candidate);
        if (c != nullptr && (c->style & WS_TABSTOP) != 0 && isWindowVisible(candidate)
            && isWindowEnabled(candidate))
            return candidate;
    }
    return 0;
}

// Goes through WM_SETTEXT instead of the record, so that a control's own procedure sees the
// change.
bool ZuWindowSystem::setWindowText(HWND window, const char* text)
{
    return sendMessage(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : ""))
        != 0;
}

ZuString ZuWindowSystem::getWindowText(HWND window)
{
    ZuULong length = static_cast<ZuULong>(sendMessage(window, WM_GETTEXTLENGTH, 0, 0));
    ZuString text(length);
    if (length == 0)
        return text;
    LRESULT n = sendMessage(window, WM_GETTEXT, length + 1,
                            reinterpret_cast<LPARAM>(text.getBuf()));
    // Cut to what was really copied, which can be less than the length asked for before.
    text.truncate(static_cast<ZuULong>(n));
    return text;
}

// Returns whether the window was visible before, not success. WM_SHOWWINDOW is sent only when the
// state changes, with the new state already in the record.
bool ZuWindowSystem::showWindow(HWND window, bool show)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return false;
    bool was = record->visible;
    record->visible = show;
    if (was != show) {
        sendMessage(window, WM_SHOWWINDOW, show ? 1 : 0, 0);
        tellView(window, ZuWindowView::CHANGE_VISIBLE);
    }
    return was;
}

// Only the window's own flag counts: a child of a hidden dialog is visible here. createDialog
// relies on this when it looks for the first tab stop.
bool ZuWindowSystem::isWindowVisible(HWND window)
{
    ZuWindowRecord* record = getRecord(window);
    return record != nullptr && record->visible;
}

bool ZuWindowSystem::enableWindow(HWND window, bool enable)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return false;
    bool wasDisabled = (record->style & WS_DISABLED) != 0;
    // Equal values mean a real change: disabled and to be enabled, or enabled and to be disabled.
    // Otherwise no message is sent.
    if (wasDisabled == enable) {
        if (enable)
            record->style &= ~static_cast<ZuULong>(WS_DISABLED);
        else
            record->style |= WS_DISABLED;
        sendMessage(window, WM_ENABLE, enable ? 1 : 0, 0);
        tellView(window, ZuWindowView::CHANGE_ENABLED);
    }
    return wasDisabled;
}

bool ZuWindowSystem::isWindowEnabled(HWND window)
{
    ZuWindowRecord* record = getRecord(window);
    return record != nullptr && (record->style & WS_DISABLED) == 0;
}

bool ZuWindowSystem::moveWindow(HWND window, int x, int y, int width, int height)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return false;
    record->rect = RECT{x, y, x + (width > 0 ? width : 0), y + (height > 0 ? height : 0)};
    tellView(window, ZuWindowView::CHANGE_GEOMETRY);
    sendMessage(window, WM_MOVE, 0, MAKELPARAM(static_cast<unsigned>(x), static_cast<unsigned>(y)));
    RECT client;
    // Read from the record after WM_MOVE, whose handler may have changed the size again.
    getClientRect(window, client);
    sendMessage(window, WM_SIZE, SIZE_RESTORED,
                MAKELPARAM(static_cast<unsigned>(client.right), static_cast<unsigned>(client.bottom)));
    return true;
}

// Anything but SIZE_MINIMIZED or SIZE_MAXIMIZED clears both flags and so restores. No rectangle is
// computed here: WM_SIZE reports what the record holds after the view was told.
bool ZuWindowSystem::setShowState(HWND window, unsigned sizeKind)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return false;
    record->minimized = sizeKind == SIZE_MINIMIZED;
    record->maximized = sizeKind == SIZE_MAXIMIZED;
    showWindow(window, true);
    tellView(window, ZuWindowView::CHANGE_STACKING);
    RECT client;
    getClientRect(window, client);
    sendMessage(window, WM_SIZE, sizeKind,
                MAKELPARAM(static_cast<unsigned>(client.right), static_cast<unsigned>(client.bottom)));
    return true;
}

bool ZuWindowSystem::getWindowRect(HWND window, RECT& out)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return false;
    out = record->rect;
    // Children are placed in their parent's client area: report screen positions.
    for (ZuWindowRecord* p = getRecord(record->parent); p != nullptr; p = getRecord(p->parent)) {
        out.left += p->rect.left;
        out.right += p->rect.left;
        out.top += p->rect.top;
        out.bottom += p->rect.top;
    }
    return true;
}

bool ZuWindowSystem::getClientRect(HWND window, RECT& out)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return false;
    // No frame is subtracted: the client area is the whole window moved to 0,0, so right and
    // bottom are its width and height.
    out = RECT{0, 0, record->rect.right - record->rect.left, record->rect.bottom - record->rect.top};
    return true;
}

bool ZuWindowSystem::setTopmost(HWND window, bool topmost)
{
    ZuWindowRecord* record = getRecord(window);
    if (record == nullptr)
        return false;
    if (topmost)
        record->exStyle |= WS_EX_TOPMOST;
    else
        record->exStyle &= ~static_cast<ZuULong>(WS_EX_TOPMOST);
    tellView(window, ZuWindowView::CHANGE_STACKING);
    return true;
}

// No stacking order is kept here; raising the window is left to the view, and without one nothing
// changes.
bool ZuWindowSystem::bringToFront(HWND window)
{
    if (getRecord(window) == nullptr)
        return false;
    tellView(window, ZuWindowView::CHANGE_STACKING);
    return true;
}

// Painting goes through the queue, so it does not happen inside this call.
void ZuWindowSystem::invalidate(HWND window)
{
    if (getRecord(window) != nullptr)
        postMessage(window, WM_PAINT, 0, 0);
}

HWND ZuWindowSystem::setFocus(HWND window)
{
    std::shared_ptr<ThreadQueue> queue = currentQueue();
    HWND old;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        old = queue->focus;
    }
    if (old == window || (window != 0 && !isWindow(window)))
        return old;
    // Sent without the lock, and the old window is still the focus meanwhile.
    if (old != 0)
        sendMessage(old, WM_KILLFOCUS, window, 0);
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        // The WM_KILLFOCUS handler may have destroyed the new window; then no window has the
        // focus.
        queue->focus = isWindow(window) ? window : 0;
    }
    if (window != 0 && isWindow(window)) {
        sendMessage(window, WM_SETFOCUS, old, 0);
        tellView(window, ZuWindowView::CHANGE_FOCUS);
    }
    return old;
}

HWND ZuWindowSystem::getFocus()
{
    std::shared_ptr<ThreadQueue> queue = currentQueue();
    std::lock_guard<std::mutex> guard(queue->lock);
    return queue->focus;
}

void ZuWindowSystem::notifyView(HWND window, int change)
{
    tellView(window, static_cast<ZuWindowView::Change>(change));
}

void ZuWindowSystem::setView(ZuWindowView* view)
{
    registry().view = view;
}

ZuWindowView* ZuWindowSystem::getView()
{
    return registry().view;
}

void ZuWindowSystem::addDialogTemplate(ZuULong resourceId, const ZuDialogTemplate& dialog)
{
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    r.templates[resourceId] = dialog;
}

// Points into the registry's map, where entries keep their address when others are added; adding
// the same id again overwrites what it points to.
const ZuDialogTemplate* ZuWindowSystem::findDialogTemplate(ZuULong resourceId)
{
    Registry& r = registry();
    std::lock_guard<std::recursive_mutex> guard(r.lock);
    auto it = r.templates.find(resourceId);
    return it == r.templates.end() ? nullptr : &it->second;
}

void ZuWindowSystem::dialogBaseUnits(const char* fontName, ZuULong points, int& cx, int& cy)
{
    if (ZuWindowView* view = registry().view) {
        view->dialogBaseUnits(fontName, points, cx, cy);
        return;
    }
    // Without a view a character is taken as 6 x 13 at 8 points and scaled, with + 4 to round: 10
    // points give 64 / 8 = 8 and 134 / 8 = 16. Size 0 counts as 8.
    ZuULong p = points == 0 ? 8 : points;
    cx = static_cast<int>((6 * p + 4) / 8);
    cy = static_cast<int>((13 * p + 4) / 8);
}
