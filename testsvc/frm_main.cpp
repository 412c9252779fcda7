// frmMain: the window's layout, its event handlers and AddText.
#include "frm_main.h"

#include <algorithm>
#include <cstdio>

#include "icon.h"
#include "number_text.h"

namespace testsvc {

namespace {

using controls::PanelAutoSize;
using controls::PanelDesign;
using controls::PanelStyle;

using svckit32::kDueIdle;
using svckit32::kResultAccepted;
using svckit32::kResultClientGone;
using svckit32::kResultDataArrived;

// Form_Load and Timer1_Timer address these panels by position, counted from 1: Item(1) is the
// spring panel that shows StatusText, Item(2) the client count. A panel inserted before them would
// take their text.
std::vector<PanelDesign> StatusPanels() {
  return {
      {PanelStyle::Text, PanelAutoSize::Spring, 3180, 1440, u""},
      {PanelStyle::Text, PanelAutoSize::Contents, 795, 800, u"Clients:"},
      {PanelStyle::Caps, PanelAutoSize::Contents, 510, 500, u""},
      {PanelStyle::Num, PanelAutoSize::Contents, 495, 500, u""},
      {PanelStyle::Ins, PanelAutoSize::Contents, 495, 500, u""},
      {PanelStyle::Scrl, PanelAutoSize::Contents, 510, 500, u""},
      {PanelStyle::Time, PanelAutoSize::Contents, 795, 800, u""},
      {PanelStyle::Date, PanelAutoSize::Contents, 795, 800, u""},
  };
}

}  // namespace

frmMain::frmMain(controls::Backend& backend, FormOptions options)
    : Kit(std::move(options.create_kit)), backend_(backend), host_(options.host_libraries) {
  Me = backend_.CreateForm();
  Me->Move({1515, 1470, 7920, 3945});
  Me->SetCaption(u"QORN Service Kit for VB Test Service");
  Me->SetIcon(WindowIcon());
  txtConsole = backend_.CreateTextBox(*Me, {120, 120, 5175, 3375});
  txtConsole->SetScrollBack(std::min(txtConsole->ScrollBack(), kConsoleScrollBack));
  lstUsers = backend_.CreateListBox(*Me, {5400, 120, 2415, 3375});
  StatusBar1 = backend_.CreateStatusBar(*Me, 345, StatusPanels());
  Timer1 = std::make_unique<controls::Timer>(Me->hWnd());
  Msghook1 = std::make_unique<controls::Msghook>();

  Me->Load = [this] { RunOrQuit([this] { Form_Load(); }); };
  Me->Activate = [this] { RunOrQuit([this] { Form_Activate(); }); };
  Msghook1->Message = [this](int32_t msg, int32_t wp, int32_t lp, int32_t& result) {
    RunOrQuit([&] { Msghook1_Message(msg, wp, lp, result); });
  };
  Timer1->OnTimer = [this] { RunOrQuit([this] { Timer1_Timer(); }); };
  lstUsers->DblClick = [this] { RunOrQuit([this] { lstUsers_DblClick(); }); };
}

frmMain::~frmMain() {
  // The hook and the timer go first, so no event reaches a half-gone window.
  Msghook1.reset();
  Timer1.reset();
  // Kit is declared before the controls, so member destruction alone would reach it after they are
  // gone; releasing it here runs its teardown while they still exist.
  Kit.Release();
}

void frmMain::Show() {
  Timer1->SetInterval(1000);
  Timer1->SetEnabled(true);
  Me->Show();
}

template <class Handler>
void frmMain::RunOrQuit(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kittest: %s\n", e.what());
    std::fflush(stderr);
    backend_.Quit(1);
  }
}

void frmMain::Form_Load() {
  FirstActivation = true;
  StatusText = u"Initializing...";
  StatusBar1->GetPanels().Item(1).SetText(StatusText);
  // The hook must have its window before activation, because Form_Activate passes HookWindow to
  // StartupService.
  Msghook1->SetHookWindow(Me->hWnd());
  Msghook1->SetIntercept(kAcceptMessage, true);
  Msghook1->SetIntercept(kClientMessage, true);
}

void frmMain::Form_Activate() {
  Me->Refresh();
  if (FirstActivation) {
    AddText(*txtConsole, u"Starting service...");
    const int32_t hwnd = Msghook1->HookWindow();
    const int32_t port = Kit.StartupService(u"SVCKIT32 Test", u"Varrow Enterprises", 1, hwnd);
    // A negative value means the start was refused, and StatusText then stays as Form_Load set it.
    // StartRefused in main.cpp recognises success by the prefix "Listening on port ", so that
    // wording must change in both places together.
    if (port >= 0) {
      const std::u16string listening = u"Listening on port " + DecimalText(port);
      AddText(*txtConsole, listening);
      StatusText = listening;
    } else {
      AddText(*txtConsole, u"Could not start service!");
    }
  }
  // Cleared after a refusal too, so the start is tried once and later activations only refresh the
  // window.
  FirstActivation = false;
}

void frmMain::Msghook1_Message(int32_t msg, int32_t wp, int32_t lp, int32_t&) {
  int32_t h = 0;
  if (msg == kAcceptMessage) {
    const int32_t r = Kit.ProcessIncoming(wp, lp, h);
    if (r & kResultAccepted) ClientWelcome(h);
  } else if (msg == kClientMessage) {
    const int32_t r = Kit.ProcessMessage(wp, lp, h);
    if (r & kResultDataArrived) {
      // One line's storage for all the lines of the event.
      std::u16string line;
      while (Kit.DataReady(h)) {
        Kit.ReadData(h, line);
        ClientHandler(line, h);
      }
    }
    if (r & kResultClientGone) {
      ClientClosed(h);
      Kit.CloseClient(h);
    }
  }
}

void frmMain::Timer1_Timer() {
  int32_t h = 0;
  int32_t Mask = 0;
  do {
    // h is both cursor and result: 0 starts the scan, each handle returned is passed back to get
    // the next, and a value of 0 or below ends it. With clients 3 and 7 due, the calls pass 0, 3
    // and 7.
    h = Kit.CheckTimeouts(h, Mask);
    if (h > 0 && (Mask & kDueIdle)) ClientIdledOut(h);
  } while (h > 0);

  controls::Panels& panels = StatusBar1->GetPanels();
  // Form_Activate changes only StatusText; the panel catches up here at the next tick.
  if (panels.Item(1).Text() != StatusText) panels.Item(1).SetText(StatusText);
  const std::u16string clients = u"Clients: " + DecimalText(Kit.ClientCount());
  if (panels.Item(2).Text() != clients) panels.Item(2).SetText(clients);
}

void frmMain::lstUsers_DblClick() {
  if (lstUsers->ListIndex() < 0) return;
  const std::u16string question = u"Remove " + lstUsers->List(lstUsers->ListIndex()) + u"?";
  if (backend_.MsgBox(question, controls::vbYesNo, u"Boot the user?") != controls::vbYes) return;
  // The question was modal, yet sockets were served meanwhile: the entry
  // may have gone, and then there is nothing left to drop.
  if (lstUsers->ListIndex() < 0) return;
  Kit.CloseClient(lstUsers->ItemData(lstUsers->ListIndex()));
  ClientClosed(lstUsers->ItemData(lstUsers->ListIndex()));
}

void frmMain::AddText(controls::TextBox& Text1, const std::u16string& TextStr) {
  try {
    const int64_t end = static_cast<int64_t>(Text1.Text().size()) + 1;
    // Guards the narrowing cast below: 2147483647 characters would give position 2147483648. The
    // throw is caught within this method, so only the line is lost and Raise does not end the
    // program.
    if (end > INT32_MAX) throw std::overflow_error("text box position beyond 32 bits");
    Text1.SetSelStart(static_cast<int32_t>(end));
    Text1.SetSelText(TextStr + u"\r\n");
  } catch (...) {
  }
}

}  // namespace testsvc
