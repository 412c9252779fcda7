// The process's one message loop: window handles and their handler chains,
// the posted-message queue, timers, and descriptor watches, all served from
// one epoll set.
//
// The epoll set holds three kinds of descriptor: an eventfd that is readable
// while posted messages (or a quit) wait, a timerfd armed for the earliest
// timer deadline, and the descriptors watched for the socket layer. So the
// epoll descriptor itself is readable whenever a pump has work, and a GUI
// toolkit can wait on it alone.
//
// Handlers may do anything from inside a dispatch: post, add or remove
// handlers, destroy windows, set or kill timers, watch or unwatch
// descriptors, even pump again (a modal box). Nothing here holds an iterator
// or a reference into a container across a call to a handler: handler
// chains are dispatched from a snapshot of shared entries, and every queued
// item (message, heap entry, epoll event) is checked against the live state
// by a serial number before it is acted on.
//
// A pump costs as few system calls as the work allows: a message posted
// while the loop dispatches needs no wake-up of the eventfd (the loop looks
// at its queue before it waits), and a change of a descriptor's interest made
// while dispatching reaches the epoll set only when the loop is about to wait,
// so interest dropped and taken up again within one round (an event that is
// disarmed, then re-armed by the call that handles it) never reaches the
// kernel.
#include "platform/windows/windows.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

namespace win {
namespace {

// Window handles start far above the small numbers that travel beside
// them in a message (socket handles from 0x100, client handles, message
// numbers 1024 and 1025), so that one of those given where a window belongs
// names no window rather than some other window; 0 is never a window.
constexpr HWND kFirstWindow = 0x10010;
constexpr uint32_t kMinimumElapseMs = 10;  // shorter timers run at this period, as on the platform
constexpr int kMaxEventsPerWait = 256;

struct HandlerEntry {
  HandlerId id;
  MessageHandler handler;
  bool removed = false;
};

struct Timer {
  uint32_t elapse_ms;
  uint64_t due;
  uint64_t serial;       // changes when SetTimer replaces the timer
  bool pending = false;  // a WM_TIMER for it waits in the queue
};

// A timer of the loop's own: its callback runs where a window's timer would
// post WM_TIMER.
struct LoopTimer {
  uint32_t elapse_ms;
  uint64_t due;
  TimerCallback callback;
};

struct Window {
  uint64_t serial;
  std::vector<std::shared_ptr<HandlerEntry>> handlers;  // oldest first
  std::unordered_map<uint32_t, Timer> timers;
};

struct Posted {
  HWND hwnd;
  uint64_t window_serial;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
  uint64_t seq;
  uint64_t timer_serial;  // non-zero for a WM_TIMER that a timer generated
};

// A window's timer (hwnd, id, its serial) or, with hwnd 0, a loop timer
// (serial is its id).
struct HeapEntry {
  uint64_t due;
  HWND hwnd;
  uint32_t id;
  uint64_t serial;
  bool operator>(const HeapEntry& other) const { return due > other.due; }
};

struct FdWatch {
  int fd;
  uint32_t serial;
  FdHandler handler;
  uint32_t events = 0;   // what the owner wants reported
  uint32_t applied = 0;  // what the epoll set holds for it
  bool in_epoll = false;
  bool change_pending = false;  // events differ from applied until the loop waits
};

uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

[[noreturn]] void Fatal(const char* what) {
  std::perror(what);
  std::abort();
}

// Kept apart from the loop, so that the socket layer installs its hook at
// its start-up without bringing the loop and its descriptors into being
// before anything needs them.
std::function<void()>& BeforeWaitHook() {
  static auto* hook = new std::function<void()>;  // outlives static destruction at exit
  return *hook;
}

class Loop {
 public:
  Loop() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epoll_fd_ < 0 || wake_fd_ < 0 || timer_fd_ < 0) Fatal("message loop");
    AddInternalFd(wake_fd_);
    AddInternalFd(timer_fd_);
  }

  // Windows.

  HWND CreateWindow() {
    while (windows_.count(next_hwnd_) != 0) Advance(next_hwnd_);
    HWND hwnd = next_hwnd_;
    Advance(next_hwnd_);
    windows_[hwnd].serial = ++window_serial_;
    return hwnd;
  }

  bool DestroyWindow(HWND hwnd) {
    auto it = windows_.find(hwnd);
    if (it == windows_.end()) return false;
    for (auto& entry : it->second.handlers) entry->removed = true;
    live_timers_ -= it->second.timers.size();
    windows_.erase(it);  // its queued messages and heap entries no longer match a window
    return true;
  }

  Window* Find(HWND hwnd) {
    auto it = windows_.find(hwnd);
    return it == windows_.end() ? nullptr : &it->second;
  }

  Window* Find(HWND hwnd, uint64_t serial) {
    Window* w = Find(hwnd);
    return w != nullptr && w->serial == serial ? w : nullptr;
  }

  HandlerId AddHandler(HWND hwnd, MessageHandler handler) {
    Window* w = Find(hwnd);
    if (w == nullptr || !handler) return 0;
    HandlerId id = ++last_handler_id_;
    w->handlers.push_back(std::make_shared<HandlerEntry>(HandlerEntry{id, std::move(handler)}));
    return id;
  }

  void RemoveHandler(HWND hwnd, HandlerId id) {
    Window* w = Find(hwnd);
    if (w == nullptr) return;
    for (auto it = w->handlers.begin(); it != w->handlers.end(); ++it) {
      if ((*it)->id == id) {
        (*it)->removed = true;
        w->handlers.erase(it);
        return;
      }
    }
  }

  // Messages.

  bool Post(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp, uint64_t timer_serial = 0) {
    Window* w = Find(hwnd);
    if (w == nullptr) return false;
    queue_.push_back(Posted{hwnd, w->serial, msg, wp, lp, ++last_seq_, timer_serial});
    if (pumping_ == 0) Wake();  // inside a pump the queue is looked at before any wait
    return true;
  }

  void PostQuit(int code) {
    quit_ = true;
    quit_code_ = code;
    Wake();
  }

  int quit_code() const { return quit_code_; }

  // Timers.

  uint32_t SetTimer(HWND hwnd, uint32_t id, uint32_t elapse_ms) {
    Window* w = Find(hwnd);
    if (w == nullptr) return 0;
    if (elapse_ms < kMinimumElapseMs) elapse_ms = kMinimumElapseMs;
    auto [it, inserted] = w->timers.try_emplace(id);
    if (inserted) ++live_timers_;
    Timer& t = it->second;
    t.elapse_ms = elapse_ms;
    t.due = Now() + elapse_ms;
    t.serial = ++last_timer_serial_;
    t.pending = false;  // a WM_TIMER already queued belongs to the old timer and is dropped
    PushHeap(HeapEntry{t.due, hwnd, id, t.serial});
    ArmTimerFd();
    return id;
  }

  bool KillTimer(HWND hwnd, uint32_t id) {
    Window* w = Find(hwnd);
    if (w == nullptr || w->timers.erase(id) == 0) return false;
    --live_timers_;
    return true;  // its heap entry and any queued WM_TIMER go stale
  }

  LoopTimerId SetLoopTimer(uint32_t elapse_ms, TimerCallback callback) {
    if (!callback) return 0;
    if (elapse_ms < kMinimumElapseMs) elapse_ms = kMinimumElapseMs;
    const LoopTimerId id = ++last_loop_timer_;
    const uint64_t due = Now() + elapse_ms;
    loop_timers_.emplace(id, LoopTimer{elapse_ms, due, std::move(callback)});
    ++live_timers_;
    PushHeap(HeapEntry{due, 0, 0, id});
    ArmTimerFd();
    return id;
  }

  bool KillLoopTimer(LoopTimerId id) {
    if (loop_timers_.erase(id) == 0) return false;
    --live_timers_;
    return true;  // its heap entry goes stale
  }

  // How long a wait may last: on the clock as it reads now, not as the
  // round began (a toolkit's modal loop waits inside a dispatch).
  int MillisecondsToNextTimer() {
    const HeapEntry* top = LiveTop();
    if (top == nullptr) return -1;
    uint64_t now = MonotonicMs() + offset_ms_;
    if (top->due <= now) return 0;
    uint64_t wait = top->due - now;
    return wait > INT_MAX ? INT_MAX : static_cast<int>(wait);
  }

  // Inside a pump the clock is read once per round (before the wait and
  // after it): a fan-out to many clients reads it once, not per client.
  uint64_t Now() const { return (pumping_ > 0 ? round_ms_ : MonotonicMs()) + offset_ms_; }

  void AdvanceClock(uint64_t ms) {
    offset_ms_ += ms;
    armed_due_ = 0;  // the same deadline now lies at a different real time
    ArmTimerFd();
  }

  // Descriptors.

  bool Watch(int fd, uint32_t events, FdHandler handler) {
    if (fd < 0 || !handler || watches_.count(fd) != 0) return false;
    if (fd == epoll_fd_ || fd == wake_fd_ || fd == timer_fd_) return false;
    auto watch = std::make_shared<FdWatch>(FdWatch{fd, NextWatchSerial(), std::move(handler)});
    watch->events = events;
    if (!ApplyEpoll(*watch)) return false;
    watches_[fd] = std::move(watch);
    return true;
  }

  bool Change(int fd, uint32_t events) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return false;
    FdWatch& watch = *it->second;
    watch.events = events;
    if (pumping_ == 0) return ApplyEpoll(watch);  // a toolkit may wait on the set next
    if (!watch.change_pending) {
      watch.change_pending = true;
      pending_changes_.push_back(it->second);
    }
    return true;
  }

  void Unwatch(int fd) {
    auto it = watches_.find(fd);
    if (it == watches_.end()) return;
    if (it->second->in_epoll) epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    it->second->events = 0;
    it->second->in_epoll = false;
    watches_.erase(it);
  }

  int epoll_fd() const { return epoll_fd_; }

  // Holding work back for the wait.

  bool dispatching() const { return pumping_ > 0; }
  uint64_t round() const { return round_; }

  // For a toolkit about to block on the epoll descriptor: what was held back
  // is done, and the descriptor is readable if messages wait.
  void BeforeWait() {
    PrepareToWait();
    if (!queue_.empty()) Wake();
  }

  // The pump. `returning`: the caller may wait on the epoll descriptor
  // itself before it pumps again, so nothing may be held back at the end.

  bool Pump(int timeout_ms, bool returning) {
    if (TakeQuit()) return false;
    ++pumping_;
    PrepareToWait();
    round_ms_ = MonotonicMs();

    int wait = timeout_ms;
    if (!queue_.empty()) {
      wait = 0;
    } else {
      int next = MillisecondsToNextTimer();
      if (next >= 0 && (wait < 0 || next < wait)) wait = next;
    }
    epoll_event events[kMaxEventsPerWait];
    int n = epoll_wait(epoll_fd_, events, kMaxEventsPerWait, wait);
    if (n < 0) {
      if (errno != EINTR) Fatal("epoll_wait");
      n = 0;
    }
    round_ms_ = MonotonicMs();

    for (int i = 0; i < n; ++i) DispatchFdEvent(events[i]);
    FireDueTimers();
    DispatchQueued();

    if (returning) PrepareToWait();
    --pumping_;
    if (queue_.empty() && !quit_) {
      ClearWake();
    } else if (returning) {
      Wake();  // LoopFd stays readable for what waits
    }
    return !TakeQuit();
  }

 private:
  static void Advance(HWND& hwnd) { hwnd = hwnd == INT32_MAX ? kFirstWindow : hwnd + 1; }

  void AddInternalFd(int fd) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint32_t>(fd);  // serial 0: not a watch
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) Fatal("epoll_ctl");
  }

  uint32_t NextWatchSerial() {
    if (++last_watch_serial_ == 0) ++last_watch_serial_;
    return last_watch_serial_;
  }

  // Brings the epoll set up to what the watch wants. Interest 0 takes the
  // descriptor out of the set: epoll would otherwise still report EPOLLHUP
  // and EPOLLERR for it, over and over.
  bool ApplyEpoll(FdWatch& watch) {
    const uint32_t events = watch.events;
    if (events == watch.applied && (events != 0) == watch.in_epoll) return true;
    if (events == 0) {
      epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, watch.fd, nullptr);
      watch.in_epoll = false;
      watch.applied = 0;
      return true;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = (static_cast<uint64_t>(watch.serial) << 32) | static_cast<uint32_t>(watch.fd);
    if (epoll_ctl(epoll_fd_, watch.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, watch.fd, &ev) != 0) {
      return false;
    }
    watch.in_epoll = true;
    watch.applied = events;
    return true;
  }

  // Runs the hook, then brings the epoll set up to date. A change the
  // system refuses (it only can when the descriptor is put back into the set
  // and the system is out of memory for it) is tried again at the next wait.
  void PrepareToWait() {
    ++round_;
    if (BeforeWaitHook() && !in_hook_) {
      in_hook_ = true;
      BeforeWaitHook()();
      in_hook_ = false;
    }
    std::vector<std::shared_ptr<FdWatch>> changes;
    changes.swap(pending_changes_);
    for (auto& watch : changes) {
      auto it = watches_.find(watch->fd);
      if (it == watches_.end() || it->second != watch) continue;  // unwatched since
      watch->change_pending = false;
      if (!ApplyEpoll(*watch)) {
        watch->change_pending = true;
        pending_changes_.push_back(watch);
      }
    }
  }

  void Wake() {
    if (wake_armed_) return;
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof one) == sizeof one) wake_armed_ = true;
  }

  // One read takes the whole count: the eventfd is not in semaphore mode.
  void ClearWake() {
    if (!wake_armed_) return;
    uint64_t count;
    if (read(wake_fd_, &count, sizeof count) == sizeof count) wake_armed_ = false;
  }

  bool TakeQuit() {
    if (!quit_) return false;
    quit_ = false;  // reported once, like the quit message being taken from the queue
    if (queue_.empty()) ClearWake();
    return true;
  }

  void DispatchFdEvent(const epoll_event& ev) {
    uint32_t serial = static_cast<uint32_t>(ev.data.u64 >> 32);
    int fd = static_cast<int>(static_cast<uint32_t>(ev.data.u64));
    if (serial == 0) {
      if (fd == timer_fd_) {
        uint64_t expirations;
        ssize_t got = read(timer_fd_, &expirations, sizeof expirations);  // takes them all
        static_cast<void>(got);  // nothing to read only means the timer was re-armed since
        armed_due_ = 0;
      }
      return;  // the eventfd is cleared once the queue is empty
    }
    auto it = watches_.find(fd);
    if (it == watches_.end() || it->second->serial != serial || it->second->events == 0) return;
    std::shared_ptr<FdWatch> watch = it->second;
    // An earlier handler of this batch may have narrowed the interest.
    uint32_t happened = ev.events & (watch->events | EPOLLERR | EPOLLHUP);
    if (happened != 0) watch->handler(happened);
  }

  void FireDueTimers() {
    uint64_t now = Now();
    while (const HeapEntry* top = LiveTop()) {
      if (top->due > now) break;
      HeapEntry entry = *top;
      heap_.pop();
      if (entry.hwnd == 0) {
        RunLoopTimer(entry.serial, now);
        continue;
      }
      Window* w = Find(entry.hwnd);
      Timer& t = w->timers.at(entry.id);
      if (!t.pending) {
        t.pending = true;
        Post(entry.hwnd, WM_TIMER, static_cast<WPARAM>(entry.id), 0, t.serial);
      }
      t.due = now + t.elapse_ms;
      PushHeap(HeapEntry{t.due, entry.hwnd, entry.id, t.serial});
    }
    ArmTimerFd();
  }

  // The timer is due again before its callback runs, so a callback that
  // kills or restarts it, or pumps, finds the heap as it should be. The
  // callback is a copy: killing its own timer destroys the original.
  void RunLoopTimer(LoopTimerId id, uint64_t now) {
    LoopTimer& t = loop_timers_.at(id);
    t.due = now + t.elapse_ms;
    PushHeap(HeapEntry{t.due, 0, 0, id});
    TimerCallback callback = t.callback;
    callback();
  }

  void DispatchQueued() {
    uint64_t limit = last_seq_;  // what was posted during this round waits for the next one
    while (!queue_.empty() && queue_.front().seq <= limit) {
      Posted m = queue_.front();
      queue_.pop_front();
      Window* w = Find(m.hwnd, m.window_serial);
      if (w == nullptr) continue;
      if (m.timer_serial != 0) {
        auto t = w->timers.find(static_cast<uint32_t>(m.wp));
        if (t == w->timers.end() || t->second.serial != m.timer_serial) continue;
        t->second.pending = false;
      }
      std::vector<std::shared_ptr<HandlerEntry>> chain = w->handlers;
      for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if ((*it)->removed) continue;
        if ((*it)->handler(m.hwnd, m.msg, m.wp, m.lp)) break;
        if (Find(m.hwnd, m.window_serial) == nullptr) break;
      }
    }
  }

  bool IsLive(const HeapEntry& e) {
    if (e.hwnd == 0) {
      auto t = loop_timers_.find(e.serial);
      return t != loop_timers_.end() && t->second.due == e.due;
    }
    Window* w = Find(e.hwnd);
    if (w == nullptr) return false;
    auto t = w->timers.find(e.id);
    return t != w->timers.end() && t->second.serial == e.serial && t->second.due == e.due;
  }

  // The earliest live heap entry; stale ones on top are dropped on the way.
  const HeapEntry* LiveTop() {
    while (!heap_.empty() && !IsLive(heap_.top())) heap_.pop();
    return heap_.empty() ? nullptr : &heap_.top();
  }

  // Every timer has one live entry; stale ones are rebuilt away once they
  // outnumber the live ones, so repeated SetTimer calls cannot grow the heap.
  void PushHeap(const HeapEntry& entry) {
    heap_.push(entry);
    if (heap_.size() < 64 || heap_.size() < 4 * live_timers_) return;
    std::vector<HeapEntry> live;
    while (!heap_.empty()) {
      if (IsLive(heap_.top())) live.push_back(heap_.top());
      heap_.pop();
    }
    for (const auto& e : live) heap_.push(e);
  }

  void ArmTimerFd() {
    const HeapEntry* top = LiveTop();
    uint64_t due = top == nullptr ? 0 : top->due;
    if (due == armed_due_) return;
    itimerspec setting{};
    if (due != 0) {
      // The deadline in real monotonic time; a deadline already passed
      // (the clock was advanced) fires at once.
      uint64_t ns = due > offset_ms_ ? (due - offset_ms_) * 1000000u : 1;
      setting.it_value.tv_sec = static_cast<time_t>(ns / 1000000000u);
      setting.it_value.tv_nsec = static_cast<long>(ns % 1000000000u);
      if (setting.it_value.tv_sec == 0 && setting.it_value.tv_nsec == 0)
        setting.it_value.tv_nsec = 1;
    }
    timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &setting, nullptr);
    armed_due_ = due;
  }

  int epoll_fd_;
  int wake_fd_;
  int timer_fd_;
  bool wake_armed_ = false;

  HWND next_hwnd_ = kFirstWindow;
  uint64_t window_serial_ = 0;
  std::unordered_map<HWND, Window> windows_;
  HandlerId last_handler_id_ = 0;

  std::deque<Posted> queue_;
  uint64_t last_seq_ = 0;
  bool quit_ = false;
  int quit_code_ = 0;

  std::priority_queue<HeapEntry, std::vector<HeapEntry>, std::greater<HeapEntry>> heap_;
  size_t live_timers_ = 0;
  uint64_t last_timer_serial_ = 0;
  std::unordered_map<LoopTimerId, LoopTimer> loop_timers_;
  LoopTimerId last_loop_timer_ = 0;
  uint64_t offset_ms_ = 0;
  uint64_t armed_due_ = 0;

  std::unordered_map<int, std::shared_ptr<FdWatch>> watches_;
  uint32_t last_watch_serial_ = 0;
  std::vector<std::shared_ptr<FdWatch>> pending_changes_;

  int pumping_ = 0;        // nesting depth of Pump
  uint64_t round_ms_ = 0;  // the monotonic clock when the round began
  uint64_t round_ = 0;
  bool in_hook_ = false;
};

// Never destroyed: the socket layer may still unwatch descriptors while
// static objects are torn down at exit.
Loop& TheLoop() {
  static Loop* loop = new Loop;
  return *loop;
}

}  // namespace

HWND CreateMessageWindow() {
  return TheLoop().CreateWindow();
}
bool DestroyWindow(HWND hwnd) {
  return TheLoop().DestroyWindow(hwnd);
}
bool IsWindow(HWND hwnd) {
  return TheLoop().Find(hwnd) != nullptr;
}

HandlerId AddMessageHandler(HWND hwnd, MessageHandler handler) {
  return TheLoop().AddHandler(hwnd, std::move(handler));
}

void RemoveMessageHandler(HWND hwnd, HandlerId id) {
  TheLoop().RemoveHandler(hwnd, id);
}

bool PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return TheLoop().Post(hwnd, msg, wp, lp);
}

uint32_t SetTimer(HWND hwnd, uint32_t id, uint32_t elapse_ms) {
  return TheLoop().SetTimer(hwnd, id, elapse_ms);
}

bool KillTimer(HWND hwnd, uint32_t id) {
  return TheLoop().KillTimer(hwnd, id);
}

LoopTimerId SetLoopTimer(uint32_t elapse_ms, TimerCallback callback) {
  return TheLoop().SetLoopTimer(elapse_ms, std::move(callback));
}

bool KillLoopTimer(LoopTimerId id) {
  return TheLoop().KillLoopTimer(id);
}

void PostQuitMessage(int exit_code) {
  TheLoop().PostQuit(exit_code);
}

int RunMessageLoop() {
  while (TheLoop().Pump(-1, false)) {
  }
  TheLoop().BeforeWait();  // the caller may wait elsewhere now
  return TheLoop().quit_code();
}

bool PumpMessages(int timeout_ms) {
  return TheLoop().Pump(timeout_ms, true);
}

bool Dispatching() {
  return TheLoop().dispatching();
}
uint64_t DispatchRound() {
  return TheLoop().round();
}
void SetBeforeWaitHook(std::function<void()> hook) {
  BeforeWaitHook() = std::move(hook);
}
void BeforeWait() {
  TheLoop().BeforeWait();
}
int QuitCode() {
  return TheLoop().quit_code();
}
int LoopFd() {
  return TheLoop().epoll_fd();
}
int MillisecondsToNextTimer() {
  return TheLoop().MillisecondsToNextTimer();
}

uint64_t GetTickCount64() {
  return TheLoop().Now();
}
void AdvanceTickCountForTesting(uint64_t ms) {
  TheLoop().AdvanceClock(ms);
}

bool WatchFd(int fd, uint32_t events, FdHandler handler) {
  return TheLoop().Watch(fd, events, std::move(handler));
}

bool ChangeFdEvents(int fd, uint32_t events) {
  return TheLoop().Change(fd, events);
}
void UnwatchFd(int fd) {
  TheLoop().Unwatch(fd);
}

}  // namespace win
