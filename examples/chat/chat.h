// A chat with named rooms, as a service on the SVCKIT32 service layer:
// clients pick a name (/nick), move between rooms (/join), list who is in
// theirs (/who), ask for help (/help) and leave (/quit); every other line
// goes to everyone in the sender's room, its control characters shown in
// caret form (^[) so that nobody's line can work another's terminal.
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
#include <string_view>

#include <svckit32/service/service.h>

namespace chat {

struct Options {
  int32_t idle_seconds = 300;        // no line for this long: disconnected
  int32_t warn_before_seconds = 60;  // the warning comes this long before
};

class Chat {
 public:
  // Sets the service's callbacks; the service runs it from then on.
  Chat(svckit32::Service& service, Options options);

 private:
  using Client = svckit32::Client;

  void Welcome(Client c);
  void Handle(Client c, std::string_view line);
  void Nick(Client c, const std::string& name);
  void Join(Client c, const std::string& room);
  void Who(Client c);
  void Help(Client c);
  void Leave(Client c, const std::string& farewell, const std::string& verb,
             const std::string& why);
  void Gone(Client c, svckit32::GoneReason reason);
  void Timer(Client c, svckit32::Index timer);
  void RestartIdleTimers(Client c);

  // To every chatting client in `room` but `except`.
  void ToRoom(const std::string& room, const std::string& text, Client except = {});
  bool NameTaken(const std::string& name, Client except);

  svckit32::Service& service_;
  Options options_;
};

}  // namespace chat
