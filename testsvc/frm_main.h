// frmMain, the test service's one window: it owns the Clients instance
// (Kit), starts the service at its first activation, routes the host's
// notifications to the kit, runs the one-second tick that drops idle clients
// and refreshes the status bar, lets the operator drop a client, and keeps
// the console. The client procedures (ClientWelcome, ClientHandler,
// ClientClosed, ClientIdledOut) carry the line protocol.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "clients_ref.h"
#include "hostapi/host.h"
#include "platform/windows/controls/controls.h"
#include "platform/windows/controls/msghook.h"

namespace testsvc {

using svckit32::kAcceptMessage;
using svckit32::kClientMessage;

// The console's scroll-back, in characters: past it the oldest whole lines
// go, so what clients make the service log cannot exhaust its memory. About
// 14,000 lines like "New client (123)"; a back end may keep less (headless keeps
// none, its lines being on standard output already).
constexpr size_t kConsoleScrollBack = 256 * 1024;

// Headless, the console's lines that standard output has not taken yet (a
// pipe nobody reads) wait here, in bytes; past it new lines are dropped
// whole and counted, and a notice of the count comes before the next line
// written. About 60,000 lines like "New client (123)".
constexpr size_t kConsoleOutputBuffer = 1024 * 1024;
// How long the program, as it ends, waits for standard output to take the
// lines still waiting; then it ends anyway.
constexpr std::chrono::milliseconds kConsoleDrainLimit{2000};

struct FormOptions {
  ClientsRef::Factory create_kit = CreateClients;
  hostapi::LibraryNames host_libraries;  // for GetContextInfo
};

class frmMain {
 public:
  explicit frmMain(controls::Backend& backend, FormOptions options = {});
  ~frmMain();  // releases the kit, whose teardown closes what it holds
  frmMain(const frmMain&) = delete;
  frmMain& operator=(const frmMain&) = delete;

  // Loads the window (Load), shows it, and the activation follows.
  void Show();

  // Members.
  ClientsRef Kit;
  bool FirstActivation = false;
  std::u16string StatusText;

  // Controls.
  std::unique_ptr<controls::Form> Me;
  std::unique_ptr<controls::TextBox> txtConsole;
  std::unique_ptr<controls::ListBox> lstUsers;
  std::unique_ptr<controls::StatusBar> StatusBar1;
  std::unique_ptr<controls::Timer> Timer1;
  std::unique_ptr<controls::Msghook> Msghook1;

  // Appends TextStr and CR LF to the end of Text1; a failure loses the line
  // and nothing else. Text1's scroll-back then drops its oldest lines.
  void AddText(controls::TextBox& Text1, const std::u16string& TextStr);

  // The client procedures.
  void ClientWelcome(int32_t ClientHandle);
  void ClientHandler(const std::u16string& DataStr, int32_t ClientHandle);
  void ClientClosed(int32_t ClientHandle);
  void ClientIdledOut(int32_t ClientHandle);

  // Event handlers.
  void Form_Load();
  void Form_Activate();
  void Msghook1_Message(int32_t msg, int32_t wp, int32_t lp, int32_t& result);
  void Timer1_Timer();
  void lstUsers_DblClick();

 private:
  // Runs an event handler; a run-time failure that escapes it ends the
  // program with the failure on standard error.
  template <class Handler>
  void RunOrQuit(Handler&& handler);

  controls::Backend& backend_;
  hostapi::Host host_;
};

}  // namespace testsvc
