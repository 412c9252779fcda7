// The window's logic against a scripted kit: start-up results, the routing
// of accept and client notifications, the tick, the operator's drop, the
// command split and AddText. Headless controls; the kit is the fake behind
// _Clients, so every result the window may see can be given on demand.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_clients.h"
#include "tests/support/pump.h"
#include "testsvc/frm_main.h"
#include "testsvc/number_text.h"

namespace {

using testfakes::FakeClients;
using testfakes::Narrow;
using Lines = std::vector<std::string>;

// Runs frmMain on headless controls, with a fake kit standing behind the interface the window
// calls. A test scripts the results in kit, drives the window through Show, Tick, Post or a direct
// handler call, and then compares two logs: console, the lines the window printed, and kit.calls,
// the kit methods it called with their arguments. Started() has to come before Post, because the
// start-up run inside Show sets the hook to intercept messages 1024 and 1025. It also empties both
// logs, so that later comparisons see just the step under test.
class FakeWindow : public ::testing::Test {
 protected:
  // The fixture owns the fake and hands the window a factory for it, so a test can change the
  // script after the window exists. It is declared first and so outlives the window that takes a
  // reference to it.
  FakeClients kit;
  Lines console;
  // Answers the message box. While it is empty the backend replies vbNo, so a test that expects no
  // question needs no setup.
  std::function<int32_t(const std::u16string&, int32_t, const std::u16string&)> answer;
  // Both callbacks capture this and use console and answer at call time. Those members are
  // declared above, so they exist before the backend and are destroyed after it.
  std::unique_ptr<controls::Backend> backend = controls::MakeHeadlessBackend(
      [this](const std::string& line) { console.push_back(line); },
      [this](const std::u16string& prompt, int32_t style, const std::u16string& title) {
        return answer ? answer(prompt, style, title) : controls::vbNo;
      });
  std::unique_ptr<testsvc::frmMain> frm;

  void SetUp() override { frm = MakeWindow(); }
  void TearDown() override {
    frm.reset();
    win::PumpMessages(0);  // a quit a test caused is taken here
  }

  std::unique_ptr<testsvc::frmMain> MakeWindow() {
    testsvc::FormOptions options;
    options.create_kit = kit.Factory();
    // Names that should not load, so CONTEXT takes its failure path whatever is installed on the
    // machine running the test.
    options.host_libraries = {"no_such_mxdrm32", "no_such_mxvb", "no_such_mxsrv"};
    return std::make_unique<testsvc::frmMain>(*backend, options);
  }

  // Empties kit.calls and console but not kit.sent, which a test comparing sent text must clear
  // itself.
  void Started() {
    frm->Show();
    console.clear();
    kit.calls.clear();
  }

  // One tick of the window's timer, through the message loop.
  void Tick() {
    // Moves the tick count on by 1000 ms instead of waiting, so a timer test takes no real time
    // and makes one sweep of the timeouts.
    win::AdvanceTickCountForTesting(1000);
    win::PumpMessages(0);
    win::PumpMessages(0);
  }

  // A notification as the host would post it, routed through the hook.
  void Post(int32_t msg, int32_t wp, int32_t lp) {
    win::PostMessage(frm->Me->hWnd(), static_cast<win::UINT>(msg), wp, lp);
    win::PumpMessages(0);
    win::PumpMessages(0);
  }

  // Panel 1 shows the status text and panel 2 the client count.
  std::u16string Panel(int32_t i) { return frm->StatusBar1->GetPanels().Item(i).Text(); }
  // Joins each caption with its item data, as in "Unknown (6)=6", so one comparison covers both
  // the text and the handle stored behind it.
  Lines Entries() {
    Lines out;
    for (int32_t i = 0; i < frm->lstUsers->ListCount(); ++i)
      out.push_back(Narrow(frm->lstUsers->List(i)) + "=" +
                    std::to_string(frm->lstUsers->ItemData(i)));
    return out;
  }
};

TEST_F(FakeWindow, StartResultZeroCountsAsSuccess) {
  kit.startup_result = 0;
  frm->Show();
  EXPECT_EQ(console, (Lines{"Starting service...", "Listening on port 0"}));
  EXPECT_EQ(frm->StatusText, u"Listening on port 0");
  // StatusText changes during start-up but the panel still holds its first text; the two agree
  // after the next tick.
  EXPECT_EQ(Panel(1), u"Initializing...");  // the tick copies it
  Tick();
  EXPECT_EQ(Panel(1), u"Listening on port 0");
  EXPECT_EQ(Panel(2), u"Clients: 0");
}

// Show already activates the window once. The two further activations must not start the service
// again, so exactly one StartupService call is expected, carrying the window handle that the hook
// also watches.
TEST_F(FakeWindow, StartsOnceWithTheServiceNameAndTheHooksWindow) {
  frm->Show();
  frm->Me->RaiseActivate();
  frm->Me->RaiseActivate();
  EXPECT_EQ(kit.CallsNamed("StartupService"),
            Lines{"StartupService(SVCKIT32 Test,Varrow Enterprises,1," +
                  std::to_string(frm->Me->hWnd()) + ")"});
  EXPECT_EQ(frm->Msghook1->HookWindow(), frm->Me->hWnd());
  EXPECT_TRUE(frm->Msghook1->Intercept(1024));
  EXPECT_TRUE(frm->Msghook1->Intercept(1025));
  EXPECT_EQ(console, (Lines{"Starting service...", "Listening on port 4000"}));
  EXPECT_FALSE(frm->FirstActivation);
}

TEST_F(FakeWindow, FailedStartKeepsInitializing) {
  kit.startup_result = -1;
  frm->Show();
  EXPECT_EQ(console, (Lines{"Starting service...", "Could not start service!"}));
  Tick();
  Tick();
  EXPECT_EQ(frm->StatusText, u"Initializing...");
  EXPECT_EQ(Panel(1), u"Initializing...");
  // Two ticks have passed with the status unchanged, so a count of 1 shows that a tick leaves the
  // panel alone when its text is already right.
  EXPECT_EQ(frm->StatusBar1->GetPanels().Item(1).TextWrites(), 1);  // Load's only
  EXPECT_EQ(Panel(2), u"Clients: 0");
  // The flag is cleared by a failed start too, so a later activation does not retry.
  EXPECT_FALSE(frm->FirstActivation);
}

TEST_F(FakeWindow, KitComesIntoBeingAtItsFirstUseAndGoesWithTheWindow) {
  // The one reference is the fake's own: building the window has not asked for the kit yet. The
  // first tick raises the count to 2, Show reuses that reference, and destroying the window brings
  // it back to 1.
  EXPECT_EQ(kit.refs, 1u);
  frm->Timer1_Timer();  // a tick before the first activation
  EXPECT_EQ(kit.refs, 2u);
  EXPECT_EQ(kit.CallsNamed("CheckTimeouts"), Lines{"CheckTimeouts(0,0)"});
  frm->Show();
  EXPECT_EQ(kit.refs, 2u);
  frm.reset();
  EXPECT_EQ(kit.refs, 1u);
}

TEST_F(FakeWindow, KitThatCannotBeCreatedEndsTheProgram) {
  testsvc::FormOptions options;
  options.create_kit = [](_Clients** out) {
    *out = nullptr;
    return REGDB_E_CLASSNOTREG;
  };
  // Replaces the window from SetUp. The factory is called at the first use of the kit, so the
  // failure appears in Show, after "Starting service..." is printed, and not here.
  frm = std::make_unique<testsvc::frmMain>(*backend, options);
  testing::internal::CaptureStderr();
  frm->Show();
  const std::string error = testing::internal::GetCapturedStderr();
  EXPECT_NE(error.find("kittest: cannot create SVCKIT32.Clients (0x80040154)"), std::string::npos)
      << error;
  EXPECT_EQ(console, Lines{"Starting service..."});
  // PumpMessages returns false because the failed creation asked the loop to quit, with exit code
  // 1.
  EXPECT_FALSE(win::PumpMessages(0));
  EXPECT_EQ(win::QuitCode(), 1);
}

TEST_F(FakeWindow, AcceptRouting) {
  Started();
  // Not an accept: nothing.
  kit.process_incoming = [](int32_t, int32_t, int32_t*) { return 0; };
  Post(1024, 11, 8);
  EXPECT_EQ(kit.calls, Lines{"ProcessIncoming(11,8,0)"});
  EXPECT_TRUE(console.empty());
  EXPECT_EQ(frm->lstUsers->ListCount(), 0);

  // An accept with no record made still welcomes handle 0.
  kit.calls.clear();
  // The result decides the routing, not the handle: 0 above stopped after ProcessIncoming, while 8
  // leads to a welcome even though the handle is 0.
  kit.process_incoming = [](int32_t, int32_t, int32_t* h) {
    *h = 0;
    return 8;
  };
  Post(1024, 11, 8);
  EXPECT_EQ(kit.calls,
            (Lines{"ProcessIncoming(11,8,0)", "SetFlag(0,1,0)", "SendData(0,Welcome!)"}));
  EXPECT_EQ(console, Lines{"New client (0)"});
  EXPECT_EQ(Entries(), Lines{"Unknown (0)=0"});

  // Messages the hook was not asked for are not routed.
  kit.calls.clear();
  Post(1026, 11, 8);
  EXPECT_TRUE(kit.calls.empty());
}

TEST_F(FakeWindow, DataAndCloseInOneNotification) {
  Started();
  frm->ClientWelcome(3);
  kit.in_use = {3};
  console.clear();
  kit.calls.clear();
  kit.lines[3] = {u"QUIT", u"after"};
  // The result 1 | 4 asks for two things in one call. Bit 1 makes the window read lines while
  // DataReady says there are more, and bit 4 then closes the client. Reading comes first, so
  // "after" is still echoed although QUIT came before it.
  kit.process_message = [](int32_t, int32_t, int32_t* h) {
    *h = 3;
    return 1 | 4;
  };
  Post(1025, 77, 1 | 32);
  // One line comes from QUIT and the other from the close bit. The client has left the list by the
  // second, which is logged all the same.
  EXPECT_EQ(console, (Lines{"Client (3) closed", "Client (3) closed"}));
  EXPECT_EQ(kit.calls, (Lines{"ProcessMessage(77,33,0)", "DataReady(3)", "ReadData(3)",
                              "CloseWhenDoneSending(3)", "SendData(3,Bye!)", "DataReady(3)",
                              "ReadData(3)", "IterateClients(0)", "SendData(3,ECHO:after)",
                              "IterateClients(3)", "DataReady(3)", "CloseClient(3)"}));
  EXPECT_TRUE(Entries().empty());
}

TEST_F(FakeWindow, DataBitWithoutACompleteLineCallsNoHandler) {
  Started();
  kit.in_use = {2};
  kit.process_message = [](int32_t, int32_t, int32_t* h) {
    *h = 2;
    return 1 | 2;
  };
  Post(1025, 5, 1);
  // DataReady reports no line, so ReadData is not called and nothing reaches ClientHandler.
  EXPECT_EQ(kit.calls, (Lines{"ProcessMessage(5,1,0)", "DataReady(2)"}));
  EXPECT_TRUE(console.empty());
}

TEST_F(FakeWindow, TickDropsEveryIdleClientInOrderAndPassesTimersOver) {
  Started();
  for (int32_t h : {1, 2, 3, 4}) frm->ClientWelcome(h);
  kit.in_use = {1, 2, 3, 4};
  // Maps a handle to its timeout flags. Bit 1 means idle: client 1 (1) and client 3 (1 | 8 = 9)
  // are dropped, client 2 (4) is passed over, and client 4 is not due.
  kit.due = {{1, 1}, {2, 4}, {3, 1 | 8}};
  console.clear();
  kit.calls.clear();
  Tick();
  EXPECT_EQ(console, (Lines{"Client (1) idled out!", "Client (1) closed", "Client (3) idled out!",
                            "Client (3) closed"}));
  EXPECT_EQ(kit.CallsNamed("CloseClient"), (Lines{"CloseClient(1)", "CloseClient(3)"}));
  // Each call passes back the handle and flags the previous one gave, starting from 0,0. The sweep
  // therefore continues from client 1 even after that client has been closed.
  EXPECT_EQ(kit.CallsNamed("CheckTimeouts"), (Lines{"CheckTimeouts(0,0)", "CheckTimeouts(1,1)",
                                                    "CheckTimeouts(2,4)", "CheckTimeouts(3,9)"}));
  EXPECT_TRUE(kit.CallsNamed("SendData").empty());
  EXPECT_EQ(Entries(), (Lines{"Unknown (2)=2", "Unknown (4)=4"}));
  EXPECT_EQ(Panel(2), u"Clients: 2");
}

TEST_F(FakeWindow, OperatorDrop) {
  Started();
  for (int32_t h : {5, 6}) frm->ClientWelcome(h);
  kit.in_use = {5, 6};
  console.clear();
  kit.calls.clear();
  std::vector<std::u16string> asked;
  int32_t reply = controls::vbNo;
  answer = [&](const std::u16string& prompt, int32_t style, const std::u16string& title) {
    // Adding the style to u'0' gives a readable digit for styles 0 to 9; here 4 becomes "4".
    asked.push_back(title + u"|" + prompt + u"|" + char16_t(u'0' + style));
    return reply;
  };

  // Nothing selected: no question.
  frm->lstUsers->RaiseDblClick();
  EXPECT_TRUE(asked.empty());

  // Answered No: nothing.
  frm->lstUsers->SetListIndex(1);
  frm->lstUsers->RaiseDblClick();
  EXPECT_EQ(asked, std::vector<std::u16string>{u"Boot the user?|Remove Unknown (6)?|4"});
  EXPECT_TRUE(kit.calls.empty());
  EXPECT_TRUE(console.empty());

  // Yes: closed, logged, gone from the list.
  reply = controls::vbYes;
  // The selection survived the No, so the same double-click now acts on client 6 again. The
  // callback reads reply by reference and so returns the new value.
  frm->lstUsers->RaiseDblClick();
  EXPECT_EQ(kit.calls, Lines{"CloseClient(6)"});
  EXPECT_EQ(console, Lines{"Client (6) closed"});
  EXPECT_EQ(Entries(), Lines{"Unknown (5)=5"});
}

// The question lets other events run before it is answered. After a Yes the window must look at
// the list again: the entry is gone, so it neither calls CloseClient nor logs a second close.
TEST_F(FakeWindow, DropOfAnEntryThatWentAwayWhileAsked) {
  Started();
  frm->ClientWelcome(5);
  frm->lstUsers->SetListIndex(0);
  console.clear();
  kit.calls.clear();
  answer = [&](const std::u16string&, int32_t, const std::u16string&) {
    frm->ClientClosed(5);  // the client left while the question was open
    return controls::vbYes;
  };
  frm->lstUsers->RaiseDblClick();
  EXPECT_EQ(console, Lines{"Client (5) closed"});
  EXPECT_TRUE(kit.calls.empty());
}

// Handles need not be unique in the list, since a welcome for 0 can come twice. One close removes
// one entry, and a close for an unlisted handle such as 9 is logged without touching the list.
TEST_F(FakeWindow, ClientClosedRemovesTheFirstMatchingEntryOnly) {
  Started();
  frm->ClientWelcome(0);
  frm->ClientWelcome(0);
  frm->ClientWelcome(2);
  console.clear();
  frm->ClientClosed(0);
  EXPECT_EQ(Entries(), (Lines{"Unknown (0)=0", "Unknown (2)=2"}));
  frm->ClientClosed(9);
  EXPECT_EQ(Entries(), (Lines{"Unknown (0)=0", "Unknown (2)=2"}));
  EXPECT_EQ(console, (Lines{"Client (0) closed", "Client (9) closed"}));
}

// The command word: before the first ":", blanks (only) trimmed, upper-cased.
TEST_F(FakeWindow, CommandSplit) {
  Started();
  // The lines come from client 2, with others on both sides, so the echo is seen to reach the
  // sender as well as clients before and after it.
  kit.in_use = {1, 2, 3};
  struct Case {
    std::u16string line;
    const char* kind;  // "quit", "context" or "echo"
  } cases[] = {
      {u"QUIT", "quit"},
      {u"quit", "quit"},
      {u"  QuIt  ", "quit"},
      {u"QUIT: bye now", "quit"},
      {u"quit:", "quit"},
      {u" quit :x", "quit"},
      {u"QUIT now", "echo"},
      {u"\tQUIT", "echo"},
      {u"QUIT\t", "echo"},
      {u"QU IT", "echo"},
      {u"QUITE", "echo"},
      {u"CONTEXT", "context"},
      {u"context:12", "context"},
      {u" Context : 1", "context"},
      {u"CONTEXT 12", "echo"},
      {u"", "echo"},
      {u":", "echo"},
      {u"Hello: World ", "echo"},
  };
  // For " quit :x" the part before the colon is " quit ", which trims and upper-cases to QUIT.
  // "QUIT now" has no colon, so the whole line is the word and matches nothing. An echo sends the
  // line as received, blanks and case kept.
  for (const Case& c : cases) {
    kit.calls.clear();
    kit.sent.clear();
    console.clear();
    // CONTEXT reports the missing library on standard error, so the text is captured and thrown
    // away. Google Test allows one such capture at a time, so each pass must end its own before
    // the next begins.
    testing::internal::CaptureStderr();
    frm->ClientHandler(c.line, 2);
    testing::internal::GetCapturedStderr();
    const std::string shown = Narrow(c.line);
    if (std::string(c.kind) == "quit") {
      EXPECT_EQ(kit.calls, (Lines{"CloseWhenDoneSending(2)", "SendData(2,Bye!)"})) << shown;
      EXPECT_EQ(console, Lines{"Client (2) closed"}) << shown;
    } else if (std::string(c.kind) == "context") {
      EXPECT_TRUE(kit.calls.empty()) << shown;
      EXPECT_EQ(console, (Lines{"User Name: ", ""})) << shown;
    } else {
      const std::u16string echo = u"ECHO:" + c.line;
      EXPECT_EQ(kit.CallsNamed("SendData"),
                (Lines{"SendData(1," + Narrow(echo) + ")", "SendData(2," + Narrow(echo) + ")",
                       "SendData(3," + Narrow(echo) + ")"}))
          << shown;
      EXPECT_EQ(kit.sent[1], std::vector<std::u16string>{echo}) << shown;
      EXPECT_TRUE(console.empty()) << shown;
    }
  }
}

TEST_F(FakeWindow, ContextWithoutTheHostLibraryStillWritesItsLines) {
  Started();
  testing::internal::CaptureStderr();
  frm->ClientHandler(u"CONTEXT:12", 1);
  const std::string error = testing::internal::GetCapturedStderr();
  EXPECT_EQ(console, (Lines{"User Name: ", ""}));
  EXPECT_NE(error.find("kittest: GetContextInfo:"), std::string::npos) << error;
  EXPECT_TRUE(kit.calls.empty());
}

TEST_F(FakeWindow, AddTextAppendsAtTheEndWhateverIsSelected) {
  Started();
  controls::TextBox box;  // keeps its text, as a window's console does
  box.SetText(u"abc\r\n");
  // Selects the first three characters, so an AddText that wrote over the current selection would
  // replace "abc" instead of appending.
  box.SetSelStart(0);
  box.SetSelLength(3);
  frm->AddText(box, u"def");
  frm->AddText(box, u"");
  EXPECT_EQ(box.Text(), u"abc\r\ndef\r\n\r\n");
  frm->AddText(*frm->txtConsole, u"ghi");
  frm->AddText(*frm->txtConsole, u"");
  EXPECT_EQ(console, (Lines{"ghi", ""}));
}

// Headless, every console line is on standard output already: however many
// clients come and go, the window's console holds nothing.
TEST_F(FakeWindow, HeadlessConsoleKeepsNothing) {
  Started();
  for (int32_t h = 1; h <= 200; ++h) {
    frm->ClientWelcome(h);
    frm->ClientClosed(h);
  }
  EXPECT_EQ(console.size(), 400u);
  EXPECT_EQ(console.back(), "Client (200) closed");
  EXPECT_EQ(frm->txtConsole->Text(), u"");
  EXPECT_EQ(frm->lstUsers->ListCount(), 0);
}

// The headless back end, except that its text boxes keep their text the way
// a window's do, so the console's own scroll-back is what bounds it.
class KeepingBackend : public controls::Backend {
 public:
  // Keeps a reference, not ownership: the headless backend must outlive this object.
  explicit KeepingBackend(controls::Backend& headless) : headless_(headless) {}
  std::unique_ptr<controls::Form> CreateForm() override { return headless_.CreateForm(); }
  // A plain TextBox stores what it is given, whereas the headless one passes lines on and stays
  // empty. The parent and bounds are not needed for that.
  std::unique_ptr<controls::TextBox> CreateTextBox(controls::Form&,
                                                   const controls::Bounds&) override {
    return std::make_unique<controls::TextBox>();
  }
  std::unique_ptr<controls::ListBox> CreateListBox(controls::Form& parent,
                                                   const controls::Bounds& bounds) override {
    return headless_.CreateListBox(parent, bounds);
  }
  std::unique_ptr<controls::StatusBar> CreateStatusBar(
      controls::Form& parent, int32_t height, std::vector<controls::PanelDesign> panels) override {
    return headless_.CreateStatusBar(parent, height, std::move(panels));
  }
  int32_t MsgBox(const std::u16string& prompt, int32_t style,
                 const std::u16string& title) override {
    return headless_.MsgBox(prompt, style, title);
  }
  int Run() override { return headless_.Run(); }
  void Quit(int exit_code) override { headless_.Quit(exit_code); }

 private:
  controls::Backend& headless_;
};

// A line of exactly `length` characters with its CR LF, numbered so the
// kept lines can be told apart.
std::u16string Numbered(int n, size_t length) {
  std::u16string line = u"line " + std::u16string(1, static_cast<char16_t>(u'A' + n % 26));
  line.resize(length - 2, u'.');
  return line;
}

TEST_F(FakeWindow, AddTextAtTheConsoleBound) {
  KeepingBackend keeping(*backend);
  testsvc::FormOptions options;
  options.create_kit = kit.Factory();
  frm = std::make_unique<testsvc::frmMain>(keeping, options);
  controls::TextBox& box = *frm->txtConsole;
  ASSERT_EQ(box.ScrollBack(), testsvc::kConsoleScrollBack);

  // 256 lines of 1,024 characters with their CR LF fill the bound exactly.
  constexpr size_t kLine = 1024;
  static_assert(testsvc::kConsoleScrollBack % kLine == 0);
  constexpr int kFull = static_cast<int>(testsvc::kConsoleScrollBack / kLine);
  std::u16string all;
  for (int n = 0; n < kFull; ++n) {
    frm->AddText(box, Numbered(n, kLine));
    all += Numbered(n, kLine) + u"\r\n";
  }
  EXPECT_EQ(box.Text(), all);

  // One more line, even an empty one, takes the oldest whole line out.
  frm->AddText(box, u"");
  // The empty line adds 2 characters to a full box, so one 1,024-character line has to go: 262,144
  // + 2 - 1,024 = 261,122. The text then begins with the second line, B.
  EXPECT_EQ(box.Text().size(), testsvc::kConsoleScrollBack - kLine + 2);
  EXPECT_EQ(box.Text().substr(0, 7), u"line B.");
  EXPECT_EQ(box.Text().substr(box.Text().size() - 4), u"\r\n\r\n");

  // A line that fills the bound on its own, its CR LF counted, stays alone.
  const std::u16string filling(testsvc::kConsoleScrollBack - 2, u'f');
  frm->AddText(box, filling);
  EXPECT_EQ(box.Text(), filling + u"\r\n");

  // A line longer than the bound goes with everything before it; the next
  // line starts the console afresh.
  frm->AddText(box, std::u16string(testsvc::kConsoleScrollBack - 1, u'g'));
  EXPECT_EQ(box.Text(), u"");
  frm->AddText(box, u"New client (1)");
  EXPECT_EQ(box.Text(), u"New client (1)\r\n");
  // 14 characters and the CR LF put the caret at 16, the end of the text.
  EXPECT_EQ(box.SelStart(), 16);
}

// The service's own lines from 100,000 clients: the console holds the
// newest of them that fit in the bound, each whole.
TEST_F(FakeWindow, ConsoleOfManyClientsHoldsTheNewestWholeLines) {
  KeepingBackend keeping(*backend);
  testsvc::FormOptions options;
  options.create_kit = kit.Factory();
  frm = std::make_unique<testsvc::frmMain>(keeping, options);
  constexpr int32_t kClients = 100000;
  for (int32_t h = 1; h <= kClients; ++h) {
    frm->ClientWelcome(h);
    frm->ClientClosed(h);
  }
  std::u16string newest;
  // Builds the expected text backwards from the last client, putting "closed" in before "New
  // client" because it was printed later. It stops at the first line that does not fit rather than
  // trying a shorter one, since the console keeps an unbroken run of the newest lines.
  for (int32_t h = kClients; h >= 1; --h) {
    const std::u16string n = testsvc::DecimalText(h);
    const std::u16string closed = u"Client (" + n + u") closed\r\n";
    const std::u16string welcome = u"New client (" + n + u")\r\n";
    if (newest.size() + closed.size() > testsvc::kConsoleScrollBack) break;
    newest.insert(0, closed);
    if (newest.size() + welcome.size() > testsvc::kConsoleScrollBack) break;
    newest.insert(0, welcome);
  }
  EXPECT_EQ(frm->txtConsole->Text(), newest);
  // Guards against an expected text that is far too short. A closed line for a five-digit handle
  // is 23 characters, so the space left over when the loop stops is smaller than that and well
  // under 30.
  EXPECT_GT(newest.size(), testsvc::kConsoleScrollBack - 30);
}

}  // namespace
