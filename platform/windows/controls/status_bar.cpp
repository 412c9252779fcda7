// The status bar: its panels, the texts the program writes, and the key,
// time and date panels the control keeps up to date on its own one-second
// clock.
#include <stdexcept>

#include "platform/windows/controls/controls.h"

namespace controls {

namespace {

// Keeps each panel's text and lit state and tells an attached peer which panel changed. The bar's
// own message window gets a timer message every second, on which Update recomputes the key, time
// and date panels from the peer's key states, the insert flag and local time. Panels report a
// change by index through StatusBar::Changed. Panels and the timer handler both point back at the
// bar, so it must stay at one address while it lives.
constexpr uint32_t kClockTimer = 1;
constexpr uint32_t kClockMs = 1000;

std::u16string Ascii(const char* text) {
  std::u16string out;
  // The cast stops sign extension where char is signed: byte 0xE9 becomes 0x00E9, not 0xFFE9.
  for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
  return out;
}

std::u16string Formatted(const char* format, const std::tm& local) {
  char buf[64];
  const size_t n = std::strftime(buf, sizeof buf, format, &local);
  // strftime returns 0 when the result does not fit, which makes the text empty here.
  buf[n] = 0;
  return Ascii(buf);
}

const char* KeyName(PanelStyle style) {
  switch (style) {
    case PanelStyle::Caps:
      return "CAPS";
    case PanelStyle::Num:
      return "NUM";
    case PanelStyle::Ins:
      return "INS";
    case PanelStyle::Scrl:
      return "SCRL";
    default:
      return nullptr;
  }
}

}  // namespace

Panel::Panel(StatusBar& bar, int32_t index, PanelDesign design)
    : bar_(&bar), index_(index), design_(std::move(design)), text_(design_.text) {
  // A key panel shows its key name instead of the designed text, and starts unlit until Update
  // reads the state.
  if (const char* key = KeyName(design_.style)) {
    text_ = Ascii(key);
    enabled_ = false;
  }
}

void Panel::SetText(std::u16string text) {
  ++text_writes_;
  text_ = std::move(text);
  bar_->Changed(index_);
}

void Panel::Show(std::u16string text, bool enabled) {
  // The clock calls this every second, but a time panel in hours and minutes reaches the peer only
  // when the minute turns.
  if (text == text_ && enabled == enabled_) return;
  text_ = std::move(text);
  enabled_ = enabled;
  bar_->Changed(index_);
}

Panel& Panels::Item(int32_t index) {
  // Indexes count from 1, so with three panels 1 to 3 are valid and 0 or 4 throws.
  if (index < 1 || index > Count())
    throw std::out_of_range("panel " + std::to_string(index) + " outside the status bar");
  return items_[static_cast<size_t>(index - 1)];
}

const Panel& Panels::Item(int32_t index) const {
  return const_cast<Panels*>(this)->Item(index);
}

StatusBar::StatusBar(std::vector<PanelDesign> panels) {
  panels_.items_.reserve(panels.size());
  for (size_t i = 0; i < panels.size(); ++i)
    panels_.items_.push_back(Panel(*this, static_cast<int32_t>(i + 1), std::move(panels[i])));
  Update();
  clock_window_ = win::CreateMessageWindow();
  win::AddMessageHandler(clock_window_,
                         [this](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM) {
                           if (msg != win::WM_TIMER || wp != static_cast<win::WPARAM>(kClockTimer))
                             return false;
                           Update();
                           return true;
                         });
  win::SetTimer(clock_window_, kClockTimer, kClockMs);
}

StatusBar::~StatusBar() {
  // Takes the timer and the handler with it, so no later tick can call into the destroyed bar.
  win::DestroyWindow(clock_window_);
}

void StatusBar::ToggleInsert() {
  insert_ = !insert_;
  Update();
}

void StatusBar::AttachPeer(std::unique_ptr<StatusBarPeer> peer) {
  peer_ = std::move(peer);
  Update();
}

void StatusBar::Update() {
  // Without a peer, or for a key whose state is unknown, the panel shows as off.
  const KeyStates keys = peer_ ? peer_->ReadKeyStates() : KeyStates{};
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  for (Panel& panel : panels_.items_) {
    switch (panel.design_.style) {
      case PanelStyle::Text:
        break;
      case PanelStyle::Caps:
        // Passing the panel's own text back changes only the lit state, so a text set by the
        // program survives, unlike in time and date panels.
        panel.Show(panel.text_, keys.caps.value_or(false));
        break;
      case PanelStyle::Num:
        panel.Show(panel.text_, keys.num.value_or(false));
        break;
      case PanelStyle::Scrl:
        panel.Show(panel.text_, keys.scroll.value_or(false));
        break;
      case PanelStyle::Ins:
        panel.Show(panel.text_, insert_);
        break;
      case PanelStyle::Time:
        panel.Show(FormatTime(local), true);
        break;
      case PanelStyle::Date:
        panel.Show(FormatDate(local), true);
        break;
    }
  }
}

std::u16string StatusBar::FormatTime(const std::tm& local) {
  return Formatted("%H:%M", local);
}

std::u16string StatusBar::FormatDate(const std::tm& local) {
  return Formatted("%x", local);
}

void StatusBar::Changed(int32_t index) {
  if (peer_) peer_->PanelChanged(index);
}

}  // namespace controls
