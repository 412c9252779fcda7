// The host stand-in's state and routines: one host context per process,
// holding the configuration and the services started in it. A service gets a
// listening socket on its configured address and port, async-selected for
// FD_ACCEPT to the window the caller names; accepted connections are
// async-selected for their read, write and close events.
#include "platform/host/host_state.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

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

struct HostContext {
  bool config_loaded = false;
  bool config_fault_told = false;  // a faulty reading has gone to standard error
  ConfigResult config;             // read at the first call that needs it
  std::map<std::string, RunningService> services;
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
std::string AddressText(const ServiceAddress& where) {
  in_addr addr{};
  addr.s_addr = htonl(where.address);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(where.port);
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
winsock::SOCKET OpenListener(const ServiceAddress& where, win::HWND hWnd, win::UINT message,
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
  const std::string at = AddressText(where);
  if (winsock::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                          sizeof reuse) != 0) {
    why = SocketFailure("cannot set SO_REUSEADDR");
  } else if (winsock::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    why = SocketFailure("cannot bind " + at);
  } else if (winsock::listen(s, kListenBacklog) != 0) {
    why = SocketFailure("cannot listen on " + at);
  } else if (winsock::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    why = SocketFailure("cannot read the port bound at " + at);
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
  const winsock::SOCKET s =
      OpenListener(config.config.AddressOf(name), hWnd, static_cast<win::UINT>(message), port, why);
  if (s == winsock::INVALID_SOCKET) {
    winsock::WSACleanup();
    return Refuse(name, why);
  }
  context.services[name] = RunningService{vendor, version, port};
  return s;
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
  winsock::SOCKET s = winsock::accept(listen_socket, nullptr, nullptr);
  if (s == winsock::INVALID_SOCKET) return -1;
  // Services answer line by line; without this, a reply written while the
  // peer's acknowledgement is delayed waits for it (tens of milliseconds).
  int on = 1;
  winsock::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  // Message numbers travel as 16 bits; they are unsigned.
  auto msg = static_cast<win::UINT>(static_cast<uint16_t>(message));
  if (winsock::WSAAsyncSelect(s, hWnd, msg,
                              winsock::FD_READ | winsock::FD_WRITE | winsock::FD_CLOSE) != 0) {
    winsock::closesocket(s);
    return -1;
  }
  return s;
}

int16_t DeleteContext() {
  Current() = HostContext{};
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
