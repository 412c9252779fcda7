// A chat with named rooms, as a service on the SVCKIT32 kit: clients pick a
// name (/nick), move between rooms (/join), list who is in theirs (/who) and
// leave (/quit); every other line goes to everyone in the sender's room.
//
// The kit holds all per-client state, so this class holds none of its own:
//   text slot 1  the client's name       text slot 2  the client's room
//   flag 1       kNaming until /nick, kChatting after, kLeaving once its
//                connection is on its way out
//   timer 1      the idle warning       timer 2  the idle drop
// A client is idle when it has sent no line: the kit's own idle deadline
// restarts on traffic either way, so a quiet listener in a busy room would
// never idle out by it, and a warning sent to a client would move it.
#pragma once

#include <cstdint>
#include <string>

#include "kit/svckit32.h"
#include "platform/windows/windows.h"

namespace chat {

struct Options {
  int32_t idle_seconds = 300;        // no line for this long: disconnected
  int32_t warn_before_seconds = 60;  // the warning comes this long before
};

class Chat {
 public:
  Chat(_Clients& kit, Options options);

  // Starts the service on `window`; the port, or -1 when the host refused.
  int32_t Start(win::HWND window);

  // The window's messages: the kit's two notifications and the poll timer.
  bool OnMessage(win::UINT msg, win::WPARAM wp, win::LPARAM lp);

  static constexpr uint32_t kPollTimer = 1;
  static constexpr uint32_t kPollMilliseconds = 1000;

 private:
  void Welcome(int32_t h);
  void Handle(int32_t h, const std::u16string& line);
  void Nick(int32_t h, const std::u16string& name);
  void Join(int32_t h, const std::u16string& room);
  void Who(int32_t h);
  void Leave(int32_t h, const std::u16string& farewell, const std::u16string& verb,
             const std::string& why);
  void Gone(int32_t h);
  void PollTimeouts();
  void RestartIdleTimers(int32_t h);

  // To every chatting client in `room` but `except`.
  void ToRoom(const std::u16string& room, const std::u16string& text, int32_t except = 0);
  void Send(int32_t h, const std::u16string& text);
  bool NameTaken(const std::u16string& name, int32_t except);

  std::u16string Slot(int32_t h, int32_t index);
  void SetSlot(int32_t h, int32_t index, const std::u16string& text);
  int32_t State(int32_t h);
  void SetState(int32_t h, int32_t state);

  _Clients& kit_;
  Options options_;
};

}  // namespace chat
