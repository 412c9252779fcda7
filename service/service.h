// A thin layer for writing a line-based TCP service on the SVCKIT32 kit: a
// Service with callbacks for a client that connects, a line that arrives, a
// timer that falls due and a client that is gone; Client handles that send,
// close and keep per-client values; one call that runs the message loop.
//
// What the layer does for a service, so that it need not:
//   - creates the kit (SVCKIT32.Clients, through the automation registry),
//     its message window and the poll timer, and routes the kit's
//     notifications;
//   - reports every client gone exactly once, whatever ended it: the peer,
//     a drop by the kit, the idle time-out, the close after the last line
//     (CloseAfterSending), the service's own Close, or the service's end;
//   - gives every newcomer a clean record: empty text slots, flags 0, no
//     timer running (a reused record keeps nothing of its last client);
//   - text is UTF-8 both ways. On the wire every character is one byte of
//     the kit's code page (Windows-1252): a line sent is UTF-8 -> UTF-16 ->
//     the kit's code page, where a character that has no byte there becomes
//     '?' (one '?' per character, also above U+FFFF) and invalid UTF-8
//     becomes '?' as well; a line received is each byte decoded by the code
//     page, given as UTF-8. Text slots hold any valid UTF-8 unchanged.
//
// Everything runs on the thread that calls Run (or Start and then pumps the
// loop): callbacks are never called from another thread, and neither
// Service nor Client may be used from another one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace svckit32 {

// Each client has 20 text slots, 20 flags and 20 timers.
inline constexpr int kClientValues = 20;

// The number of a text slot, a flag or a timer: 1 to 20. A literal outside
// that range does not compile (client.SetFlag(21, 1) is an error); a number
// known only at run time goes through Index::Of, which throws
// std::out_of_range for one outside it.
class Index {
 public:
  consteval Index(int i) : value_(i) {
    if (i < 1 || i > kClientValues) throw "a slot, flag or timer index is 1 to 20";
  }
  static Index Of(int i);
  constexpr int value() const { return value_; }
  friend constexpr bool operator==(Index, Index) = default;

 private:
  struct Checked {};
  constexpr Index(Checked, int i) : value_(i) {}
  int value_;
};

// Why a client is gone.
enum class GoneReason {
  kDisconnected,        // the peer closed or reset, or the kit dropped the connection (a
                        // line over its limit, output the client does not take; the kit
                        // names the cause on standard error)
  kIdle,                // 300 s without traffic either way, and no OnIdle callback is set
  kClosed,              // the service called Client::Close
  kClosedAfterSending,  // the last line of Client::CloseAfterSending went out
  kServiceEnded,        // the service stopped with the client still connected
};
// "disconnected", "idle", "closed", "closed after sending", "service ended".
const char* ToString(GoneReason reason);

namespace detail {
class Layer;
}

// One connection, as a small value to copy and compare. It stays valid from
// OnConnect until its OnGone callback returns; after that every call on it
// (and on a Client{} that names nothing) does nothing: sends return false,
// getters return "" and 0. A Client must not outlive its Service.
class Client {
 public:
  Client() = default;

  // Queues one line; the kit adds CR LF. False when the client is not open
  // (closing, gone, or never was) or the kit did not take the line.
  bool Send(std::string_view text) const;
  // Closes the connection now. Output the kit still queues for it is
  // dropped. OnGone (kClosed) follows once the current callback returns.
  void Close() const;
  // Sends `last_line` and closes the connection once everything queued
  // for the client, that line included, has gone out; OnGone
  // (kClosedAfterSending) follows. The client takes no more sends and its
  // further lines are not delivered.
  void CloseAfterSending(std::string_view last_line) const;

  // Connected and neither closing nor gone.
  bool IsOpen() const;
  // Names a connection whose OnGone has not yet returned.
  explicit operator bool() const;
  // The kit's handle, 1 and up: small and reused once the client is gone.
  // For logs; two connections compare equal only when they are the same.
  int32_t Number() const;
  // "127.0.0.1:40222"; "?" once the socket is closed.
  std::string Peer() const;

  // Per-client values, kept by the kit; readable in OnGone still.
  std::string Slot(Index slot) const;
  void SetSlot(Index slot, std::string_view text) const;
  int32_t Flag(Index flag) const;
  void SetFlag(Index flag, int32_t value) const;

  // Timer `timer` falls due `after` from now (whole seconds, at least 0) and
  // OnTimer is called for it once, at the first poll after that (the poll
  // runs every ServiceOptions::poll). Starting it again moves it.
  void StartTimer(Index timer, std::chrono::seconds after) const;
  void StopTimer(Index timer) const;

  friend bool operator==(const Client&, const Client&) = default;

 private:
  friend class detail::Layer;
  Client(detail::Layer* layer, int32_t handle, uint64_t serial)
      : layer_(layer), handle_(handle), serial_(serial) {}
  detail::Layer* layer_ = nullptr;
  int32_t handle_ = 0;
  uint64_t serial_ = 0;
};

struct ServiceOptions {
  // The name the host starts the service under; also its section in the
  // host configuration ([service NAME]).
  std::string name = "SVCKIT32 Service";
  std::string vendor = "SVCKIT32 services";
  int32_t version = 1;
  // Where the service listens. Left empty, the host configuration says (the
  // file MXHOST_CONF names; without it 127.0.0.1 and a port the system
  // picks). Given, these replace that section's address and port; the rest
  // of the file (contexts, other services) stays as it is.
  std::optional<std::string> address;  // IPv4, dotted
  std::optional<uint16_t> port;        // 0: the system picks one
  // How often timers and the idle time-out are checked.
  std::chrono::milliseconds poll{1000};
  // Begins the layer's own lines on standard error ("chat: ...").
  std::string program = "service";
};

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();  // stops the service if it runs: OnGone (kServiceEnded) for each client
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Callbacks; set them before Start. Each one is optional.
  void OnConnect(std::function<void(Client)> callback);
  void OnLine(std::function<void(Client, std::string_view line)> callback);
  void OnGone(std::function<void(Client, GoneReason)> callback);
  void OnTimer(std::function<void(Client, Index timer)> callback);
  // A client without traffic either way for 300 s (the kit's idle time-out).
  // Without this callback the layer closes it (GoneReason::kIdle); with it
  // the callback decides, and is called again at every poll for as long as
  // the client stays open and silent.
  void OnIdle(std::function<void(Client)> callback);

  // The service listens on `port`; called once, by Start.
  void OnStarted(std::function<void(int port)> callback);

  // Creates the kit and starts the service; false, with the reason on
  // standard error, when the kit cannot be created or the host refuses.
  // Run calls it; a program with a loop of its own calls it and then pumps
  // the message loop.
  bool Start();
  // The port the service listens on; -1 before a successful Start.
  int Port() const;

  // Starts the service (unless started) and runs the message loop until
  // SIGINT, SIGTERM or Stop; then closes every client and the service.
  // 0 after such an end, 1 when the service did not start. Call it without
  // Start first, so that the signals are set aside before any thread of the
  // socket layer starts.
  int Run();
  // Ends Run after the current callback; also callable from a callback.
  void Stop();

  // Every open client, in handle order; the callback may close any.
  void ForEachClient(const std::function<void(Client)>& visit) const;
  int ClientCount() const;
  // One line to every open client but `except`.
  void SendToAll(std::string_view text, Client except = {}) const;

 private:
  std::unique_ptr<detail::Layer> layer_;
};

}  // namespace svckit32
