// The Environment a Clients object uses outside tests: the socket layer, the
// host libraries by their usual names, the loop's monotonic clock and the
// local wall clock.
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <cstdio>

#include "hostapi/host.h"
#include "kit/clients.h"
#include "platform/sockets/winsock.h"
#include "platform/windows/windows.h"

namespace kit {
namespace {

// Converts the host's millisecond tick count to the unit the deadlines and flow control windows
// use.
constexpr int64_t kNanosecondsPerMillisecond = 1'000'000;
constexpr double kSecondsPerDay = 86400.0;

// Days from the zero date (30 December 1899) to a civil date.
double DaysSinceZeroDate(int year, unsigned month, unsigned day) {
  using namespace std::chrono;
  // Both dates become day counts, so the subtraction gives whole days with leap years accounted
  // for. 30 December 1899 itself gives 0, and 1 January 1900 gives 2.
  sys_days date = std::chrono::year(year) / std::chrono::month(month) / std::chrono::day(day);
  sys_days zero = std::chrono::year(1899) / December / 30;
  return static_cast<double>((date - zero).count());
}

class DefaultEnvironment final : public Environment {
 public:
  int Recv(int32_t socket, char* buf, int len) override {
    return winsock::recv(socket, buf, len, 0);
  }
  size_t BytesWaiting(int32_t socket) override {
    uint32_t waiting = 0;
    // A failed query counts as nothing waiting, so a result of 0 does not prove that the socket is
    // healthy.
    return winsock::ioctlsocket(socket, winsock::FIONREAD, &waiting) == 0 ? waiting : 0;
  }
  int Send(int32_t socket, const char* buf, int len) override {
    return winsock::send(socket, buf, len, 0);
  }
  size_t OutputInFlight(int32_t socket) override { return winsock::OutputInFlight(socket); }
  int LastError() override { return winsock::WSAGetLastError(); }
  int CloseSocket(int32_t socket) override { return winsock::closesocket(socket); }
  // A zero linger makes the close a reset, so the kernel drops whatever is
  // still queued; shutting both ways lets the socket layer report FD_CLOSE.
  void AbortSocket(int32_t socket) override {
    // The first field switches lingering on and the second sets its time to 0 seconds; both are
    // needed for a reset. The option must be in place before the descriptor is closed, and that is
    // left to CloseSocket.
    linger reset{1, 0};
    winsock::setsockopt(socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset),
                        sizeof reset);
    winsock::shutdown(socket, winsock::SD_BOTH);
  }
  void PostMessage(int32_t hWnd, int32_t msg, int32_t wp, int32_t lp) override {
    win::PostMessage(hWnd, static_cast<win::UINT>(msg), wp, lp);
  }
  void Warn(const std::string& line) override { std::fprintf(stderr, "%s\n", line.c_str()); }
  int WSACleanup() override { return winsock::WSACleanup(); }

  int32_t DrmStartupService(int32_t hWnd, const std::u16string& name, const std::u16string& vendor,
                            int32_t version, int32_t message) override {
    return host_.DrmStartupService(hWnd, name, vendor, version, message);
  }
  int16_t vbGetServiceByName(const std::u16string& name, hostapi::ServiceRecord& record) override {
    return host_.vbGetServiceByName(name, record);
  }
  int32_t DrmAcceptConnection(int32_t listen_socket, int32_t hWnd, int16_t message) override {
    return host_.DrmAcceptConnection(listen_socket, hWnd, message);
  }
  int16_t MarlixServerDeleteContext() override { return host_.MarlixServerDeleteContext(); }

  int64_t LoopTickNanoseconds() override {
    return static_cast<int64_t>(win::GetTickCount64()) * kNanosecondsPerMillisecond;
  }

  double LocalNow() override {
    timespec now{};
    // The clock is read once and both the date and the time of day come from that reading, so a
    // call around midnight cannot pair one day's date with another day's time.
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec +
                     static_cast<double>(now.tv_nsec) / 1e9;
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections. The day count is the
    // whole part and the time of day the fraction: 18:00 on 1 January 1900 is 2 + 64800 / 86400 =
    // 2.75.
    return DaysSinceZeroDate(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                             static_cast<unsigned>(local.tm_mday)) +
           seconds / kSecondsPerDay;
  }

 private:
  hostapi::Host host_;
};

}  // namespace

std::shared_ptr<Environment> MakeDefaultEnvironment() {
  // Each call builds a separate environment with its own host object, which lives until the last
  // shared pointer to it goes.
  return std::make_shared<DefaultEnvironment>();
}

}  // namespace kit
