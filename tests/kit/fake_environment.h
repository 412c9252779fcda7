// A scripted Environment for the kit's tests: sockets are byte strings the
// test fills and drains, the clocks are plain numbers the test sets, and the
// calls that matter to ordering (closes, aborts, host calls, cleanup) are
// logged in the order they happen.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <new>
#include <string>
#include <vector>

#include "kit/clients.h"

namespace kittest {

constexpr int64_t kSecond = 1'000'000'000;

struct FakeSocket {
  std::string inbound;       // bytes waiting to be received
  bool peer_closed = false;  // recv gives 0 once inbound is empty, else -1
  std::string sent;          // bytes the socket took
  // Per send call: > 0 takes at most that many bytes, <= 0 is returned as
  // is. When empty, `refuse` decides: take everything, or return -1.
  std::deque<int> send_script;
  bool refuse = false;
  int send_error = kit::kWsaWouldBlock;  // what a refused send reports
  size_t in_flight = 0;                  // of what the socket took, bytes the peer has not received
  int recv_max = 0;  // > 0: no recv gives more than this, as when data arrives in pieces
  int recv_calls = 0;
  int largest_recv = 0;
};

class FakeEnvironment : public kit::Environment {
 public:
  int Recv(int32_t socket, char* buf, int len) override {
    FakeSocket& s = sockets[socket];
    ++s.recv_calls;
    if (s.inbound.empty()) {
      last_error = kit::kWsaWouldBlock;
      return s.peer_closed ? 0 : -1;
    }
    int n = std::min(len, static_cast<int>(s.inbound.size()));
    if (s.recv_max > 0) n = std::min(n, s.recv_max);
    std::memcpy(buf, s.inbound.data(), static_cast<size_t>(n));
    s.inbound.erase(0, static_cast<size_t>(n));
    s.largest_recv = std::max(s.largest_recv, n);
    return n;
  }
  size_t BytesWaiting(int32_t socket) override {
    const FakeSocket& s = sockets[socket];
    return s.recv_max > 0 ? std::min(s.inbound.size(), static_cast<size_t>(s.recv_max))
                          : s.inbound.size();
  }
  int Send(int32_t socket, const char* buf, int len) override {
    FakeSocket& s = sockets[socket];
    int take = len;
    if (!s.send_script.empty()) {
      int step = s.send_script.front();
      s.send_script.pop_front();
      if (step <= 0) {
        last_error = s.send_error;
        return step;
      }
      take = std::min(step, len);
    } else if (s.refuse) {
      last_error = s.send_error;
      return -1;
    }
    s.sent.append(buf, static_cast<size_t>(take));
    return take;
  }
  size_t OutputInFlight(int32_t socket) override {
    const FakeSocket& s = sockets[socket];
    return std::min(s.in_flight, s.sent.size());
  }
  int LastError() override { return last_error; }
  int CloseSocket(int32_t socket) override {
    Log("closesocket " + std::to_string(socket));
    return 0;
  }
  void AbortSocket(int32_t socket) override { Log("abort " + std::to_string(socket)); }
  void PostMessage(int32_t hWnd, int32_t msg, int32_t wp, int32_t lp) override {
    posted.push_back({hWnd, msg, wp, lp});
  }
  void Warn(const std::string& line) override { warned.push_back(line); }
  int WSACleanup() override {
    Log("WSACleanup");
    return 0;
  }

  int32_t DrmStartupService(int32_t hWnd, const std::u16string& name, const std::u16string& vendor,
                            int32_t version, int32_t message) override {
    if (missing_drm) throw hostapi::HostError("no mxdrm32");
    Log("DrmStartupService " + std::to_string(hWnd) + " " + Narrow(name) + " " + Narrow(vendor) +
        " " + std::to_string(version) + " " + std::to_string(message));
    return startup_result;
  }
  int16_t vbGetServiceByName(const std::u16string& name, hostapi::ServiceRecord& record) override {
    if (missing_vb) throw hostapi::HostError("no mxvb");
    Log("vbGetServiceByName " + Narrow(name) + " port before " + std::to_string(record.Port));
    record.Port = service_port;
    return 1;
  }
  int32_t DrmAcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message) override {
    if (missing_drm) throw hostapi::HostError("no mxdrm32");
    Log("DrmAcceptConnection " + std::to_string(listen_socket) + " " + std::to_string(hWnd) + " " +
        std::to_string(message));
    if (accept_results.empty()) return -1;
    int32_t s = accept_results.front();
    accept_results.pop_front();
    return s;
  }
  int16_t MarlixServerDeleteContext() override {
    if (missing_srv) throw hostapi::HostError("no mxsrv");
    Log("MarlixServerDeleteContext");
    return 1;
  }

  int64_t LoopTickNanoseconds() override { return monotonic_ns; }
  double LocalNow() override {
    if (local_now_fails) throw std::bad_alloc();
    return local_now;
  }

  void Log(std::string entry) { calls.push_back(std::move(entry)); }

  static std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
  }

  std::map<int32_t, FakeSocket> sockets;
  std::vector<std::string> calls;
  int last_error = 0;
  struct Posted {
    int32_t hwnd, msg, wp, lp;
    bool operator==(const Posted&) const = default;
  };
  std::vector<Posted> posted;
  std::vector<std::string> warned;  // what Warn was given
  int32_t startup_result = 100;
  int32_t service_port = 4000;
  std::deque<int32_t> accept_results;
  bool missing_drm = false;
  bool missing_vb = false;
  bool missing_srv = false;
  bool local_now_fails = false;  // makes Add fail the way a failed allocation would
  int64_t monotonic_ns = 1000 * kSecond;
  double local_now = 45000.5;  // 15 March 2023, noon
};

}  // namespace kittest
