// The controls a window is built from: the form itself, a text box, a list
// box, a status bar, a timer, a message box, and the window-message hook (in
// msghook.h). Each control keeps its own state here, so the program sees the
// same behaviour whichever back end shows it; a back end (Qt widgets, or
// headless) attaches a peer that mirrors the state on screen and reports the
// operator's actions back.
//
// Sizes and positions are in twips (1/1440 inch), 15 to a pixel.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/windows.h"

namespace controls {

constexpr int32_t kTwipsPerPixel = 15;
constexpr int32_t TwipsToPixels(int32_t twips) {
  return twips / kTwipsPerPixel;
}

struct Bounds {  // twips
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Width = 0;
  int32_t Height = 0;
};

// Message-box styles and answers, with the platform's values.
constexpr int32_t vbOKOnly = 0;
constexpr int32_t vbYesNo = 4;  // Yes and No, Yes the default button, no icon
constexpr int32_t vbOK = 1;
constexpr int32_t vbYes = 6;
constexpr int32_t vbNo = 7;

// ---- Form ------------------------------------------------------------------

class FormPeer {
 public:
  virtual ~FormPeer() = default;
  virtual void Place(const Bounds& window) = 0;  // Left/Top of the window, size of its client area
  virtual void SetCaption(const std::u16string& caption) = 0;
  virtual void SetIcon(const std::vector<std::string>& png_pictures) = 0;
  // Shows the window; the peer raises Activate once it is the active window.
  virtual void Show() = 0;
  virtual void Refresh() = 0;  // repaint at once
};

class Form {
 public:
  Form();  // creates the form's window handle
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  win::HWND hWnd() const { return hwnd_; }

  void Move(const Bounds& window);
  void SetCaption(std::u16string caption);
  const std::u16string& Caption() const { return caption_; }
  void SetIcon(std::vector<std::string> png_pictures);  // one picture per size

  // The first call raises Load; then the window is shown and, as it becomes
  // the active window, Activate is raised.
  void Show();
  bool Loaded() const { return loaded_; }
  void Refresh();

  std::function<void()> Load;
  std::function<void()> Activate;  // each time the form becomes the active window

  // For back ends.
  void RaiseActivate();
  void AttachPeer(std::unique_ptr<FormPeer> peer);
  FormPeer* Peer() const { return peer_.get(); }

 private:
  win::HWND hwnd_;
  Bounds placement_;
  std::u16string caption_;
  std::vector<std::string> icon_;
  bool loaded_ = false;
  std::unique_ptr<FormPeer> peer_;
};

// ---- Text box ----------------------------------------------------------------

class TextBoxPeer {
 public:
  virtual ~TextBoxPeer() = default;
  // `removed` at `start` was replaced by `inserted`; `text` is the whole text
  // afterwards. The views last only for the call.
  virtual void TextReplaced(size_t start, std::u16string_view removed, std::u16string_view inserted,
                            std::u16string_view text) = 0;
};

// A multi-line text box, locked for the operator; the program changes it
// through the selection. Positions count characters from 0.
//
// Like a terminal's scroll-back, the box keeps at most ScrollBack()
// characters: when a change leaves more, whole lines (each through its CR LF)
// go from the front, oldest first, until the rest fits; a line longer than
// the bound goes with everything before it. Text after the last CR LF, a line
// not finished yet, is never cut, so only it can stand above the bound.
class TextBox {
 public:
  // Positions are 32-bit, so this is all a text box can hold; it is also the
  // scroll-back of a new box.
  static constexpr size_t kCapacity = INT32_MAX;

  TextBox() = default;
  TextBox(const TextBox&) = delete;
  TextBox& operator=(const TextBox&) = delete;

  // Valid until the next change.
  std::u16string_view Text() const { return std::u16string_view(text_).substr(front_); }
  void SetText(std::u16string text);

  int32_t SelStart() const { return sel_start_; }
  // A start beyond the end of the text is clamped to the end; the selection
  // becomes empty there. A negative start throws std::invalid_argument.
  void SetSelStart(int32_t start);
  int32_t SelLength() const { return sel_length_; }
  void SetSelLength(int32_t length);  // clamped to the end of the text
  std::u16string SelText() const;
  // Replaces the selection; the caret then stands after the inserted text
  // (or at 0, when the scroll-back took the lines it stood in).
  void SetSelText(std::u16string_view text);

  size_t ScrollBack() const { return scroll_back_; }
  void SetScrollBack(size_t characters);  // trims at once when the text is longer

  void AttachPeer(std::unique_ptr<TextBoxPeer> peer) { peer_ = std::move(peer); }

 private:
  size_t Size() const { return text_.size() - front_; }
  void TrimToScrollBack();

  // The text is text_ from front_ on: trimmed lines are dropped by moving
  // front_, and the storage is compacted once the dropped part outgrows the
  // text, so trimming a line costs its own length, not the whole text's.
  std::u16string text_;
  size_t front_ = 0;
  int32_t sel_start_ = 0;
  int32_t sel_length_ = 0;
  size_t scroll_back_ = kCapacity;
  std::unique_ptr<TextBoxPeer> peer_;
};

// ---- List box ----------------------------------------------------------------

class ListBoxPeer {
 public:
  virtual ~ListBoxPeer() = default;
  virtual void ItemAdded(int32_t index, const std::u16string& text) = 0;
  virtual void ItemRemoved(int32_t index) = 0;
  virtual void SelectionChanged(int32_t index) = 0;  // -1: none
};

// An unsorted list box whose entries each carry a 32-bit item value. Indexes
// count from 0; an index outside the list throws std::out_of_range.
class ListBox {
 public:
  ListBox() = default;
  ListBox(const ListBox&) = delete;
  ListBox& operator=(const ListBox&) = delete;

  void AddItem(std::u16string text);               // at the end
  int32_t NewIndex() const { return new_index_; }  // the entry just added; -1 when none
  int32_t ListCount() const { return static_cast<int32_t>(items_.size()); }
  std::u16string List(int32_t index) const;
  int32_t ItemData(int32_t index) const;
  void SetItemData(int32_t index, int32_t value);
  // Removing the selected entry leaves nothing selected; removing one above it
  // keeps the same entry selected.
  void RemoveItem(int32_t index);

  int32_t ListIndex() const { return list_index_; }  // -1 when nothing is selected
  void SetListIndex(int32_t index);                  // -1 clears the selection

  std::function<void()> DblClick;

  // For back ends: the operator selected an entry, or double-clicked.
  void SelectedByOperator(int32_t index);
  void RaiseDblClick();
  void AttachPeer(std::unique_ptr<ListBoxPeer> peer) { peer_ = std::move(peer); }

 private:
  struct Item {
    std::u16string text;
    int32_t data = 0;
  };
  size_t At(int32_t index) const;

  std::vector<Item> items_;
  int32_t new_index_ = -1;
  int32_t list_index_ = -1;
  std::unique_ptr<ListBoxPeer> peer_;
};

// ---- Status bar ----------------------------------------------------------------

enum class PanelStyle { Text, Caps, Num, Ins, Scrl, Time, Date };
enum class PanelAutoSize { None, Spring, Contents };

struct PanelDesign {
  PanelStyle style = PanelStyle::Text;
  PanelAutoSize autosize = PanelAutoSize::None;
  int32_t width = 1440;      // twips, the design width
  int32_t min_width = 1440;  // twips
  std::u16string text;       // initial text of a text panel
};

// Lock-key states as the window system reports them; empty when it cannot tell.
struct KeyStates {
  std::optional<bool> caps;
  std::optional<bool> num;
  std::optional<bool> scroll;
};

class StatusBarPeer {
 public:
  virtual ~StatusBarPeer() = default;
  virtual void PanelChanged(int32_t index) = 0;  // 1-based
  virtual KeyStates ReadKeyStates() = 0;
};

class StatusBar;

class Panel {
 public:
  const std::u16string& Text() const { return text_; }
  void SetText(std::u16string text);
  // Key panels show their key's state: enabled when on, dimmed when off or
  // unknown. Other panels are always enabled.
  bool Enabled() const { return enabled_; }
  const PanelDesign& Design() const { return design_; }
  int32_t TextWrites() const { return text_writes_; }  // program writes of Text, for tests

 private:
  friend class StatusBar;
  Panel(StatusBar& bar, int32_t index, PanelDesign design);
  void Show(std::u16string text, bool enabled);  // the control's own updates

  StatusBar* bar_;
  int32_t index_;
  PanelDesign design_;
  std::u16string text_;
  bool enabled_ = true;
  int32_t text_writes_ = 0;
};

class Panels {
 public:
  int32_t Count() const { return static_cast<int32_t>(items_.size()); }
  Panel& Item(int32_t index);  // 1-based; outside 1..Count throws std::out_of_range
  const Panel& Item(int32_t index) const;

 private:
  friend class StatusBar;
  std::vector<Panel> items_;
};

// A status bar docked to the bottom edge of its form. Text panels show what
// the program writes; the key, time and date panels are kept by the control
// itself, refreshed every second on its own timer and by Update().
class StatusBar {
 public:
  explicit StatusBar(std::vector<PanelDesign> panels);
  ~StatusBar();
  StatusBar(const StatusBar&) = delete;
  StatusBar& operator=(const StatusBar&) = delete;

  Panels& GetPanels() { return panels_; }
  const Panels& GetPanels() const { return panels_; }

  bool InsertMode() const { return insert_; }
  void ToggleInsert();  // the Insert key was pressed

  // Re-reads the key states and the clock.
  void Update();
  void AttachPeer(std::unique_ptr<StatusBarPeer> peer);

  static std::u16string FormatTime(const std::tm& local);  // 24-hour "HH:MM"
  static std::u16string FormatDate(const std::tm& local);  // the locale's short date

 private:
  friend class Panel;
  void Changed(int32_t index);

  Panels panels_;
  bool insert_ = false;
  win::HWND clock_window_ = 0;
  std::unique_ptr<StatusBarPeer> peer_;
};

// ---- Timer -------------------------------------------------------------------

// Raises Timer every Interval milliseconds while Enabled and Interval > 0,
// through WM_TIMER of its owner window and the message loop.
class Timer {
 public:
  explicit Timer(win::HWND owner);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t ms);
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);

  std::function<void()> OnTimer;

 private:
  void Apply();

  win::HWND owner_;
  uint32_t id_;
  win::HandlerId handler_;
  uint32_t interval_ = 0;
  bool enabled_ = true;
};

// ---- Back ends -------------------------------------------------------------------

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::unique_ptr<Form> CreateForm() = 0;
  virtual std::unique_ptr<TextBox> CreateTextBox(Form& parent, const Bounds& bounds) = 0;
  virtual std::unique_ptr<ListBox> CreateListBox(Form& parent, const Bounds& bounds) = 0;
  // Docked to the bottom of the form, full width, `height` twips high.
  virtual std::unique_ptr<StatusBar> CreateStatusBar(Form& parent, int32_t height,
                                                     std::vector<PanelDesign> panels) = 0;

  // A modal message box; style vbOKOnly or vbYesNo. Returns vbOK, vbYes or
  // vbNo. Sockets and timers keep being served while it is open.
  virtual int32_t MsgBox(const std::u16string& prompt, int32_t style,
                         const std::u16string& title) = 0;

  // Runs until Quit, or until the last window closes; returns the exit code.
  virtual int Run() = 0;
  // Ends Run with this code; called before Run, it makes Run return at once.
  virtual void Quit(int exit_code) = 0;
};

// Console output of the headless back end: one line, without its line end,
// in UTF-8.
using LineSink = std::function<void(const std::string& line)>;

// No window: every line appended to a text box goes to `sink` (standard
// output, flushed at once, when none is given) as soon as it is complete, and
// the box keeps none of it (its scroll-back is 0); message boxes are answered by
// `answer` (none: every box is answered No, or OK); Run waits in the message
// loop.
std::unique_ptr<Backend> MakeHeadlessBackend(
    LineSink sink = {},
    std::function<int32_t(const std::u16string& prompt, int32_t style, const std::u16string& title)>
        answer = {});

}  // namespace controls
