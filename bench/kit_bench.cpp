// Lines per second through the kit's per-event path: a read event
// (ProcessMessage), the line taken with DataReady / ReadData, an answer
// queued and sent with SendData, with 1, 100 and 10,000 clients connected;
// and a client going and another coming in its place (CloseClient, Add, the
// new client's first write event) with as many connected; one line to every
// client (the echo's fan-out); and the walk of the timers over silent clients.
// The sockets are in memory (an Environment whose recv hands out one waiting
// line and whose send takes everything), so the figure is the kit's own cost
// per event; a flat figure across client counts shows that finding the
// client, framing and queueing do not grow with the table.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kit/clients.h"

namespace {

constexpr int32_t kRead = 1;
constexpr int32_t kWrite = 2;
constexpr int32_t kFirstSocket = 1000;

class MemoryEnvironment final : public kit::Environment {
 public:
  explicit MemoryEnvironment(size_t sockets) : waiting_(sockets) {}

  void Arrive(int32_t socket, std::string_view line) { waiting_[Index(socket)] = line; }
  uint64_t BytesSent() const { return bytes_sent_; }

  int Recv(int32_t socket, char* buf, int len) override {
    std::string_view& w = waiting_[Index(socket)];
    if (w.empty()) return -1;
    int n = std::min(len, static_cast<int>(w.size()));
    std::memcpy(buf, w.data(), static_cast<size_t>(n));
    w.remove_prefix(static_cast<size_t>(n));
    return n;
  }
  size_t BytesWaiting(int32_t socket) override { return waiting_[Index(socket)].size(); }
  int Send(int32_t, const char*, int len) override {
    bytes_sent_ += static_cast<uint64_t>(len);
    return len;
  }
  int LastError() override { return kit::kWsaWouldBlock; }
  int CloseSocket(int32_t) override { return 0; }
  void AbortSocket(int32_t) override {}
  void PostMessage(int32_t, int32_t, int32_t, int32_t) override {}
  void Warn(const std::string&) override {}
  int WSACleanup() override { return 0; }
  int32_t DrmStartupService(int32_t, const std::u16string&, const std::u16string&, int32_t,
                            int32_t) override {
    return -1;
  }
  int16_t vbGetServiceByName(const std::u16string&, hostapi::ServiceRecord&) override { return 0; }
  int32_t DrmAcceptConnection(int32_t, int32_t, int16_t) override { return -1; }
  int16_t MarlixServerDeleteContext() override { return 0; }
  int64_t LoopTickNanoseconds() override { return ++now_; }
  double LocalNow() override { return 45000.0; }

 private:
  static size_t Index(int32_t socket) { return static_cast<size_t>(socket - kFirstSocket); }

  std::vector<std::string_view> waiting_;
  uint64_t bytes_sent_ = 0;
  int64_t now_ = 0;
};

// range(0) clients connected; range(1) 1: the events go round all of them,
// 0: they all come from one client in the middle of the table, which takes
// the memory traffic of touching a different record each time out of the figure.
void LinesThroughProcessMessage(benchmark::State& state) {
  const auto clients = static_cast<int32_t>(state.range(0));
  const bool round_robin = state.range(1) != 0;
  auto env = std::make_shared<MemoryEnvironment>(static_cast<size_t>(clients));
  kit::Clients kit(env);
  for (int32_t i = 0; i < clients; ++i) {
    int32_t handle = 0;
    kit.Add(kFirstSocket + i);
    kit.ProcessMessage(kFirstSocket + i, kWrite, handle);  // open the send path
  }
  const std::string line = "hello from a client of the service\r\n";
  const std::u16string echo_prefix = u"ECHO:";

  int32_t next = clients / 2;
  int64_t lines = 0;
  for (auto _ : state) {
    int32_t socket = kFirstSocket + next;
    if (round_robin) next = next + 1 == clients ? 0 : next + 1;
    env->Arrive(socket, line);
    int32_t handle = 0;
    int32_t mask = kit.ProcessMessage(socket, kRead, handle);
    benchmark::DoNotOptimize(mask);
    while (kit.DataReady(handle)) {
      kit.SendData(handle, echo_prefix + kit.ReadData(handle));
      ++lines;
    }
  }
  state.SetItemsProcessed(lines);
  if (env->BytesSent() == 0) state.SkipWithError("nothing was sent");
}

BENCHMARK(LinesThroughProcessMessage)
    ->ArgNames({"clients", "round_robin"})
    ->ArgsProduct({{1, 100, 10000}, {1, 0}});

// range(0) clients connected; each iteration one of them goes and a new one
// takes its slot, as an accept after a close does. A flat figure shows that
// taking and giving back a slot and indexing its socket do not scan the table.
void ClientReplacedAmongMany(benchmark::State& state) {
  const auto clients = static_cast<int32_t>(state.range(0));
  auto env = std::make_shared<MemoryEnvironment>(static_cast<size_t>(clients));
  kit::Clients kit(env);
  for (int32_t i = 0; i < clients; ++i) kit.Add(kFirstSocket + i);

  int32_t next = 0;
  int64_t replaced = 0;
  for (auto _ : state) {
    int32_t handle = next + 1;
    int32_t socket = kit.SocketHandle(handle);
    kit.CloseClient(handle);
    int32_t added = kit.Add(socket);
    int32_t found = 0;
    benchmark::DoNotOptimize(kit.ProcessMessage(socket, kWrite, found));
    if (added != handle || found != handle) {
      state.SkipWithError("the freed slot was not the one reused");
      break;
    }
    next = next + 1 == clients ? 0 : next + 1;
    ++replaced;
  }
  state.SetItemsProcessed(replaced);
}

BENCHMARK(ClientReplacedAmongMany)->ArgName("clients")->Arg(1)->Arg(100)->Arg(10000);

// One line to every one of range(0) writable clients, the test service's
// echo: IterateClients and SendData for each, the same text each time.
// Items are deliveries; a flat figure shows that the walk and the send do
// not grow with the table, and its size is the kit's part of a fan-out.
void FanOutThroughSendData(benchmark::State& state) {
  const auto clients = static_cast<int32_t>(state.range(0));
  auto env = std::make_shared<MemoryEnvironment>(static_cast<size_t>(clients));
  kit::Clients kit(env);
  for (int32_t i = 0; i < clients; ++i) {
    int32_t handle = 0;
    kit.Add(kFirstSocket + i);
    kit.ProcessMessage(kFirstSocket + i, kWrite, handle);
  }
  const std::u16string echo = u"ECHO:hello from a client of the service";
  int64_t deliveries = 0;
  for (auto _ : state) {
    for (int32_t k = kit.IterateClients(0); k > 0; k = kit.IterateClients(k)) {
      benchmark::DoNotOptimize(kit.SendData(k, echo));
      ++deliveries;
    }
  }
  state.SetItemsProcessed(deliveries);
  if (env->BytesSent() != static_cast<uint64_t>(deliveries) * (echo.size() + 2)) {
    state.SkipWithError("not every delivery went out whole");
  }
}

BENCHMARK(FanOutThroughSendData)->ArgName("clients")->Arg(10)->Arg(100)->Arg(10000);

// The test service's once-a-second walk over range(0) silent clients whose
// timers were never set, so every one is due and every call returns the
// next: items are CheckTimeouts calls, the idle cost per client per second.
void TimerWalkOverSilentClients(benchmark::State& state) {
  const auto clients = static_cast<int32_t>(state.range(0));
  auto env = std::make_shared<MemoryEnvironment>(static_cast<size_t>(clients));
  kit::Clients kit(env);
  for (int32_t i = 0; i < clients; ++i) kit.Add(kFirstSocket + i);
  int64_t calls = 0;
  for (auto _ : state) {
    int32_t h = 0;
    int32_t mask = 0;
    int32_t found = 0;
    do {
      h = kit.CheckTimeouts(h, mask);
      ++calls;
      if (h > 0) ++found;
    } while (h > 0);
    if (found != clients) {
      state.SkipWithError("the walk did not find every client due");
      break;
    }
  }
  state.SetItemsProcessed(calls);
}

BENCHMARK(TimerWalkOverSilentClients)->ArgName("clients")->Arg(100)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
