// Output flow control: the lagging readers' progress, the senders' charges,
// the hold and its release.
#include "kit/flow_control.h"

#include <algorithm>

namespace kit {
namespace {

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

}  // namespace

bool FlowControl::Lagging(int32_t reader) const {
  auto it = readers_.find(reader);
  return it != readers_.end() && it->second.lagging;
}

bool FlowControl::Stopped(int32_t reader) const {
  auto it = readers_.find(reader);
  return it != readers_.end() && it->second.stopped;
}

void FlowControl::Queued(int32_t reader, size_t queue, int32_t sender, size_t bytes, int64_t now,
                         const Delivered& delivered) {
  auto it = readers_.find(reader);
  // Lag starts strictly above the high mark and ends only below the low one, so a queue moving
  // between 64 and 256 KiB keeps its state instead of flickering. try_emplace keeps an existing
  // record and with it the stalled time left to decay.
  if (queue > kOutputHighWater && (it == readers_.end() || !it->second.lagging)) {
    it = readers_.try_emplace(reader).first;
    StartLagging(it->second, reader, now, delivered);
  }
  if (it == readers_.end() || !it->second.lagging || it->second.stopped) return;
  // A held sender isn't charged again; its charge is wiped when the hold ends.
  if (sender < 0 || held_.count(sender) != 0) return;
  Sender& s = senders_[sender];
  // Leakage is worked out lazily from the time since the last charge: half a second takes off 8192
  // bytes. A new sender starts at 0, and the clamp below keeps its charge from going negative.
  const double leaked = static_cast<double>(now - s.at) * kChargeLeakRate / kNanosecondsPerSecond;
  s.charge = std::max(0.0, s.charge - leaked) + static_cast<double>(bytes);
  s.at = now;
  if (s.charge > kHoldCharge) held_.insert(sender);
}

std::vector<int32_t> FlowControl::Shrank(int32_t reader, size_t queue, int64_t now) {
  auto it = readers_.find(reader);
  if (queue >= kOutputLowWater || it == readers_.end() || !it->second.lagging) return {};
  StopLagging(it->second, now);
  // A record with stalled time is kept, so that a reader that soon lags again doesn't start with a
  // clean slate.
  if (it->second.stalled == 0) readers_.erase(it);
  return ReleaseIfNoneLags();
}

std::vector<int32_t> FlowControl::Gone(int32_t client) {
  // The reader's lag must leave the counters before ReleaseIfNoneLags looks at them, and the
  // client leaves held_ first so that it is returned only once.
  Forget(client);
  senders_.erase(client);
  const bool was_held = held_.erase(client) != 0;
  std::vector<int32_t> released = ReleaseIfNoneLags();
  if (was_held) released.push_back(client);
  return released;
}

void FlowControl::Check(int64_t now, const Delivered& delivered, std::vector<int32_t>& stalled_out,
                        std::vector<int32_t>& released) {
  if (checked_once_ && now - checked_ < kProgressWindowNanoseconds) return;
  checked_once_ = true;
  checked_ = now;
  for (auto& [reader, r] : readers_) {
    const int64_t window = now - r.since;
    if (!r.lagging || window < kProgressWindowNanoseconds) continue;
    const uint64_t total = delivered(reader);
    // The subtraction is unsigned and would wrap if the total came out lower than at the window's
    // start.
    const uint64_t got = total > r.delivered ? total - r.delivered : 0;
    // Compares got / window with the minimum rate without dividing. Over 250 ms the threshold is
    // 4096 bytes, and exactly 4096 is not stalled.
    const bool stalled = static_cast<double>(got) * kNanosecondsPerSecond <
                         static_cast<double>(kMinDrainRate) * static_cast<double>(window);
    // A stalled window adds its full length, a good one takes off an eighth: 250 ms of progress
    // cancels only 31.25 ms.
    r.stalled =
        stalled ? r.stalled + window : std::max<int64_t>(0, r.stalled - window / kStallDecay);
    r.since = now;
    r.delivered = total;
    // Four stalled windows of 250 ms stop a fresh reader. One good window makes it live again,
    // able to hold senders, though most of its stalled time remains.
    SetStopped(r, stalled && r.stalled >= kStopAfterNanoseconds);
    // The reader stays in the table until the caller reports it through Gone, so it can be listed
    // again by a later check.
    if (r.stalled >= kMaxLagSeconds * kNanosecondsPerSecond) stalled_out.push_back(reader);
  }
  released = ReleaseIfNoneLags();
}

// Stalled time left from an earlier lag has decayed meanwhile; the reader
// starts live, and its first window says whether it takes anything.
void FlowControl::StartLagging(Reader& r, int32_t reader, int64_t now, const Delivered& delivered) {
  r.stalled = std::max<int64_t>(0, r.stalled - (now - r.since) / kStallDecay);
  r.lagging = true;
  r.stopped = false;
  r.since = now;
  r.delivered = delivered(reader);
  ++lagging_;
  ++live_lagging_;
}

void FlowControl::StopLagging(Reader& r, int64_t now) {
  // Clearing the stopped state first puts the reader back into live_lagging_, so both decrements
  // below are balanced. Without it, a stopped reader would be subtracted twice.
  SetStopped(r, false);
  r.lagging = false;
  r.since = now;
  --lagging_;
  --live_lagging_;
}

void FlowControl::SetStopped(Reader& r, bool stopped) {
  // Repeated calls with the same state must not move the live count.
  if (r.stopped == stopped) return;
  r.stopped = stopped;
  if (stopped) {
    --live_lagging_;
  } else {
    ++live_lagging_;
  }
}

void FlowControl::Forget(int32_t reader) {
  auto it = readers_.find(reader);
  if (it == readers_.end()) return;
  if (it->second.lagging) StopLagging(it->second, 0);
  readers_.erase(it);
}

// Once no live reader lags, every held sender is read again, its charge
// forgiven.
std::vector<int32_t> FlowControl::ReleaseIfNoneLags() {
  // With nobody held, the charges stay and go on leaking.
  if (live_lagging_ != 0 || held_.empty()) return {};
  std::vector<int32_t> released(held_.begin(), held_.end());
  held_.clear();
  senders_.clear();
  return released;
}

}  // namespace kit
