// The chat's protocol on top of the kit: its commands, the rooms, the idle
// warning and drop, and a log line on standard output for each client event.
#include "chat.h"

#include <arpa/inet.h>

#include <cstdio>
#include <string_view>

#include "platform/sockets/winsock.h"

namespace chat {
namespace {

constexpr int32_t kSlotName = 1;
constexpr int32_t kSlotRoom = 2;
constexpr int32_t kFlagState = 1;
constexpr int32_t kTimerWarn = 1;
constexpr int32_t kTimerDrop = 2;

constexpr int32_t kNaming = 0;
constexpr int32_t kChatting = 1;
constexpr int32_t kLeaving = 2;

// A timer that has never been set holds the zero date and is due on every
// check, so the timers this service does not use are pushed out of reach.
constexpr int32_t kNever = 10 * 365 * 24 * 3600;

constexpr size_t kMaxNameLength = 16;
constexpr const char16_t* kFirstRoom = u"lobby";

// A text handed to a member, freed after the call.
class InText {
 public:
  explicit InText(const std::u16string& text)
      : bstr_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~InText() { SysFreeString(bstr_); }
  InText(const InText&) = delete;
  InText& operator=(const InText&) = delete;
  BSTR get() const { return bstr_; }

 private:
  BSTR bstr_;
};

// A text a member handed back, freed here.
std::u16string Take(BSTR text) {
  std::u16string out = text ? std::u16string(text, SysStringLen(text)) : std::u16string();
  SysFreeString(text);
  return out;
}

std::u16string Number(int32_t n) {
  const std::string digits = std::to_string(n);
  return std::u16string(digits.begin(), digits.end());
}

// Names and rooms are ASCII (checked by ValidName), so they print as they are.
std::string Printable(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// One line per client event on standard output, as it happens.
void Log(int32_t h, const std::string& what) {
  std::printf("chat: client %d %s\n", h, what.c_str());
  std::fflush(stdout);
}

bool ValidName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  for (char16_t c : name) {
    const bool ok = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                    (c >= u'0' && c <= u'9') || c == u'-' || c == u'_';
    if (!ok) return false;
  }
  return true;
}

bool SameName(std::u16string_view a, std::u16string_view b) {
  auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

std::u16string Trim(std::u16string_view text) {
  const size_t first = text.find_first_not_of(u" \t");
  if (first == std::u16string_view::npos) return {};
  const size_t last = text.find_last_not_of(u" \t");
  return std::u16string(text.substr(first, last - first + 1));
}

// "127.0.0.1:40222", or "?" when the socket has no peer any more.
std::string PeerOf(int32_t socket) {
  sockaddr_in peer{};
  int len = sizeof peer;
  if (winsock::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "?";
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

Chat::Chat(_Clients& kit, Options options) : kit_(kit), options_(options) {}

int32_t Chat::Start(win::HWND window) {
  const InText name(u"SVCKIT32 Chat"), vendor(u"SVCKIT32 examples");
  int32_t port = -1;
  kit_.StartupService(name.get(), vendor.get(), 1, window, &port);
  return port;
}

bool Chat::OnMessage(win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
  int32_t h = 0;
  int32_t result = 0;
  if (msg == static_cast<win::UINT>(svckit32::kAcceptMessage)) {
    kit_.ProcessIncoming(wp, lp, &h, &result);
    if ((result & svckit32::kResultAccepted) && h > 0) Welcome(h);
  } else if (msg == static_cast<win::UINT>(svckit32::kClientMessage)) {
    kit_.ProcessMessage(wp, lp, &h, &result);
    if (result & svckit32::kResultDataArrived) {
      VARIANT_BOOL ready = VARIANT_FALSE;
      while (kit_.get_DataReady(h, &ready), ready != VARIANT_FALSE) {
        BSTR line = nullptr;
        kit_.get_ReadData(h, &line);
        Handle(h, Take(line));
      }
    }
    if (result & svckit32::kResultClientGone) Gone(h);
  } else if (msg == win::WM_TIMER && static_cast<uint32_t>(wp) == kPollTimer) {
    PollTimeouts();
  } else {
    return false;
  }
  return true;
}

// A record the table reuses keeps what its last client left in its slots,
// flags and timers, so a newcomer starts by clearing them.
void Chat::Welcome(int32_t h) {
  SetSlot(h, kSlotName, u"");
  SetSlot(h, kSlotRoom, u"");
  SetState(h, kNaming);
  for (int32_t timer = 1; timer <= svckit32::kSlotCount; ++timer) kit_.SetTimeout(h, timer, kNever);
  RestartIdleTimers(h);
  int32_t socket = -1;
  kit_.get_SocketHandle(h, &socket);
  Log(h, "connected from " + PeerOf(socket));
  Send(h, u"* Welcome. Choose a name: /nick NAME (then /join ROOM, /who, /quit)");
}

void Chat::Handle(int32_t h, const std::u16string& line) {
  if (State(h) == kLeaving) return;
  RestartIdleTimers(h);
  if (line.empty()) return;
  if (line.front() == u'/') {
    const size_t space = line.find(u' ');
    const std::u16string command = line.substr(0, space);
    const std::u16string argument =
        space == std::u16string::npos ? u"" : Trim(std::u16string_view(line).substr(space + 1));
    if (command == u"/nick") return Nick(h, argument);
    if (command == u"/quit") {
      const bool named = State(h) != kNaming;
      return Leave(h, named ? u"* Bye, " + Slot(h, kSlotName) : u"* Bye", u"left", "quit");
    }
    if (State(h) == kNaming) return Send(h, u"* Choose a name first: /nick NAME");
    if (command == u"/join") return Join(h, argument);
    if (command == u"/who") return Who(h);
    return Send(h, u"* Unknown command " + command + u" (try /nick, /join, /who, /quit)");
  }
  if (State(h) == kNaming) return Send(h, u"* Choose a name first: /nick NAME");
  ToRoom(Slot(h, kSlotRoom), Slot(h, kSlotName) + u": " + line);
}

void Chat::Nick(int32_t h, const std::u16string& name) {
  if (!ValidName(name)) return Send(h, u"* A name is 1 to 16 letters, digits, - or _");
  if (NameTaken(name, h)) return Send(h, u"* " + name + u" is taken");
  const std::u16string old = Slot(h, kSlotName);
  SetSlot(h, kSlotName, name);
  Log(h, "is " + Printable(name));
  if (State(h) == kNaming) {
    SetState(h, kChatting);
    SetSlot(h, kSlotRoom, kFirstRoom);
    Send(h, u"* You are " + name + u", in " + kFirstRoom);
    ToRoom(kFirstRoom, u"* " + name + u" joined " + kFirstRoom, h);
  } else {
    Send(h, u"* You are now " + name);
    ToRoom(Slot(h, kSlotRoom), u"* " + old + u" is now " + name, h);
  }
}

void Chat::Join(int32_t h, const std::u16string& room) {
  if (!ValidName(room)) return Send(h, u"* A room is 1 to 16 letters, digits, - or _");
  const std::u16string old = Slot(h, kSlotRoom);
  if (room == old) return Send(h, u"* You are in " + room + u" already");
  const std::u16string name = Slot(h, kSlotName);
  ToRoom(old, u"* " + name + u" left " + old, h);
  SetSlot(h, kSlotRoom, room);
  Send(h, u"* You are in " + room);
  ToRoom(room, u"* " + name + u" joined " + room, h);
}

void Chat::Who(int32_t h) {
  const std::u16string room = Slot(h, kSlotRoom);
  std::u16string names;
  int32_t k = 0;
  while ((kit_.get_IterateClients(k, &k), k) > 0) {
    if (State(k) != kChatting || Slot(k, kSlotRoom) != room) continue;
    names += (names.empty() ? u"" : u", ") + Slot(k, kSlotName);
  }
  Send(h, u"* In " + room + u": " + names);
}

// The room hears "* NAME <verb> ROOM" first; then the client gets its last
// line, and the kit closes the connection once that line has gone out (at
// once, or at the write event that takes the rest, which reports the client
// gone). Until then it counts as leaving and hears nothing more.
void Chat::Leave(int32_t h, const std::u16string& farewell, const std::u16string& verb,
                 const std::string& why) {
  if (State(h) == kChatting) {
    const std::u16string room = Slot(h, kSlotRoom);
    ToRoom(room, u"* " + Slot(h, kSlotName) + u" " + verb + u" " + room, h);
  }
  SetState(h, kLeaving);
  Log(h, why);
  kit_.CloseWhenDoneSending(h);
  Send(h, farewell);
}

// The peer closed, or the connection the kit was closing is closed now.
void Chat::Gone(int32_t h) {
  if (State(h) != kLeaving) {
    if (State(h) == kChatting) {
      const std::u16string room = Slot(h, kSlotRoom);
      ToRoom(room, u"* " + Slot(h, kSlotName) + u" left " + room, h);
    }
    SetState(h, kLeaving);
    Log(h, "left");
  }
  kit_.CloseClient(h);
}

void Chat::PollTimeouts() {
  int32_t h = 0;
  int32_t mask = 0;
  while ((kit_.CheckTimeouts(h, &mask, &h), h) > 0) {
    if (State(h) == kLeaving) continue;
    if (mask & (svckit32::DueTimer(kTimerDrop) | svckit32::kDueIdle)) {
      Leave(h, u"* Disconnected: no line for " + Number(options_.idle_seconds) + u" s",
            u"idled out of", "idled out");
    } else if (mask & svckit32::DueTimer(kTimerWarn)) {
      kit_.SetTimeout(h, kTimerWarn, kNever);
      Send(h, u"* Idle: send a line within " + Number(options_.warn_before_seconds) +
                  u" s or be disconnected");
    }
  }
}

void Chat::RestartIdleTimers(int32_t h) {
  kit_.SetTimeout(h, kTimerWarn, options_.idle_seconds - options_.warn_before_seconds);
  kit_.SetTimeout(h, kTimerDrop, options_.idle_seconds);
}

void Chat::ToRoom(const std::u16string& room, const std::u16string& text, int32_t except) {
  int32_t k = 0;
  while ((kit_.get_IterateClients(k, &k), k) > 0) {
    if (k != except && State(k) == kChatting && Slot(k, kSlotRoom) == room) Send(k, text);
  }
}

void Chat::Send(int32_t h, const std::u16string& text) {
  const InText line(text);
  VARIANT_BOOL queued = VARIANT_FALSE;
  kit_.SendData(h, line.get(), &queued);
}

bool Chat::NameTaken(const std::u16string& name, int32_t except) {
  int32_t k = 0;
  while ((kit_.get_IterateClients(k, &k), k) > 0) {
    if (k != except && State(k) != kNaming && SameName(Slot(k, kSlotName), name)) return true;
  }
  return false;
}

std::u16string Chat::Slot(int32_t h, int32_t index) {
  BSTR text = nullptr;
  kit_.get_MiscData(h, index, &text);
  return Take(text);
}

void Chat::SetSlot(int32_t h, int32_t index, const std::u16string& text) {
  const InText data(text);
  kit_.SetMiscData(h, index, data.get());
}

int32_t Chat::State(int32_t h) {
  int32_t state = kLeaving;
  kit_.get_flags(h, kFlagState, &state);
  return state;
}

void Chat::SetState(int32_t h, int32_t state) {
  kit_.SetFlag(h, kFlagState, state);
}

}  // namespace chat
