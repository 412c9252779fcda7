// The chat's protocol on top of the service layer: its commands, the rooms,
// the idle warning and drop, and a log line on standard output for each
// client event.
#include "chat.h"

#include <chrono>
#include <cstdio>

namespace chat {
namespace {

using svckit32::Client;
using svckit32::GoneReason;
using svckit32::Index;

// Slots, flags and timers are numbered apart from each other, so index 1 can stand for a slot, a
// flag and a timer at once.
constexpr Index kSlotName = 1;
constexpr Index kSlotRoom = 2;
constexpr Index kFlagState = 1;
constexpr Index kTimerWarn = 1;
constexpr Index kTimerDrop = 2;

constexpr int32_t kNaming = 0;  // what the layer sets every flag to at connect
constexpr int32_t kChatting = 1;
constexpr int32_t kLeaving = 2;

// This bounds room names too, since Join checks them with ValidName. The refusal texts in Nick and
// Join spell out 16 and have to change with it.
constexpr size_t kMaxNameLength = 16;
constexpr const char* kFirstRoom = "lobby";

constexpr const char* kHelp[] = {
    "* /nick NAME  choose your name (1 to 16 letters, digits, - or _), or change it",
    "* /join ROOM  move to another room (the same rules as a name); you start in lobby",
    "* /who        who is in your room",
    "* /quit       leave",
    "* Any other line goes to everyone in your room. Control characters in it are",
    "* shown, not sent: ESC as ^[, BEL as ^G, DEL as ^?, a C1 control as \\x9D, so",
    "* nobody can clear, move or ring another's terminal.",
};

// One line per client event on standard output, as it happens.
void Log(Client c, const std::string& what) {
  std::printf("chat: client %d %s\n", c.Number(), what.c_str());
  // Standard output is block-buffered when it is a pipe, so without the flush a reader would see
  // events late.
  std::fflush(stdout);
}

// Names and rooms are ASCII, so they print as they are.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char c : name) {
    // The ranges are spelled out so that the result does not depend on the locale; a byte above
    // 0x7F, which may be a negative char, fails them all.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Compares without regard to ASCII case: 'A' (65) plus 32 is 'a' (97), so "ALICE" equals "alice".
// The length test comes first and keeps b[i] in range.
bool SameName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// A line as others see it: every control character written out, C0 and DEL
// in caret form (ESC as ^[, BEL as ^G, DEL as ^?), a C1 control (U+0080
// to U+009F: the code page's undefined bytes 0x81, 0x8D, 0x8F, 0x90 and
// 0x9D arrive as these) as \x81 and so on, so that no user's line can
// clear, move or ring another user's terminal. The text is UTF-8, in which
// a C1 control is 0xC2 followed by 0x80 to 0x9F.
std::string Shown(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '^';
      out += static_cast<char>(c ^ 0x40);
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      const auto control = static_cast<unsigned char>(text[++i]);
      out += "\\x";
      out += kHex[control >> 4];
      out += kHex[control & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Strips spaces and tabs at both ends: "  dev " has first 2 and last 4, which gives 3 characters,
// "dev". Text of blanks alone gives an empty string, which ValidName then refuses.
std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

// The callbacks capture this, so the Chat must stay alive and at the same address for as long as
// the service can call them.
Chat::Chat(svckit32::Service& service, Options options) : service_(service), options_(options) {
  service.OnConnect([this](Client c) { Welcome(c); });
  service.OnLine([this](Client c, std::string_view line) { Handle(c, line); });
  service.OnGone([this](Client c, GoneReason reason) { Gone(c, reason); });
  service.OnTimer([this](Client c, Index timer) { Timer(c, timer); });
  // The kit's own idle time-out (no traffic either way) counts as a drop too.
  service.OnIdle([this](Client c) {
    Leave(c, "* Disconnected: no line for " + std::to_string(options_.idle_seconds) + " s",
          "idled out of", "idled out");
  });
}

void Chat::Welcome(Client c) {
  RestartIdleTimers(c);
  Log(c, "connected from " + c.Peer());
  c.Send("* Welcome. Choose a name: /nick NAME (then /join ROOM, /who, /help, /quit)");
}

void Chat::Help(Client c) {
  for (const char* line : kHelp) c.Send(line);
}

void Chat::Handle(Client c, std::string_view line) {
  RestartIdleTimers(c);
  if (line.empty()) return;
  const int32_t state = c.Flag(kFlagState);
  if (line.front() == '/') {
    const size_t space = line.find(' ');
    const std::string command(line.substr(0, space));
    const std::string argument =
        space == std::string_view::npos ? "" : Trim(line.substr(space + 1));
    if (command == "/nick") return Nick(c, argument);
    if (command == "/quit") {
      const bool named = state != kNaming;
      return Leave(c, named ? "* Bye, " + c.Slot(kSlotName) : "* Bye", "left", "quit");
    }
    if (command == "/help") return Help(c);
    if (state == kNaming) return (void)c.Send("* Choose a name first: /nick NAME");
    if (command == "/join") return Join(c, argument);
    if (command == "/who") return Who(c);
    c.Send("* Unknown command " + Shown(command) + " (try /nick, /join, /who, /help, /quit)");
    return;
  }
  if (state == kNaming) return (void)c.Send("* Choose a name first: /nick NAME");
  ToRoom(c.Slot(kSlotRoom), c.Slot(kSlotName) + ": " + Shown(line));
}

void Chat::Nick(Client c, const std::string& name) {
  if (!ValidName(name)) return (void)c.Send("* A name is 1 to 16 letters, digits, - or _");
  // The client itself is left out of the search, so alice can become Alice.
  if (NameTaken(name, c)) return (void)c.Send("* " + name + " is taken");
  // The old name has to be copied before SetSlot overwrites it, as the announcement below needs
  // it.
  const std::string old = c.Slot(kSlotName);
  c.SetSlot(kSlotName, name);
  Log(c, "is " + name);
  if (c.Flag(kFlagState) == kNaming) {
    c.SetFlag(kFlagState, kChatting);
    c.SetSlot(kSlotRoom, kFirstRoom);
    c.Send("* You are " + name + ", in " + kFirstRoom);
    ToRoom(kFirstRoom, "* " + name + " joined " + kFirstRoom, c);
  } else {
    c.Send("* You are now " + name);
    ToRoom(c.Slot(kSlotRoom), "* " + old + " is now " + name, c);
  }
}

void Chat::Join(Client c, const std::string& room) {
  if (!ValidName(room)) return (void)c.Send("* A room is 1 to 16 letters, digits, - or _");
  // Rooms compare exactly, so "Dev" and "dev" are two rooms although they would be one name. A
  // room is nothing but a slot value: it needs no creating, and it is gone when its last client
  // leaves.
  const std::string old = c.Slot(kSlotRoom);
  if (room == old) return (void)c.Send("* You are in " + room + " already");
  const std::string name = c.Slot(kSlotName);
  ToRoom(old, "* " + name + " left " + old, c);
  c.SetSlot(kSlotRoom, room);
  c.Send("* You are in " + room);
  ToRoom(room, "* " + name + " joined " + room, c);
}

void Chat::Who(Client c) {
  const std::string room = c.Slot(kSlotRoom);
  std::string names;
  service_.ForEachClient([&](Client k) {
    // The asker is chatting in this room, so it is in its own list. Clients still naming or
    // already leaving are not.
    if (k.Flag(kFlagState) != kChatting || k.Slot(kSlotRoom) != room) return;
    names += (names.empty() ? "" : ", ") + k.Slot(kSlotName);
  });
  c.Send("* In " + room + ": " + names);
}

// The room hears "* NAME <verb> ROOM" first; then the client gets its last
// line, and the connection closes once that line has gone out.
void Chat::Leave(Client c, const std::string& farewell, const std::string& verb,
                 const std::string& why) {
  if (c.Flag(kFlagState) == kChatting) {
    const std::string room = c.Slot(kSlotRoom);
    ToRoom(room, "* " + c.Slot(kSlotName) + " " + verb + " " + room, c);
  }
  // Set before the close is asked for, so that Gone does not announce the client a second time and
  // ToRoom and Who pass over it.
  c.SetFlag(kFlagState, kLeaving);
  Log(c, why);
  c.CloseAfterSending(farewell);
}

// Whoever left by /quit or the idle drop has told the room already.
void Chat::Gone(Client c, GoneReason reason) {
  // When the whole service ends, nobody is told and nothing is logged for each client.
  if (c.Flag(kFlagState) == kLeaving || reason == GoneReason::kServiceEnded) return;
  if (c.Flag(kFlagState) == kChatting) {
    const std::string room = c.Slot(kSlotRoom);
    ToRoom(room, "* " + c.Slot(kSlotName) + " left " + room, c);
  }
  Log(c, "left");
}

void Chat::Timer(Client c, Index timer) {
  if (timer == kTimerDrop) {
    Leave(c, "* Disconnected: no line for " + std::to_string(options_.idle_seconds) + " s",
          "idled out of", "idled out");
  } else if (timer == kTimerWarn) {
    c.Send("* Idle: send a line within " + std::to_string(options_.warn_before_seconds) +
           " s or be disconnected");
  }
}

void Chat::RestartIdleTimers(Client c) {
  // With the defaults the warning is due after 300 - 60 = 240 s and the drop after 300 s. The
  // difference must stay positive, which ParseArguments ensures.
  c.StartTimer(kTimerWarn,
               std::chrono::seconds(options_.idle_seconds - options_.warn_before_seconds));
  c.StartTimer(kTimerDrop, std::chrono::seconds(options_.idle_seconds));
}

void Chat::ToRoom(const std::string& room, const std::string& text, Client except) {
  service_.ForEachClient([&](Client k) {
    if (k != except && k.Flag(kFlagState) == kChatting && k.Slot(kSlotRoom) == room) k.Send(text);
  });
}

// Looks through the clients of every room, so a name is unique in the whole service. A client on
// its way out still holds its name while the walk visits it.
bool Chat::NameTaken(const std::string& name, Client except) {
  bool taken = false;
  service_.ForEachClient([&](Client k) {
    if (k != except && k.Flag(kFlagState) != kNaming && SameName(k.Slot(kSlotName), name))
      taken = true;
  });
  return taken;
}

}  // namespace chat
