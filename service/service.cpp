// The layer over the kit: drives SVCKIT32.Clients through its vtable, as
// any client of the kit does, and turns its notifications, result bits and
// due masks into the callbacks of service.h.
//
// Each kit handle has an entry here with the serial number of the
// connection it holds and where that connection stands:
//   open     connected; lines are delivered, sends go out
//   closing  CloseAfterSending was called: the kit closes it once its
//            queue is out; no sends, no lines
//   gone     closed, OnGone not yet delivered: getters still work
//   free     no connection: every call on a Client for it does nothing
// "Gone" comes from four places: the result bit of a client notification
// (the peer closed, the kit dropped the client, or the kit closed it after
// its last byte at a write event), a SendData inside which the kit closed a
// closing client, the service's own Close (idle included), and the end of
// the service. Each puts the entry in the gone state once; OnGone is
// delivered from a queue when the outermost callback has returned, so it
// never runs inside another callback, and no Add can reuse the record
// before it has run (Add happens only at an accept notification).
#include "service/service.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <deque>
#include <exception>
#include <stdexcept>
#include <vector>

#include "kit/svckit32.h"
#include "platform/codepage/shown.h"
#include "platform/sockets/winsock.h"
#include "platform/windows/windows.h"
#include "service/host_settings.h"
#include "service/text.h"

namespace svckit32 {

Index Index::Of(int i) {
  if (i < 1 || i > kClientValues)
    throw std::out_of_range("index " + std::to_string(i) + ": a slot, flag or timer is 1 to 20");
  return Index(Checked{}, i);
}

const char* ToString(GoneReason reason) {
  switch (reason) {
    case GoneReason::kDisconnected:
      return "disconnected";
    case GoneReason::kIdle:
      return "idle";
    case GoneReason::kClosed:
      return "closed";
    case GoneReason::kClosedAfterSending:
      return "closed after sending";
    case GoneReason::kServiceEnded:
      return "service ended";
  }
  return "?";
}

namespace detail {
namespace {

// A timer that is not running is set this far ahead: a timer the kit has
// never been given holds a date long past and would be due on every check.
constexpr int32_t kNever = 10 * 365 * 24 * 3600;
constexpr uint32_t kPollTimer = 1;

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

// A text a member handed back, as UTF-8; freed here.
std::string Take(BSTR text) {
  std::string out = text ? text::ToUtf8(std::u16string_view(text, SysStringLen(text))) : "";
  SysFreeString(text);
  return out;
}

}  // namespace

class Layer {
 public:
  explicit Layer(ServiceOptions options) : options_(std::move(options)) {}
  ~Layer() { End(); }

  bool Start();
  int Run();
  void Stop() { win::PostQuitMessage(0); }
  void End();

  enum class State { kFree, kOpen, kClosing, kGone };
  struct Entry {
    uint64_t serial = 0;
    State state = State::kFree;
    GoneReason reason = GoneReason::kDisconnected;
  };

  // The entry a Client names while it is still valid (not free), else null.
  Entry* Find(int32_t handle, uint64_t serial) {
    if (handle < 1 || static_cast<size_t>(handle) >= entries_.size()) return nullptr;
    Entry& e = entries_[static_cast<size_t>(handle)];
    return e.serial == serial && e.state != State::kFree ? &e : nullptr;
  }
  bool IsOpen(int32_t handle, uint64_t serial) {
    const Entry* e = Find(handle, serial);
    return e && e->state == State::kOpen && !ending_;
  }

  bool Send(int32_t handle, std::string_view line);
  void Close(int32_t handle, GoneReason reason);
  void CloseAfterSending(int32_t handle, std::string_view last_line);
  std::string Peer(int32_t handle);
  std::string Slot(int32_t handle, Index slot);
  void SetSlot(int32_t handle, Index slot, std::string_view text);
  int32_t Flag(int32_t handle, Index flag);
  void SetFlag(int32_t handle, Index flag, int32_t value);
  void SetTimer(int32_t handle, Index timer, int32_t seconds) {
    kit_->SetTimeout(handle, timer.value(), seconds);
  }

  void ForEachClient(const std::function<void(Client)>& visit);
  int ClientCount();
  int Port() const { return port_; }

  std::function<void(Client)> on_connect;
  std::function<void(Client, std::string_view)> on_line;
  std::function<void(Client, GoneReason)> on_gone;
  std::function<void(Client, Index)> on_timer;
  std::function<void(Client)> on_idle;
  std::function<void(int)> on_started;

 private:
  // Callbacks run inside a Scope; the gone queue is delivered when the
  // outermost one ends. An exception from a callback stops the service.
  class Scope {
   public:
    explicit Scope(Layer& layer) : layer_(layer) { ++layer_.depth_; }
    ~Scope() {
      if (--layer_.depth_ == 0) layer_.DeliverGone();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Layer& layer_;
  };
  template <typename F>
  void Guarded(F&& f);

  bool OnMessage(win::UINT msg, win::WPARAM wp, win::LPARAM lp);
  void Connect(int32_t handle);
  void Notification(int32_t wp, int32_t lp);
  void Poll();
  void MarkGone(int32_t handle, GoneReason reason);
  void DeliverGone();
  bool InUse(int32_t handle);
  Client ClientOf(int32_t handle) {
    return Client(this, handle, entries_[static_cast<size_t>(handle)].serial);
  }
  // What is told may carry the program's options, a setting's value or a
  // callback's text: shown on one line, like every warning of the kit.
  void Fail(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", options_.program.c_str(),
                 codepage::ShownOnOneLine(what, codepage::kWholeText).c_str());
  }

  ServiceOptions options_;
  HostSettings host_settings_;
  bool com_ = false;
  _Clients* kit_ = nullptr;
  win::HWND window_ = 0;
  int port_ = -1;
  bool ending_ = false;
  std::vector<Entry> entries_{1};
  uint64_t next_serial_ = 1;
  std::deque<int32_t> gone_;
  int depth_ = 0;
};

template <typename F>
void Layer::Guarded(F&& f) {
  Scope scope(*this);
  try {
    f();
  } catch (const std::exception& e) {
    Fail(std::string("a callback failed: ") + e.what() + "; stopping");
    Stop();
  } catch (...) {
    Fail("a callback failed; stopping");
    Stop();
  }
}

bool Layer::Start() {
  if (kit_) return true;
  if (options_.address || options_.port) {
    if (const std::string error =
            host_settings_.Apply(options_.name, options_.address, options_.port);
        !error.empty()) {
      Fail(error);
      return false;
    }
  }
  if (FAILED(CoInitialize(nullptr))) {
    Fail("CoInitialize failed");
    return false;
  }
  com_ = true;
  void* object = nullptr;
  const HRESULT hr =
      CoCreateInstance(CLSID_Clients, nullptr, CLSCTX_INPROC_SERVER, IID__Clients, &object);
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    Fail(std::string("cannot create SVCKIT32.Clients (") + code + "): " + AutomationCreateError());
    End();
    return false;
  }
  kit_ = static_cast<_Clients*>(object);
  window_ = win::CreateMessageWindow();
  win::AddMessageHandler(window_, [this](win::HWND, win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
    return OnMessage(msg, wp, lp);
  });
  const InText name(text::FromUtf8(options_.name)), vendor(text::FromUtf8(options_.vendor));
  int32_t port = -1;
  kit_->StartupService(name.get(), vendor.get(), options_.version, window_, &port);
  if (port < 0) {
    Fail("the host did not start the service (its reason is above)");
    End();
    return false;
  }
  port_ = port;
  const auto poll = options_.poll.count();
  win::SetTimer(window_, kPollTimer, static_cast<uint32_t>(poll < 10 ? 10 : poll));
  if (on_started) on_started(port_);
  return true;
}

// Termination signals arrive as a readable descriptor in the loop, so the
// service ends between events, never inside one. They are set aside before
// the socket layer starts any thread, so every thread inherits the mask.
int Layer::Run() {
  sigset_t signals, previous;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  int status = 1;
  if (Start()) {
    const int fd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
    const bool watched = fd >= 0 && win::WatchFd(fd, EPOLLIN, [this, fd](uint32_t) {
                           signalfd_siginfo info;
                           while (read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                             Stop();
                         });
    if (!watched) Fail("cannot watch SIGINT and SIGTERM; they end the program at once");
    if (!watched) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    win::RunMessageLoop();
    End();
    if (watched) win::UnwatchFd(fd);
    if (fd >= 0) close(fd);
    status = 0;
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

// Every client still there is closed and told gone, then the kit goes; its
// teardown closes the listening socket.
void Layer::End() {
  if (kit_ && !ending_) {
    ending_ = true;
    {
      Scope scope(*this);
      for (size_t h = 1; h < entries_.size(); ++h) {
        const State state = entries_[h].state;
        if (state == State::kOpen || state == State::kClosing)
          Close(static_cast<int32_t>(h), GoneReason::kServiceEnded);
      }
    }
    kit_->Release();
    kit_ = nullptr;
  }
  if (window_) {
    win::DestroyWindow(window_);
    window_ = 0;
  }
  if (com_) {
    CoUninitialize();
    com_ = false;
  }
  port_ = -1;
}

bool Layer::OnMessage(win::UINT msg, win::WPARAM wp, win::LPARAM lp) {
  if (msg == static_cast<win::UINT>(kAcceptMessage)) {
    int32_t h = 0, result = 0;
    kit_->ProcessIncoming(wp, lp, &h, &result);
    if ((result & kResultAccepted) && h > 0) Guarded([&] { Connect(h); });
  } else if (msg == static_cast<win::UINT>(kClientMessage)) {
    Guarded([&] { Notification(wp, lp); });
  } else if (msg == win::WM_TIMER && static_cast<uint32_t>(wp) == kPollTimer) {
    Guarded([&] { Poll(); });
  } else {
    return false;
  }
  return true;
}

// A reused record keeps what its last client left in its slots, flags and
// timers; the newcomer starts with none of it.
void Layer::Connect(int32_t h) {
  if (static_cast<size_t>(h) >= entries_.size()) entries_.resize(static_cast<size_t>(h) + 1);
  entries_[static_cast<size_t>(h)] = {next_serial_++, State::kOpen, GoneReason::kDisconnected};
  const InText empty(u"");
  kit_->SetStatus(h, 0);
  for (int32_t i = 1; i <= kSlotCount; ++i) {
    kit_->SetFlag(h, i, 0);
    kit_->SetMiscData(h, i, empty.get());
    kit_->SetTimeout(h, i, kNever);
  }
  if (ending_) return Close(h, GoneReason::kServiceEnded);
  if (on_connect) on_connect(ClientOf(h));
}

void Layer::Notification(int32_t wp, int32_t lp) {
  int32_t h = -1, result = 0;
  kit_->ProcessMessage(wp, lp, &h, &result);
  if (h < 1 || static_cast<size_t>(h) >= entries_.size()) return;
  Entry& entry = entries_[static_cast<size_t>(h)];
  if (entry.state == State::kFree || entry.state == State::kGone) return;
  if (result & kResultDataArrived) {
    const uint64_t serial = entry.serial;
    VARIANT_BOOL ready = VARIANT_FALSE;
    while (IsOpen(h, serial) && (kit_->get_DataReady(h, &ready), ready != VARIANT_FALSE)) {
      BSTR line = nullptr;
      kit_->get_ReadData(h, &line);
      const std::string text = Take(line);
      if (on_line) on_line(ClientOf(h), text);
    }
  }
  if ((result & kResultClientGone) &&
      (entry.state == State::kOpen || entry.state == State::kClosing)) {
    // The kit closed it itself once the last byte of a closing client went
    // out (the record is free already); otherwise the peer went or the kit
    // dropped the connection, and the record is still in use.
    const bool closed_by_kit = entry.state == State::kClosing && !InUse(h);
    Close(h, closed_by_kit ? GoneReason::kClosedAfterSending : GoneReason::kDisconnected);
  }
}

void Layer::Poll() {
  int32_t h = 0, mask = 0;
  while ((kit_->CheckTimeouts(h, &mask, &h), h) > 0) {
    if (static_cast<size_t>(h) >= entries_.size()) continue;
    const Entry& entry = entries_[static_cast<size_t>(h)];
    const uint64_t serial = entry.serial;
    if (entry.state == State::kClosing) {
      // A closing client whose peer takes nothing for the idle time is
      // closed for good; otherwise it waits for its queue to go out.
      if (mask & kDueIdle) Close(h, GoneReason::kIdle);
      continue;
    }
    if (entry.state != State::kOpen) continue;
    for (int32_t i = 1; i <= kSlotCount && IsOpen(h, serial); ++i) {
      if (!(mask & DueTimer(i))) continue;
      kit_->SetTimeout(h, i, kNever);
      if (on_timer) on_timer(ClientOf(h), Index::Of(i));
    }
    if ((mask & kDueIdle) && IsOpen(h, serial)) {
      if (on_idle) {
        on_idle(ClientOf(h));
      } else {
        Close(h, GoneReason::kIdle);
      }
    }
  }
}

bool Layer::InUse(int32_t h) {
  int32_t next = -1;
  kit_->get_IterateClients(h - 1, &next);
  return next == h;
}

bool Layer::Send(int32_t h, std::string_view line) {
  const InText text(text::LineFromUtf8(line));
  VARIANT_BOOL queued = VARIANT_FALSE;
  kit_->SendData(h, text.get(), &queued);
  return queued != VARIANT_FALSE;
}

void Layer::Close(int32_t h, GoneReason reason) {
  kit_->CloseClient(h);  // on a record the kit has freed already this closes nothing
  MarkGone(h, reason);
}

void Layer::CloseAfterSending(int32_t h, std::string_view last_line) {
  entries_[static_cast<size_t>(h)].state = State::kClosing;
  kit_->CloseWhenDoneSending(h);
  Send(h, last_line);
  // With the send path open and the queue empty the kit closes the client
  // inside SendData, and no notification will say so.
  if (!InUse(h)) MarkGone(h, GoneReason::kClosedAfterSending);
}

void Layer::MarkGone(int32_t h, GoneReason reason) {
  Entry& entry = entries_[static_cast<size_t>(h)];
  if (entry.state == State::kGone || entry.state == State::kFree) return;
  entry.state = State::kGone;
  entry.reason = reason;
  gone_.push_back(h);
  if (depth_ == 0) DeliverGone();
}

void Layer::DeliverGone() {
  ++depth_;
  while (!gone_.empty()) {
    const int32_t h = gone_.front();
    gone_.pop_front();
    Entry& entry = entries_[static_cast<size_t>(h)];
    try {
      if (on_gone) on_gone(ClientOf(h), entry.reason);
    } catch (const std::exception& e) {
      Fail(std::string("a callback failed: ") + e.what() + "; stopping");
      Stop();
    } catch (...) {
      Fail("a callback failed; stopping");
      Stop();
    }
    entries_[static_cast<size_t>(h)].state = State::kFree;
  }
  --depth_;
}

std::string Layer::Peer(int32_t h) {
  int32_t socket = -1;
  kit_->get_SocketHandle(h, &socket);
  sockaddr_in peer{};
  int len = sizeof peer;
  if (winsock::getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return "?";
  char address[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
  return std::string(address) + ":" + std::to_string(ntohs(peer.sin_port));
}

std::string Layer::Slot(int32_t h, Index slot) {
  BSTR text = nullptr;
  kit_->get_MiscData(h, slot.value(), &text);
  return Take(text);
}

void Layer::SetSlot(int32_t h, Index slot, std::string_view value) {
  const InText data(text::FromUtf8(value));
  kit_->SetMiscData(h, slot.value(), data.get());
}

int32_t Layer::Flag(int32_t h, Index flag) {
  int32_t value = 0;
  kit_->get_flags(h, flag.value(), &value);
  return value;
}

void Layer::SetFlag(int32_t h, Index flag, int32_t value) {
  kit_->SetFlag(h, flag.value(), value);
}

void Layer::ForEachClient(const std::function<void(Client)>& visit) {
  if (!kit_) return;
  for (size_t h = 1; h < entries_.size(); ++h) {
    if (entries_[h].state == State::kOpen && !ending_) visit(ClientOf(static_cast<int32_t>(h)));
  }
}

int Layer::ClientCount() {
  int count = 0;
  ForEachClient([&count](Client) { ++count; });
  return count;
}

}  // namespace detail

// Client: each call checks that the handle still names its connection.

bool Client::Send(std::string_view text) const {
  return layer_ && layer_->IsOpen(handle_, serial_) && layer_->Send(handle_, text);
}

void Client::Close() const {
  if (layer_ && layer_->IsOpen(handle_, serial_)) layer_->Close(handle_, GoneReason::kClosed);
}

void Client::CloseAfterSending(std::string_view last_line) const {
  if (layer_ && layer_->IsOpen(handle_, serial_)) layer_->CloseAfterSending(handle_, last_line);
}

bool Client::IsOpen() const {
  return layer_ && layer_->IsOpen(handle_, serial_);
}

Client::operator bool() const {
  return layer_ && layer_->Find(handle_, serial_);
}

int32_t Client::Number() const {
  return *this ? handle_ : 0;
}

std::string Client::Peer() const {
  return *this ? layer_->Peer(handle_) : "?";
}

std::string Client::Slot(Index slot) const {
  return *this ? layer_->Slot(handle_, slot) : "";
}

void Client::SetSlot(Index slot, std::string_view text) const {
  if (*this) layer_->SetSlot(handle_, slot, text);
}

int32_t Client::Flag(Index flag) const {
  return *this ? layer_->Flag(handle_, flag) : 0;
}

void Client::SetFlag(Index flag, int32_t value) const {
  if (*this) layer_->SetFlag(handle_, flag, value);
}

void Client::StartTimer(Index timer, std::chrono::seconds after) const {
  if (!IsOpen()) return;
  const auto seconds = after.count();
  layer_->SetTimer(handle_, timer,
                   static_cast<int32_t>(seconds < 0                ? 0
                                        : seconds > detail::kNever ? detail::kNever
                                                                   : seconds));
}

void Client::StopTimer(Index timer) const {
  if (IsOpen()) layer_->SetTimer(handle_, timer, detail::kNever);
}

Service::Service(ServiceOptions options)
    : layer_(std::make_unique<detail::Layer>(std::move(options))) {}
Service::~Service() = default;

void Service::OnConnect(std::function<void(Client)> callback) {
  layer_->on_connect = std::move(callback);
}
void Service::OnLine(std::function<void(Client, std::string_view)> callback) {
  layer_->on_line = std::move(callback);
}
void Service::OnGone(std::function<void(Client, GoneReason)> callback) {
  layer_->on_gone = std::move(callback);
}
void Service::OnTimer(std::function<void(Client, Index)> callback) {
  layer_->on_timer = std::move(callback);
}
void Service::OnIdle(std::function<void(Client)> callback) {
  layer_->on_idle = std::move(callback);
}

void Service::OnStarted(std::function<void(int)> callback) {
  layer_->on_started = std::move(callback);
}

bool Service::Start() {
  return layer_->Start();
}
int Service::Port() const {
  return layer_->Port();
}
int Service::Run() {
  return layer_->Run();
}
void Service::Stop() {
  layer_->Stop();
}

void Service::ForEachClient(const std::function<void(Client)>& visit) const {
  layer_->ForEachClient(visit);
}
int Service::ClientCount() const {
  return layer_->ClientCount();
}

void Service::SendToAll(std::string_view text, Client except) const {
  layer_->ForEachClient([&](Client c) {
    if (c != except) c.Send(text);
  });
}

}  // namespace svckit32
