// The host stand-in's state and routines: one host context per process,
// holding the configuration and the services started in it. A service gets a
// listening socket on its configured address and port, async-selected for
// FD_ACCEPT to the window the caller names; accepted connections are
// async-selected for their read, write and close events.
//
// The host also decides who is not let in (admission.h): while the process
// is out of descriptors, newcomers that outwait the socket layer's accept
// back-off are accepted on the descriptor kept in reserve and closed at
// once, and a service with a limit of clients per source address closes a
// newcomer from an address at that limit; both are told on standard error,
// at most one line per service and reason in kReportIntervalMs.
#include "platform/host/host_state.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "platform/host/admission.h"
#include "platform/host/host_config.h"
#include "platform/sockets/winsock.h"
#include "platform/windows/windows.h"

namespace mxhost {
namespace {

constexpr uint16_t kSocketsVersion = 0x0101;  // Windows Sockets 1.1
constexpr int kListenBacklog = SOMAXCONN;

struct RunningService {
  std::string vendor;
  int32_t version = 0;
  int32_t port = 0;
};

// Whether a handle the host accepted is still an open connection from
// `address`. A handle the service closed fails (WSAENOTSOCK), and so does one
// whose connection was reset; the address guards against a handle value
// handed out again after the layer's counter wrapped.
bool StillConnectedFrom(int32_t handle, uint32_t address) {
  sockaddr_in peer{};
  int len = sizeof peer;
  const int error = winsock::WSAGetLastError();
  const bool open = winsock::getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                    peer.sin_family == AF_INET && ntohl(peer.sin_addr.s_addr) == address;
  winsock::WSASetLastError(error);
  return open;
}

// What the host keeps for a listening socket it opened.
struct Listener {
  Listener(std::string name, uint32_t limit)
      : service(std::move(name)), max_clients_per_address(limit), clients(StillConnectedFrom) {}

  std::string service;
  uint32_t max_clients_per_address;  // 0: no limit
  AddressLedger clients;             // kept only with a limit
  // The last accept ran out of descriptors, and newcomers may still wait:
  // none succeeded since, nor were all the waiting ones closed.
  bool ran_out = false;
  ClosedCount out_of_descriptors;
  uint64_t descriptor_limit = 0;  // when newcomers were last closed for want of descriptors
  ClosedCount over_address_limit;
};

struct HostContext {
  bool config_loaded = false;
  bool config_fault_told = false;      // a faulty reading has gone to standard error
  std::set<std::string> missing_told;  // services told they have no section of their own
  ConfigResult config;                 // read at the first call that needs it
  std::map<std::string, RunningService> services;
  std::map<winsock::SOCKET, Listener> listeners;
  SpareDescriptor spare;        // taken when the first service starts
  win::HWND report_window = 0;  // its timer tells lines that had to wait
  bool report_timer = false;
};

HostContext& Current() {
  static HostContext context;
  return context;
}

// A faulty file's fault stays until the context is deleted and the file read
// again. Every refused start names it; a context lookup names it once per
// reading, unless a start has already.
const ConfigResult& CurrentConfig() {
  HostContext& context = Current();
  if (!context.config_loaded) {
    context.config = LoadConfig();
    context.config_loaded = true;
  }
  return context.config;
}

// Copies text into a fixed field, cut at its width, the rest zero bytes.
void FillField(char* field, size_t width, const std::string& text) {
  size_t n = std::min(width, text.size());
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, width - n);
}

// "127.0.0.1:4023".
std::string EndpointText(const ServiceSettings& where) {
  return AddressText(where.address) + ":" + std::to_string(where.port);
}

// Every refused start says why on standard error, as the host's own log
// would: the caller learns only -1.
int32_t Refuse(const char* name, const std::string& why) {
  std::fprintf(stderr, "mxhost: service \"%s\" not started: %s\n", name ? name : "", why.c_str());
  return -1;
}

std::string SocketFailure(const std::string& what) {
  return what + ": " + winsock::WSAErrorText(winsock::WSAGetLastError());
}

// A listening socket on `where`, async-selected for FD_ACCEPT; its bound port
// goes to `port`. INVALID_SOCKET, with nothing left open and the failed step
// in `why`, on any failure.
winsock::SOCKET OpenListener(const ServiceSettings& where, win::HWND hWnd, win::UINT message,
                             int32_t& port, std::string& why) {
  winsock::SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == winsock::INVALID_SOCKET) {
    why = SocketFailure("cannot create a socket");
    return s;
  }
  int reuse = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(where.address);
  addr.sin_port = htons(where.port);
  sockaddr_in bound{};
  int bound_len = sizeof bound;
  const std::string at = EndpointText(where);
  if (winsock::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                          sizeof reuse) != 0) {
    why = SocketFailure("cannot set SO_REUSEADDR");
  } else if (winsock::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    why = SocketFailure("cannot bind " + at);
  } else if (winsock::listen(s, kListenBacklog) != 0) {
    why = SocketFailure("cannot listen on " + at);
  } else if (winsock::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    why = SocketFailure("cannot read the port bound at " + at);
  } else if (winsock::SetTelnetMode(s, where.telnet) != 0) {
    why = SocketFailure("cannot set the telnet mode of " + at);
  } else if (winsock::WSAAsyncSelect(s, hWnd, message, winsock::FD_ACCEPT) != 0) {
    why = SocketFailure("cannot have connections to " + at + " reported to window " +
                        std::to_string(hWnd));
  } else {
    port = ntohs(bound.sin_port);
    return s;
  }
  winsock::closesocket(s);
  return winsock::INVALID_SOCKET;
}

uint64_t DescriptorLimit() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

void ArmReportTimer();

// The lines due for one listener; `all`: every count not yet told, due or
// not (the host context is going away).
void TellDue(Listener& l, uint64_t now, bool all) {
  if (l.out_of_descriptors.Due(now) || (all && l.out_of_descriptors.pending())) {
    const std::string line =
        OutOfDescriptorsLine(l.service, l.descriptor_limit, l.out_of_descriptors.Take(now));
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (l.over_address_limit.Due(now) || (all && l.over_address_limit.pending())) {
    const std::string line =
        AddressLimitLine(l.service, l.max_clients_per_address, l.over_address_limit.Take(now));
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

bool AnyPending() {
  for (const auto& [s, l] : Current().listeners) {
    if (l.out_of_descriptors.pending() || l.over_address_limit.pending()) return true;
  }
  return false;
}

// A count the interval holds back is told by the report timer, which runs
// while any count waits.
void TellOrWait(Listener& l) {
  TellDue(l, win::GetTickCount64(), false);
  if (l.out_of_descriptors.pending() || l.over_address_limit.pending()) ArmReportTimer();
}

void OnReportTimer() {
  const uint64_t now = win::GetTickCount64();
  for (auto& [s, l] : Current().listeners) TellDue(l, now, false);
  HostContext& context = Current();
  if (!AnyPending() && context.report_timer) {
    win::KillTimer(context.report_window, 1);
    context.report_timer = false;
  }
}

void ArmReportTimer() {
  HostContext& context = Current();
  if (context.report_timer) return;
  if (!win::IsWindow(context.report_window)) {
    context.report_window = win::CreateMessageWindow();
    win::AddMessageHandler(context.report_window,
                           [](win::HWND, win::UINT msg, win::WPARAM, win::LPARAM) {
                             if (msg != win::WM_TIMER) return false;
                             OnReportTimer();
                             return true;
                           });
  }
  context.report_timer = win::SetTimer(context.report_window, 1, kReportCheckMs) != 0;
}

bool IsOutOfDescriptors(int wsa_error) {
  return wsa_error == winsock::WSAEMFILE || wsa_error == winsock::WSAENOBUFS;
}

// An accept ran out of descriptors. The first time the socket layer holds
// FD_ACCEPT back for a while (kAcceptBackoffMs), so that a newcomer is served
// should descriptors come free meanwhile; when the accept after that runs out
// as well the exhaustion has lasted, and the waiting newcomers are accepted
// on the spare descriptor and closed at once, instead of waiting without a
// word for as long as it lasts. They see an orderly close with no bytes
// before it (a reset if they had sent something, which closing unread data
// sends).
void CloseWaitingNewcomers(Listener& listener, winsock::SOCKET listen_socket) {
  if (!listener.ran_out) {
    listener.ran_out = true;
    return;
  }
  HostContext& context = Current();
  uint32_t nonblocking = 1;  // the host's listener is; no accept here may wait
  if (!context.spare.held() ||
      winsock::ioctlsocket(listen_socket, winsock::FIONBIO, &nonblocking) != 0) {
    return;
  }
  context.spare.Release();
  int closed = 0;
  bool drained = false;
  while (closed < kMaxClosedPerAccept) {
    const winsock::SOCKET s = winsock::accept(listen_socket, nullptr, nullptr);
    if (s == winsock::INVALID_SOCKET) {
      drained = winsock::WSAGetLastError() == winsock::WSAEWOULDBLOCK;
      break;
    }
    winsock::closesocket(s);
    ++closed;
  }
  // Should another thread have taken the freed descriptor, the next accept
  // tries again; until then newcomers wait.
  context.spare.Take();
  // Once none waits, the next newcomer gets the back-off's chance again.
  if (drained) listener.ran_out = false;
  if (closed == 0) return;
  listener.out_of_descriptors.Count(static_cast<uint64_t>(closed));
  listener.descriptor_limit = DescriptorLimit();
  TellOrWait(listener);
}

}  // namespace

int32_t StartupService(int32_t hWnd, const char* name, const char* vendor, int32_t version,
                       int32_t message) {
  if (name == nullptr || vendor == nullptr) return Refuse(name, "no service name or no vendor");
  if (!win::IsWindow(hWnd)) return Refuse(name, std::to_string(hWnd) + " is not a window");
  const ConfigResult& config = CurrentConfig();
  HostContext& context = Current();
  if (!config.ok) {
    context.config_fault_told = true;
    return Refuse(name, config.error);
  }
  if (context.services.count(name))
    return Refuse(name, "it is already running in this host context");

  winsock::WSADATA data{};
  if (const int error = winsock::WSAStartup(kSocketsVersion, &data); error != 0)
    return Refuse(name, "cannot start the socket layer: " + winsock::WSAErrorText(error));
  int32_t port = 0;
  std::string why;
  if (context.missing_told.insert(name).second) {
    if (const std::string note = MissingSectionNote(config, name); !note.empty())
      std::fprintf(stderr, "mxhost: %s\n", note.c_str());
  }
  const ServiceSettings settings = config.config.SettingsOf(name);
  const winsock::SOCKET s =
      OpenListener(settings, hWnd, static_cast<win::UINT>(message), port, why);
  if (s != winsock::INVALID_SOCKET && !context.spare.Take()) {
    why = std::string("cannot keep a descriptor in reserve (/dev/null): ") + std::strerror(errno);
    winsock::closesocket(s);
  } else if (s != winsock::INVALID_SOCKET) {
    context.services[name] = RunningService{vendor, version, port};
    context.listeners.erase(s);
    context.listeners.try_emplace(s, name, settings.max_clients_per_address);
    return s;
  }
  winsock::WSACleanup();
  return Refuse(name, why);
}

int16_t GetServiceByName(const char* name, MxServiceRecord* record) {
  if (name == nullptr || record == nullptr) return 0;
  const HostContext& context = Current();
  auto it = context.services.find(name);
  if (it == context.services.end()) return 0;
  FillField(record->Name, sizeof record->Name, it->first);
  FillField(record->Vendor, sizeof record->Vendor, it->second.vendor);
  record->Version = it->second.version;
  record->Flags = 0;
  record->Port = it->second.port;
  return 1;
}

int32_t AcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message) {
  HostContext& context = Current();
  auto known = context.listeners.find(listen_socket);
  Listener* listener = known == context.listeners.end() ? nullptr : &known->second;
  if (listener != nullptr) context.spare.Take();  // one lost while closing newcomers
  sockaddr_in peer{};
  int peer_len = sizeof peer;
  winsock::SOCKET s = winsock::accept(listen_socket, reinterpret_cast<sockaddr*>(&peer), &peer_len);
  if (s == winsock::INVALID_SOCKET) {
    const int error = winsock::WSAGetLastError();
    if (listener != nullptr && IsOutOfDescriptors(error)) {
      CloseWaitingNewcomers(*listener, listen_socket);
    }
    winsock::WSASetLastError(error);
    return -1;
  }
  const uint32_t from = ntohl(peer.sin_addr.s_addr);
  if (listener != nullptr) {
    listener->ran_out = false;
    if (!listener->clients.Admit(from, s, listener->max_clients_per_address)) {
      winsock::closesocket(s);
      listener->over_address_limit.CountFrom(from);
      TellOrWait(*listener);
      winsock::WSASetLastError(winsock::WSAECONNREFUSED);
      return -1;
    }
  }
  // Services answer line by line; without this, a reply written while the
  // peer's acknowledgement is delayed waits for it (tens of milliseconds).
  int on = 1;
  winsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Message numbers travel as 16 bits; they are unsigned.
  auto msg = static_cast<win::UINT>(static_cast<uint16_t>(message));
  if (winsock::WSAAsyncSelect(s, hWnd, msg,
                              winsock::FD_READ | winsock::FD_WRITE | winsock::FD_CLOSE) != 0) {
    const int error = winsock::WSAGetLastError();
    if (listener != nullptr) listener->clients.Forget(from, s);
    winsock::closesocket(s);
    winsock::WSASetLastError(error);
    return -1;
  }
  return s;
}

// What was counted and not yet told goes out now; the spare descriptor is
// closed with the context.
int16_t DeleteContext() {
  HostContext& context = Current();
  for (auto& [s, l] : context.listeners) TellDue(l, win::GetTickCount64(), true);
  if (context.report_window != 0) win::DestroyWindow(context.report_window);
  context = HostContext{};
  return 1;
}

// The text and its length mean nothing to this host; neither is read.
int32_t GetContextInfo(int32_t context, const char* /*text*/, int32_t /*length*/,
                       MxContextInfo* info) {
  if (info == nullptr) return 0;
  const ConfigResult& config = CurrentConfig();
  if (!config.ok) {
    if (!Current().config_fault_told) std::fprintf(stderr, "mxhost: %s\n", config.error.c_str());
    Current().config_fault_told = true;
    return 0;
  }
  auto it = config.config.contexts.find(context);
  if (it == config.config.contexts.end()) return 0;
  info->Context = context;
  FillField(info->UserName, sizeof info->UserName, it->second);
  return 1;
}

}  // namespace mxhost
