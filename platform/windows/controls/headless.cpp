// The headless back end: no window. Text boxes write each line appended to
// them to the console sink and keep none of it, message boxes are answered by a callback, and
// Run waits in the message loop.
#include <cstdio>

#include "platform/automation/text.h"
#include "platform/windows/controls/controls.h"

namespace controls {

namespace {

// Writes every complete line (ended by CR LF) as soon as it is in the text.
class ConsolePeer : public TextBoxPeer {
 public:
  explicit ConsolePeer(LineSink sink) : sink_(std::move(sink)) {}

  void TextReplaced(size_t start, std::u16string_view removed, std::u16string_view inserted,
                    std::u16string_view text) override {
    if (inserted.empty() && start + removed.size() <= written_)
      written_ -= removed.size();  // written lines went: the rest moved up
    else if (start < written_)
      written_ = start;  // text already written was replaced
    for (;;) {
      const size_t end = text.find(u"\r\n", written_);
      if (end == std::u16string_view::npos) break;
      sink_(automation::ToUtf8(text.substr(written_, end - written_)));
      written_ = end + 2;
    }
  }

 private:
  LineSink sink_;
  size_t written_ = 0;
};

// A headless form is the active window as soon as it is shown.
class HeadlessFormPeer : public FormPeer {
 public:
  explicit HeadlessFormPeer(Form& form) : form_(form) {}
  void Place(const Bounds&) override {}
  void SetCaption(const std::u16string&) override {}
  void SetIcon(const std::vector<std::string>&) override {}
  void Show() override {
    if (active_) return;
    active_ = true;
    form_.RaiseActivate();
  }
  void Refresh() override {}

 private:
  Form& form_;
  bool active_ = false;
};

using Answer = std::function<int32_t(const std::u16string&, int32_t, const std::u16string&)>;

class HeadlessBackend : public Backend {
 public:
  HeadlessBackend(LineSink sink, Answer answer)
      : sink_(std::move(sink)), answer_(std::move(answer)) {
    if (!sink_) {
      sink_ = [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      };
    }
  }

  std::unique_ptr<Form> CreateForm() override {
    auto form = std::make_unique<Form>();
    form->AttachPeer(std::make_unique<HeadlessFormPeer>(*form));
    return form;
  }

  // A line is on the console once it is complete, so the box keeps none:
  // only a line not finished yet stays in it.
  std::unique_ptr<TextBox> CreateTextBox(Form&, const Bounds&) override {
    auto box = std::make_unique<TextBox>();
    box->AttachPeer(std::make_unique<ConsolePeer>(sink_));
    box->SetScrollBack(0);
    return box;
  }

  std::unique_ptr<ListBox> CreateListBox(Form&, const Bounds&) override {
    return std::make_unique<ListBox>();
  }

  std::unique_ptr<StatusBar> CreateStatusBar(Form&, int32_t,
                                             std::vector<PanelDesign> panels) override {
    return std::make_unique<StatusBar>(std::move(panels));
  }

  int32_t MsgBox(const std::u16string& prompt, int32_t style,
                 const std::u16string& title) override {
    if (answer_) return answer_(prompt, style, title);
    return style == vbYesNo ? vbNo : vbOK;
  }

  int Run() override { return win::RunMessageLoop(); }
  void Quit(int exit_code) override { win::PostQuitMessage(exit_code); }

 private:
  LineSink sink_;
  Answer answer_;
};

}  // namespace

std::unique_ptr<Backend> MakeHeadlessBackend(LineSink sink, Answer answer) {
  return std::make_unique<HeadlessBackend>(std::move(sink), std::move(answer));
}

}  // namespace controls
