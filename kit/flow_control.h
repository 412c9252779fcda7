// Output flow control: which readers lag, which of them have stopped, which
// senders wait for the lagging readers, and which readers are dropped.
//
// A reader lags while its queue is above the high water mark. A lagging
// reader whose peer takes less than kMinDrainRate is stalled; once it has been
// stalled for kStopAfter it is a stopped reader and holds nobody, and once its
// stalled time reaches kMaxLagSeconds it is dropped. Stalled time is not reset
// when the reader catches up for a moment: it decays at 1/kStallDecay of the
// time that passes otherwise, so a reader that stops and starts again and
// again is dropped in the end, while one that keeps taking kMinDrainRate never
// is.
//
// The hold falls on the senders whose lines fill the lagging queues: every
// byte a sender's line adds to the queue of a live (not stopped) lagging
// reader is charged to it, the charge leaks away at kChargeLeakRate, and a
// sender whose charge passes kHoldCharge is held (the kit stops reading it)
// until no live reader lags any more. A client that sends a line now and then
// adds far less than the leak, so it is never held.
//
// Plain bookkeeping by client handle, with time passed in: the kit acts on
// what the calls return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <vector>

namespace kit {

constexpr size_t kOutputHighWater = 256 * 1024;
constexpr size_t kOutputLowWater = 64 * 1024;
// Bytes a second that a lagging reader's peer must take not to count as stalled.
constexpr size_t kMinDrainRate = 16 * 1024;
// Stalled this long, a lagging reader is a stopped reader: it holds nobody.
constexpr int64_t kStopAfterNanoseconds = 1'000'000'000;
// Stalled time after which a lagging reader is dropped.
constexpr int64_t kMaxLagSeconds = 10;
// Stalled time decays at this fraction of the time that passes otherwise.
constexpr int64_t kStallDecay = 8;
// Progress is measured over windows at least this long.
constexpr int64_t kProgressWindowNanoseconds = 250'000'000;
// A sender is held once its lines have added this much more to live lagging
// queues than leaked away at kChargeLeakRate bytes a second.
constexpr size_t kHoldCharge = 64 * 1024;
constexpr size_t kChargeLeakRate = 16 * 1024;

class FlowControl {
 public:
  // Bytes the reader's peer has taken in all (sent less what is in flight).
  using Delivered = std::function<uint64_t(int32_t reader)>;

  // `bytes` were queued for `reader`, whose queue is now `queue` bytes long,
  // by a line of `sender` (-1: by no line); the sender may be held from now on.
  void Queued(int32_t reader, size_t queue, int32_t sender, size_t bytes, int64_t now,
              const Delivered& delivered);
  // The reader's queue shrank to `queue`. The senders to read again.
  std::vector<int32_t> Shrank(int32_t reader, size_t queue, int64_t now);
  // The client is freed, dropped, or its connection failed: it neither lags
  // nor is held any more. The senders to read again (the client itself
  // among them when it was held).
  std::vector<int32_t> Gone(int32_t client);
  // Measures every lagging reader's progress (at most once a window). The
  // readers to drop are returned in `stalled_out`, the senders to read again
  // (some readers stopped) in `released`.
  void Check(int64_t now, const Delivered& delivered, std::vector<int32_t>& stalled_out,
             std::vector<int32_t>& released);

  bool Held(int32_t client) const { return held_.count(client) != 0; }
  bool Lagging(int32_t reader) const;
  bool Stopped(int32_t reader) const;
  // Nothing lags and nobody is held: Check has nothing to do.
  bool Quiet() const { return lagging_ == 0 && held_.empty(); }

 private:
  struct Reader {
    bool lagging = false;
    bool stopped = false;
    int64_t stalled = 0;     // nanoseconds
    int64_t since = 0;       // start of the window, or when it stopped lagging
    uint64_t delivered = 0;  // at the start of the window
  };
  struct Sender {
    double charge = 0;
    int64_t at = 0;  // when the charge was last brought up to date
  };

  void StartLagging(Reader& r, int32_t reader, int64_t now, const Delivered& delivered);
  void StopLagging(Reader& r, int64_t now);
  void SetStopped(Reader& r, bool stopped);
  void Forget(int32_t reader);
  std::vector<int32_t> ReleaseIfNoneLags();

  std::map<int32_t, Reader> readers_;  // lagging, or stalled time left to decay
  std::map<int32_t, Sender> senders_;  // charged
  std::set<int32_t> held_;
  size_t lagging_ = 0;
  size_t live_lagging_ = 0;  // lagging and not stopped
  bool checked_once_ = false;
  int64_t checked_ = 0;
};

}  // namespace kit
