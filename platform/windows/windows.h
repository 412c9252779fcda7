// Window handles, the posted-message queue, timers and the one message loop
// of the process. Everything runs on one thread; nothing here is locked.
//
// The loop owns an epoll set, an eventfd for posted messages and a timer
// heap. Headless programs wait in RunMessageLoop(); a GUI toolkit instead
// watches LoopFd() and the next timer deadline and calls PumpMessages(0)
// when either fires.
#pragma once

#include <cstdint>
#include <functional>

namespace win {

using HWND = int32_t;  // 0 is never a window
using UINT = uint32_t;
using WPARAM = int32_t;
using LPARAM = int32_t;

constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

// A handler returns true when it consumed the message; handlers added later
// see a message first (like subclassing), older ones only if it was not consumed.
using MessageHandler = std::function<bool(HWND, UINT msg, WPARAM wp, LPARAM lp)>;
using HandlerId = int;

HWND CreateMessageWindow();
bool DestroyWindow(HWND);  // drops its handlers, timers and queued messages
bool IsWindow(HWND);
HandlerId AddMessageHandler(HWND, MessageHandler);
void RemoveMessageHandler(HWND, HandlerId);

// Queues a message for the window; false when the window does not exist.
bool PostMessage(HWND, UINT msg, WPARAM wp, LPARAM lp);

// Posts WM_TIMER (wp = id) every elapse_ms (at least 10); at most one
// WM_TIMER per timer waits in the queue at a time. Setting an existing id
// restarts that timer; a WM_TIMER still queued for a killed or restarted
// timer is dropped. Returns id, or 0 when the window does not exist.
uint32_t SetTimer(HWND, uint32_t id, uint32_t elapse_ms);
bool KillTimer(HWND, uint32_t id);

// Timers of the loop itself, for code that keeps no window (the socket
// layer): the callback runs every elapse_ms (at least 10) on the loop's
// thread, among the round's due timers and before the messages queued by
// then. A callback may set or kill any timer, its own included. The id is
// never 0 and never handed out again (0 is returned for an empty
// callback); killing a timer that is not set returns false.
using TimerCallback = std::function<void()>;
using LoopTimerId = uint64_t;
LoopTimerId SetLoopTimer(uint32_t elapse_ms, TimerCallback callback);
bool KillLoopTimer(LoopTimerId id);

// The loop. A quit is reported once, like the quit message being taken from
// the queue: RunMessageLoop returns (or PumpMessages gives false) after the
// dispatch round in which it was posted, and the loop can then be run again.
// Messages still queued stay queued.
void PostQuitMessage(int exit_code);
int RunMessageLoop();  // waits in epoll until PostQuitMessage; returns its code
// Waits at most timeout_ms (0: not at all, -1: no limit) for work, then
// dispatches everything that is ready: descriptor handlers first, then due
// timers, then the messages queued by then. Messages posted during the
// dispatch wait for the next call (LoopFd stays readable for them).
// Returns false once quit has been posted.
bool PumpMessages(int timeout_ms);
int QuitCode();                 // the exit code of the last PostQuitMessage
int LoopFd();                   // readable whenever PumpMessages(0) has work
int MillisecondsToNextTimer();  // -1 when no timer is set

// Milliseconds on the monotonic clock that timers, and the kit's deadlines,
// are measured on. While the loop dispatches it is read once per round: every
// handler of the round sees the time at which the loop stopped waiting.
uint64_t GetTickCount64();
// Test hook: moves that clock forward, as if the time had passed; timers that
// fall due run at the next pump.
void AdvanceTickCountForTesting(uint64_t ms);

// For the socket layer's output: while the loop dispatches (inside
// PumpMessages or RunMessageLoop), work that can wait until the loop is about
// to wait may be held back, and the hook set here does it. The loop runs the
// hook before every wait of its own and before PumpMessages returns; a GUI
// toolkit that waits on LoopFd() itself calls BeforeWait() when it is about to
// block (a modal box's nested loop inside a dispatch, say). One hook, set at
// the socket layer's start-up; setting another replaces it. Setting it does
// not bring the loop into being.
bool Dispatching();
// Changes each time the loop is about to wait: what happened in one round of
// dispatching shares its number.
uint64_t DispatchRound();
void SetBeforeWaitHook(std::function<void()> hook);
void BeforeWait();

// Descriptor watching, for the socket layer. events are EPOLL* bits
// (level-triggered); the handler runs inside PumpMessages. Events 0 take the
// descriptor out of the epoll set (no EPOLLHUP/EPOLLERR either) but keep the
// watch. WatchFd fails for a descriptor already watched or one epoll refuses.
// Unwatch before closing the descriptor. A change made while the loop
// dispatches takes effect at once for what the handlers are given, and
// reaches the epoll set only when the loop is about to wait, so interest
// that is dropped and taken up again within one round costs nothing.
using FdHandler = std::function<void(uint32_t events)>;
bool WatchFd(int fd, uint32_t events, FdHandler handler);
bool ChangeFdEvents(int fd, uint32_t events);
void UnwatchFd(int fd);

}  // namespace win
