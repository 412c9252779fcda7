// The kit's event handling run the way a service runs it (every line read is
// echoed to every client, a client reported gone is closed), over a scripted
// environment whose sockets take and give bytes as the input says: accepts,
// arrivals, read, write and close events, sockets that take part of a send
// or none, CloseWhenDoneSending, CloseClient, time passing, the read events
// the kit posts (for held senders and for input whose read event's work was
// spent), a lower total memory bound. A model of
// every socket's bytes checks after each step:
// - what a socket was sent is, in order, what SendData took for it, and
//   what it was sent plus what waits for it is all of that;
// - the queues add up to the total, none is over its bound, the memory of
//   all clients is not over its own; a dropped client is sent nothing more;
// - the kit closes a socket by itself only after all it queued went out;
// - the non-empty lines handed out are those of the bytes read, in order,
//   none lost (those not handed out yet wait for a posted read event or the
//   sender's release); a line over the limit drops its client, and only such a line
//   drops it for its input; a held client's socket is not read;
// and at the end, once every socket takes everything: every queue empties,
//   every held sender is let go, and every byte that arrived is read.
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kit/clients.h"
#include "platform/codepage/codepage.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/kit/clients_test_peer.h"
#include "tests/kit/fake_environment.h"

namespace {

constexpr int32_t kListenSocket = 50;
constexpr int32_t kWindow = 7;
constexpr int32_t kFirstSocket = 100;
constexpr size_t kMaxClients = 8;
// Arrivals stop here: past the line limit and the high water mark, small
// enough that the echo of it all stays quick.
constexpr size_t kMaxDelivered = 320 * 1024;
// Rounds of the final drain: each lets every socket send and be read once.
constexpr int kDrainRounds = 64;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsLineEnd(char c) {
  return c == '\r' || c == '\n';
}

// The complete non-empty lines of a byte stream fed to it piece by piece,
// and the longest stretch without a line end (the unterminated one included).
struct Framing {
  std::vector<std::string> lines;
  std::string current;
  size_t longest = 0;

  void Feed(std::string_view bytes) {
    for (char c : bytes) {
      if (IsLineEnd(c)) {
        if (!current.empty()) lines.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(c);
        longest = std::max(longest, current.size());
      }
    }
  }
};

struct SocketModel {
  int32_t handle = -1;    // the record that holds it
  std::string queued;     // every byte SendData took, in order
  std::string delivered;  // every byte that arrived
  Framing read;           // of the bytes the kit has read
  size_t read_size = 0;
  std::vector<std::string> handed;  // the non-empty lines ReadData gave
  size_t sent_checked = 0;          // of what the socket was sent
  // A SendData that answered False because the client was dropped during
  // the call: its bytes may have gone out before the drop.
  std::string unconfirmed;
  bool close_when_done = false;
  bool dropped = false;
  bool closed = false;     // by the kit or by CloseClient
  size_t sent_at_end = 0;  // what it had been sent when it was dropped or closed
};

class Service {
 public:
  explicit Service(fuzz::FuzzInput& in) : in_(in) {
    env_->startup_result = kListenSocket;
    Check(kit_->StartupService(u"Fuzz", u"Fuzz", 1, kWindow) == env_->service_port);
  }

  void Step() {
    switch (in_.Byte() % 12) {
      case 0:
        Accept();
        break;
      case 1:
        Arrive();
        break;
      case 2:
        Event(PickSocket(), svckit32::kEventRead);
        break;
      case 3:
        Event(PickSocket(), svckit32::kEventWrite);
        break;
      case 4:
        ScriptSends();
        break;
      case 5: {
        const int32_t s = PickSocket();  // read first: argument order is unspecified
        SendTo(s, codepage::Decode(in_.Bytes(in_.Byte())));
        break;
      }
      case 6:
        WhenDone(PickSocket());
        break;
      case 7: {
        int32_t s = PickSocket();
        env_->sockets[s].peer_closed = true;
        Event(s, svckit32::kEventClose);
        break;
      }
      case 8:
        CloseClient(HandleOf(PickSocket()));
        break;
      case 9:
        PassTime(in_.Byte());
        break;
      case 10:
        DeliverPosted();
        break;
      case 11:
        max_total_ = 1 + in_.U32() % (4 << 20);
        KitPeer().SetMaxTotalOutput(max_total_);
        break;
    }
    Observe();
  }

  // Every socket takes everything from now on; the service keeps handling
  // what comes until nothing moves.
  void Drain() {
    for (auto& [s, fake] : env_->sockets) {
      fake.send_script.clear();
      fake.refuse = false;
    }
    for (int round = 0; round < kDrainRounds; ++round) {
      DeliverPosted();
      for (const auto& [s, model] : models_) {
        if (model.closed) continue;
        Event(s, svckit32::kEventWrite);
        Event(s, svckit32::kEventRead);
      }
    }
    DeliverPosted();
    for (auto& [s, model] : models_) {
      if (model.closed || model.dropped) continue;
      const int32_t h = HandleOf(s);
      Check(!KitPeer().InputHeld(h));
      Check(KitPeer().PendingOutput(h) == 0);
      Check(env_->sockets[s].sent == model.queued);
      Check(env_->sockets[s].inbound.empty());
      ReadSoFar(s);
      Check(model.handed == model.read.lines);
    }
  }

 private:
  int32_t PickSocket() {
    if (models_.empty()) return kListenSocket;
    auto it = models_.begin();
    std::advance(it, in_.Byte() % models_.size());
    return it->first;
  }

  // The handle of the record holding a socket not yet closed; -1 for any
  // other. (Asking the kit would be an event of its own, which ends the
  // handling of the current sender's line.)
  int32_t HandleOf(int32_t socket) const {
    auto it = models_.find(socket);
    return it == models_.end() || it->second.closed ? -1 : it->second.handle;
  }

  void Accept() {
    if (models_.size() >= kMaxClients) return;
    const int32_t socket = next_socket_++;
    env_->accept_results.push_back(socket);
    int32_t handle = -1;
    const int32_t result = kit_->ProcessIncoming(kListenSocket, svckit32::kEventAccept, handle);
    Check(result == svckit32::kResultAccepted && handle >= 0);
    Check(kit_->SocketHandle(handle) == socket);
    models_[socket].handle = handle;
    Observe();
  }

  // Bytes arrive: a piece as it is, or a pattern repeated (up to 64 KiB, so
  // lines past the limit and queues past the water marks come about).
  void Arrive() {
    const int32_t s = PickSocket();
    if (s == kListenSocket || delivered_ >= kMaxDelivered) return;
    std::string bytes;
    if (in_.Bit()) {
      bytes = in_.Bytes(in_.Byte());
    } else {
      std::string pattern = in_.Bytes(1 + in_.Byte() % 64);
      const size_t length = in_.U16();
      while (!pattern.empty() && bytes.size() < length) bytes += pattern;
      bytes.resize(std::min(bytes.size(), length));
    }
    env_->sockets[s].inbound += bytes;
    models_[s].delivered += bytes;
    delivered_ += bytes.size();
  }

  void ScriptSends() {
    kittest::FakeSocket& fake = env_->sockets[PickSocket()];
    switch (in_.Byte() % 4) {
      case 0:
        fake.refuse = !fake.refuse;
        break;
      case 1:
        fake.send_script.push_back(1 + in_.U16());  // part of a send
        break;
      case 2:
        fake.send_script.push_back(-1);  // would block
        break;
      case 3:
        fake.send_script.clear();
        break;
    }
  }

  void SendTo(int32_t socket, const std::u16string& text) {
    const int32_t h = HandleOf(socket);
    if (h < 0) return;
    SocketModel& model = models_[socket];
    const bool live = !KitPeer().IsDropped(h) && !KitPeer().IsFree(h);
    const std::string bytes = codepage::Encode(text) + "\r\n";
    if (kit_->SendData(h, text)) {
      model.queued += bytes;
    } else if (live) {
      // The call ended with the client dropped; its bytes may have gone out
      // (all of them, or a part) before the drop.
      model.unconfirmed = bytes;
    }
  }

  void WhenDone(int32_t socket) {
    const int32_t h = HandleOf(socket);
    if (h < 0) return;
    kit_->CloseWhenDoneSending(h);
    models_[socket].close_when_done = true;
  }

  // The service's close; the log entry it makes is marked as the service's.
  void CloseClient(int32_t handle) {
    if (handle < 0) return;
    const size_t before = env_->calls.size();
    kit_->CloseClient(handle);
    for (size_t i = before; i < env_->calls.size(); ++i) service_closes_.insert(i);
    Observe();
  }

  void PassTime(uint8_t seconds) {
    env_->monotonic_ns += int64_t{seconds} * kittest::kSecond;
    int32_t mask = 0;
    for (int32_t h = kit_->CheckTimeouts(0, mask); h != 0; h = kit_->CheckTimeouts(h, mask)) {
      if (mask & svckit32::kDueIdle) CloseClient(h);
    }
    Observe();
  }

  void DeliverPosted() {
    while (!env_->posted.empty()) {
      auto posted = env_->posted;
      env_->posted.clear();
      for (const auto& p : posted) {
        Check(p.hwnd == kWindow && p.msg == kit::kClientMessage);
        Event(p.wp, p.lp);
      }
    }
  }

  // One notification handled as a service does: lines read and echoed to
  // every client, a client reported gone closed.
  void Event(int32_t socket, int32_t lp) {
    const int32_t handle = HandleOf(socket);
    const bool held = handle >= 0 && KitPeer().InputHeld(handle);
    const size_t unread = env_->sockets[socket].inbound.size();
    int32_t h = -1;
    const int32_t result = kit_->ProcessMessage(socket, lp, h);
    Check(h == handle);
    // A held client's socket is not read (its close after sending may read it).
    if (held && lp == svckit32::kEventRead) Check(env_->sockets[socket].inbound.size() == unread);
    Observe();
    if (h < 0) return;
    if (result & svckit32::kResultDataArrived) ReadLines(h, socket);
    if (result & svckit32::kResultClientGone) CloseClient(h);
    Observe();  // an echo may have let a client close after its last byte
  }

  void ReadLines(int32_t handle, int32_t socket) {
    SocketModel& model = models_[socket];
    while (kit_->DataReady(handle)) {
      std::string line = codepage::Encode(kit_->ReadData(handle));
      if (!line.empty()) model.handed.push_back(line);
      ReadSoFar(socket);
      // Handed out in order, each line as it was read.
      Check(model.handed.size() <= model.read.lines.size());
      if (!line.empty()) Check(model.read.lines[model.handed.size() - 1] == line);
      for (const auto& [s, other] : models_) {
        if (!other.closed) SendTo(s, codepage::Decode(line));
      }
    }
    ReadSoFar(socket);
    const Framing& framing = model.read;
    Check(model.handed.size() <= framing.lines.size());
    const bool over = framing.longest > kit::kMaxLineLength;
    if (over) Check(model.dropped || KitPeer().IsDropped(handle) || KitPeer().IsFree(handle));
    if (!over && !model.dropped && !KitPeer().IsDropped(handle) &&
        model.handed.size() != framing.lines.size()) {
      // Nothing read is lost: lines not handed out wait for the read event
      // the kit posted (its work for this one was spent) or for the release.
      Check(KitPeer().InputHeld(handle) || ReadPosted(socket));
    }
    if (KitPeer().DropReason(handle).rfind("input line", 0) == 0) Check(over);
  }

  bool ReadPosted(int32_t socket) const {
    for (const auto& p : env_->posted) {
      if (p.wp == socket && p.lp == svckit32::kEventRead) return true;
    }
    return false;
  }

  // Frames what the kit has taken from the socket since the last time.
  void ReadSoFar(int32_t socket) {
    SocketModel& model = models_[socket];
    const size_t read = model.delivered.size() - env_->sockets[socket].inbound.size();
    model.read.Feed(
        std::string_view(model.delivered).substr(model.read_size, read - model.read_size));
    model.read_size = read;
  }

  // The bytes of every socket against the model.
  void Observe() {
    size_t total = 0;
    for (int32_t h = 0; h <= KitPeer().UpperBound(); ++h) {
      Check(KitPeer().PendingOutput(h) <= kit::kMaxOutputQueue);
      total += KitPeer().PendingOutput(h);
    }
    Check(total == KitPeer().TotalOutput());
    Check(KitPeer().TotalMemory() <= max_total_);
    // Drops first: the kit may close a client it has just dropped.
    for (auto& [s, model] : models_) {
      if (model.closed || model.dropped || !KitPeer().IsDropped(model.handle)) continue;
      Check(!KitPeer().DropReason(model.handle).empty());
      Check(KitPeer().PendingOutput(model.handle) == 0);
      model.dropped = true;
      model.sent_at_end = env_->sockets[s].sent.size();
    }
    for (; seen_calls_ < env_->calls.size(); ++seen_calls_) {
      const std::string& call = env_->calls[seen_calls_];
      if (call.rfind("closesocket ", 0) != 0) continue;
      const int32_t s = std::stoi(call.substr(12));
      auto it = models_.find(s);
      if (it == models_.end()) continue;
      SocketModel& model = it->second;
      if (service_closes_.count(seen_calls_) == 0 && !model.dropped) {
        // The kit closed it by itself: only after CloseWhenDoneSending and
        // the last queued byte.
        Check(model.close_when_done && env_->sockets[s].sent == model.queued);
      }
      if (!model.dropped) model.sent_at_end = env_->sockets[s].sent.size();
      model.closed = true;
    }
    for (auto& [s, model] : models_) {
      const std::string& sent = env_->sockets[s].sent;
      const std::string expected = model.queued + model.unconfirmed;
      Check(sent.size() <= expected.size());
      Check(
          std::string_view(expected).substr(model.sent_checked, sent.size() - model.sent_checked) ==
          std::string_view(sent).substr(model.sent_checked));
      model.sent_checked = sent.size();
      if (model.closed || model.dropped) {
        Check(sent.size() == model.sent_at_end);
        continue;
      }
      const int32_t h = model.handle;
      Check(!KitPeer().IsFree(h) && kit_->SocketHandle(h) == s);
      Check(sent.size() + KitPeer().PendingOutput(h) == model.queued.size());
    }
  }

  kit::ClientsTestPeer KitPeer() const { return kit::ClientsTestPeer(*kit_); }

  fuzz::FuzzInput& in_;
  std::shared_ptr<kittest::FakeEnvironment> env_ = std::make_shared<kittest::FakeEnvironment>();
  std::unique_ptr<kit::Clients> kit_ = std::make_unique<kit::Clients>(env_);
  std::map<int32_t, SocketModel> models_;
  int32_t next_socket_ = kFirstSocket;
  std::set<size_t> service_closes_;  // indexes in env_->calls
  size_t seen_calls_ = 0;
  size_t delivered_ = 0;
  size_t max_total_ = kit::kDefaultMaxTotalOutput;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  Service service(in);
  while (!in.Empty()) service.Step();
  service.Drain();
  return 0;
}
