// The timer control: a window timer on its owner, raised through WM_TIMER.
#include "platform/windows/controls/controls.h"

namespace controls {

namespace {
// Timer ids of this control, apart from any a program sets on the same window.
uint32_t NextTimerId() {
  static uint32_t next = 0x7F000000;
  return ++next;
}
}  // namespace

Timer::Timer(win::HWND owner) : owner_(owner), id_(NextTimerId()) {
  handler_ =
      win::AddMessageHandler(owner_, [this](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM) {
        if (msg != win::WM_TIMER || static_cast<uint32_t>(wp) != id_) return false;
        if (OnTimer) OnTimer();
        return true;
      });
}

Timer::~Timer() {
  if (win::IsWindow(owner_)) {
    win::KillTimer(owner_, id_);
    win::RemoveMessageHandler(owner_, handler_);
  }
}

void Timer::SetInterval(uint32_t ms) {
  interval_ = ms;
  Apply();
}

void Timer::SetEnabled(bool enabled) {
  enabled_ = enabled;
  Apply();
}

void Timer::Apply() {
  if (enabled_ && interval_ > 0)
    win::SetTimer(owner_, id_, interval_);
  else
    win::KillTimer(owner_, id_);
}

}  // namespace controls
