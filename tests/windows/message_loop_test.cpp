// The message loop: posted-message order, handler chains, timers on the loop
// clock, re-entrant handlers, descriptor watches and the loop descriptor.
#include "platform/windows/windows.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/pump.h"

namespace {

using win::HWND;
using win::LPARAM;
using win::UINT;
using win::WPARAM;

// In the range for private messages, so it cannot be mistaken for WM_TIMER, which the same
// handlers receive.
constexpr UINT kMsg = win::WM_USER + 1;

// Polls the loop's descriptor without taking anything from it. A wait of 0 looks at the present
// state; a longer one gives a due timer time to make the descriptor readable.
bool LoopFdReadable(int wait_ms = 0) {
  pollfd p{win::LoopFd(), POLLIN, 0};
  return poll(&p, 1, wait_ms) == 1 && (p.revents & POLLIN) != 0;
}

// Drains whatever earlier steps left behind, so each test starts idle.
void Settle() {
  while (LoopFdReadable()) win::PumpMessages(0);
}

struct Seen {
  HWND hwnd;
  UINT msg;
  WPARAM wp;
  LPARAM lp;
  bool operator==(const Seen&) const = default;
};

// A window whose only handler records what it sees.
class Recorder {
 public:
  // This is the window's oldest handler, so those a test adds later run first and must return
  // false for a message to be recorded here. The handler holds this, so a Recorder must not be
  // copied or moved.
  Recorder() : hwnd_(win::CreateMessageWindow()) {
    win::AddMessageHandler(hwnd_, [this](HWND h, UINT m, WPARAM wp, LPARAM lp) {
      seen.push_back({h, m, wp, lp});
      return true;
    });
  }
  // Destroying the window also ends the handler that points into this object, and drops messages
  // still queued for it.
  ~Recorder() { win::DestroyWindow(hwnd_); }
  HWND hwnd() const { return hwnd_; }
  int Count(UINT msg) const {
    int n = 0;
    for (const auto& s : seen) n += s.msg == msg;
    return n;
  }
  std::vector<Seen> seen;

 private:
  HWND hwnd_;
};

// The loop is shared by the tests of the process, so it is drained on both sides of a test: a
// message left over by one would otherwise be dispatched in the next.
class MessageLoop : public ::testing::Test {
 protected:
  void SetUp() override { Settle(); }
  void TearDown() override { Settle(); }
};

TEST_F(MessageLoop, WindowHandlesAreNonZeroAndNotReused) {
  std::vector<HWND> seen;
  for (int i = 0; i < 100; ++i) {
    HWND h = win::CreateMessageWindow();
    ASSERT_GT(h, 0);
    ASSERT_TRUE(win::IsWindow(h));
    // The window is destroyed in each pass, so its handle would be free for reuse; comparing with
    // all earlier ones shows that it is not handed out again.
    for (HWND old : seen) ASSERT_NE(h, old);
    seen.push_back(h);
    ASSERT_TRUE(win::DestroyWindow(h));
    EXPECT_FALSE(win::IsWindow(h));
    EXPECT_FALSE(win::DestroyWindow(h));
  }
  EXPECT_FALSE(win::IsWindow(0));
  EXPECT_FALSE(win::PostMessage(0, kMsg, 0, 0));
  // A destroyed window is treated like handle 0: posting fails, and setting a timer or adding a
  // handler returns 0.
  EXPECT_FALSE(win::PostMessage(seen.back(), kMsg, 0, 0));
  EXPECT_EQ(win::SetTimer(seen.back(), 1, 100), 0u);
  EXPECT_EQ(win::AddMessageHandler(seen.back(), [](HWND, UINT, WPARAM, LPARAM) { return true; }),
            0);
}

TEST_F(MessageLoop, PostedMessagesArriveInOrderAcrossWindows) {
  Recorder a, b;
  std::vector<Seen> sent;
  for (int i = 0; i < 6; ++i) {
    HWND h = i % 2 ? a.hwnd() : b.hwnd();
    // wp counts up over both windows and serves as the sequence number by which the two records
    // are merged below.
    sent.push_back({h, kMsg + i % 3, i, -i});
    ASSERT_TRUE(win::PostMessage(h, kMsg + i % 3, i, -i));
  }
  EXPECT_TRUE(win::PumpMessages(0));
  std::vector<Seen> got;
  // Merges the two records, taking the smaller wp first. Once one is used up the rest comes from
  // the other, and the size checks keep the comparison from reading past an end.
  for (size_t i = 0, j = 0; i < a.seen.size() || j < b.seen.size();) {
    // Interleave back by wp, which counts up in posting order.
    if (j == b.seen.size() || (i < a.seen.size() && a.seen[i].wp < b.seen[j].wp)) {
      got.push_back(a.seen[i++]);
    } else {
      got.push_back(b.seen[j++]);
    }
  }
  EXPECT_EQ(got, sent);
  for (size_t i = 1; i < a.seen.size(); ++i) EXPECT_LT(a.seen[i - 1].wp, a.seen[i].wp);
  for (size_t i = 1; i < b.seen.size(); ++i) EXPECT_LT(b.seen[i - 1].wp, b.seen[i].wp);
}

TEST_F(MessageLoop, NewestHandlerFirstAndConsumptionStopsTheChain) {
  HWND h = win::CreateMessageWindow();
  std::vector<int> order;
  // Makes a handler that logs its tag. Tag and consume are captured by value because the handler
  // outlives this call; order is captured by reference and has to outlive the window.
  auto handler = [&](int tag, bool consume) {
    return [&order, tag, consume](HWND, UINT, WPARAM, LPARAM) {
      order.push_back(tag);
      return consume;
    };
  };
  // Handler 1 consumes, but as the oldest it ends the chain anyway, so all three run in the order
  // 3, 2, 1.
  win::AddMessageHandler(h, handler(1, true));
  win::HandlerId second = win::AddMessageHandler(h, handler(2, false));
  win::HandlerId third = win::AddMessageHandler(h, handler(3, false));
  ASSERT_NE(second, third);

  win::PostMessage(h, kMsg, 0, 0);
  win::PumpMessages(0);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));

  order.clear();
  // The newest handler now consumes, so 3, 2 and 1 behind it are not reached.
  win::AddMessageHandler(h, handler(4, true));
  win::PostMessage(h, kMsg, 0, 0);
  win::PumpMessages(0);
  EXPECT_EQ(order, (std::vector<int>{4}));

  order.clear();
  win::RemoveMessageHandler(h, third);
  win::RemoveMessageHandler(h, third);  // a second removal is harmless
  win::RemoveMessageHandler(h, second + 1000);
  win::AddMessageHandler(h, handler(5, false));
  win::PostMessage(h, kMsg, 0, 0);
  win::PumpMessages(0);
  // 5 passes the message on and 4 consumes it. Handler 2 is still in the chain, but behind 4.
  EXPECT_EQ(order, (std::vector<int>{5, 4}));
  win::DestroyWindow(h);
}

TEST_F(MessageLoop, DestroyWindowDropsQueuedMessagesAndTimers) {
  int calls = 0;
  HWND h = win::CreateMessageWindow();
  win::AddMessageHandler(h, [&](HWND, UINT, WPARAM, LPARAM) { return ++calls, true; });
  win::PostMessage(h, kMsg, 0, 0);
  win::SetTimer(h, 7, 50);
  // The call gives -1 when no timer is set, so 0 or more means the timer is live; after the window
  // is gone it must be -1 again.
  EXPECT_GE(win::MillisecondsToNextTimer(), 0);
  win::DestroyWindow(h);
  EXPECT_EQ(win::MillisecondsToNextTimer(), -1);
  win::AdvanceTickCountForTesting(1000);
  // Time has moved well past the 50 ms, so this pump would deliver both the message and the timer
  // if either had outlived the window.
  win::PumpMessages(0);
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(LoopFdReadable());
}

// The handler of the first message lets the timer fall due again, and pumps
// from inside itself while the first WM_TIMER still waits in the queue.
class TimerWhilePending : public MessageLoop {
 protected:
  // The message is posted before the clock moves, so it is queued ahead of the WM_TIMER and its
  // handler runs while that one waits. The handler holds inside_first by reference, so no further
  // kMsg may be dispatched once Run has returned. It returns false so that the Recorder behind it
  // can count.
  void Run(const std::function<void()>& inside_first) {
    win::AddMessageHandler(r.hwnd(), [&](HWND, UINT msg, WPARAM, LPARAM) {
      if (msg == kMsg) inside_first();
      return false;
    });
    ASSERT_EQ(win::SetTimer(r.hwnd(), 9, 1000), 9u);
    win::PostMessage(r.hwnd(), kMsg, 0, 0);
    win::AdvanceTickCountForTesting(1000);
    win::PumpMessages(0);
  }
  Recorder r;
};

TEST_F(TimerWhilePending, AtMostOneTimerMessageWaits) {
  Run([] {
    win::AdvanceTickCountForTesting(1000);
    win::PumpMessages(0);
    win::AdvanceTickCountForTesting(1000);
    win::PumpMessages(0);
  });
  // Due three times; the second time the first WM_TIMER still waited in the
  // queue and nothing was added. The third came after it had been taken.
  EXPECT_EQ(r.Count(win::WM_TIMER), 2);
  for (const auto& s : r.seen) {
    if (s.msg == win::WM_TIMER) {
      EXPECT_EQ(s.wp, 9);
    }
  }
}

TEST_F(TimerWhilePending, KillTimerDropsTheQueuedTimerMessage) {
  // KillTimer succeeds since the timer itself is still set, and it takes the waiting WM_TIMER out
  // of the queue too; otherwise the outer pump would deliver a message for a dead timer.
  Run([&] { EXPECT_TRUE(win::KillTimer(r.hwnd(), 9)); });
  EXPECT_EQ(r.Count(win::WM_TIMER), 0);
  EXPECT_FALSE(win::KillTimer(r.hwnd(), 9));
  EXPECT_EQ(win::MillisecondsToNextTimer(), -1);
}

TEST_F(MessageLoop, TimersRunOnTheLoopClock) {
  Recorder r;
  EXPECT_EQ(win::MillisecondsToNextTimer(), -1);
  uint64_t before = win::GetTickCount64();
  win::AdvanceTickCountForTesting(5000);
  // Not an exact comparison, so time that passes by itself between the two readings does no harm.
  EXPECT_GE(win::GetTickCount64(), before + 5000);

  win::SetTimer(r.hwnd(), 1, 60000);
  win::SetTimer(r.hwnd(), 2, 1000);
  // The nearest deadline decides, so the answer comes from the 1000 ms timer and not from the one
  // of 60000 ms, which was set first.
  int next = win::MillisecondsToNextTimer();
  EXPECT_GT(next, 0);
  EXPECT_LE(next, 1000);

  win::PumpMessages(0);
  EXPECT_EQ(r.Count(win::WM_TIMER), 0);
  win::AdvanceTickCountForTesting(1000);
  EXPECT_TRUE(LoopFdReadable(1000));  // the due timer wakes the loop descriptor
  win::PumpMessages(0);
  ASSERT_EQ(r.Count(win::WM_TIMER), 1);
  EXPECT_EQ(r.seen.back().wp, 2);

  // A long gap brings one message, not one per period missed.
  win::AdvanceTickCountForTesting(10000);
  win::PumpMessages(0);
  win::PumpMessages(0);
  EXPECT_EQ(r.Count(win::WM_TIMER), 2);

  // SetTimer on an existing id restarts it.
  win::AdvanceTickCountForTesting(900);
  // By the pump below 1800 ms have passed since the last message but just 900 since this restart,
  // so nothing is due. Had the old deadline stayed, there would be a third message.
  win::SetTimer(r.hwnd(), 2, 1000);
  win::AdvanceTickCountForTesting(900);
  win::PumpMessages(0);
  EXPECT_EQ(r.Count(win::WM_TIMER), 2);
  EXPECT_TRUE(win::KillTimer(r.hwnd(), 2));
  EXPECT_TRUE(win::KillTimer(r.hwnd(), 1));
  win::AdvanceTickCountForTesting(100000);
  win::PumpMessages(0);
  EXPECT_EQ(r.Count(win::WM_TIMER), 2);
}

TEST_F(MessageLoop, TimerFiresInRealTime) {
  Recorder r;
  win::SetTimer(r.hwnd(), 3, 20);
  EXPECT_TRUE(testsupport::PumpUntil([&] { return r.Count(win::WM_TIMER) >= 3; }));
}

TEST_F(MessageLoop, RestartingATimerOftenKeepsOneLiveDeadline) {
  Recorder r;
  // The last call sets 10999 ms. Moving 11000 ms passes that deadline and those of the 9999
  // earlier calls as well, so a replaced deadline that still counted could bring an extra message.
  for (int i = 0; i < 10000; ++i) win::SetTimer(r.hwnd(), 1, 1000 + i);
  win::AdvanceTickCountForTesting(11000);
  win::PumpMessages(0);
  EXPECT_EQ(r.Count(win::WM_TIMER), 1);
}

TEST_F(MessageLoop, LoopTimersRunTheirCallbackOnTheLoopClock) {
  int calls = 0;
  // Takes no window: the callback runs directly from the pump, and no WM_TIMER is involved.
  const win::LoopTimerId id = win::SetLoopTimer(1000, [&] { ++calls; });
  ASSERT_NE(id, 0u);
  int next = win::MillisecondsToNextTimer();
  EXPECT_GT(next, 0);
  EXPECT_LE(next, 1000);
  win::PumpMessages(0);
  EXPECT_EQ(calls, 0);
  win::AdvanceTickCountForTesting(1000);
  EXPECT_TRUE(LoopFdReadable(1000));  // the due timer wakes the loop descriptor
  win::PumpMessages(0);
  EXPECT_EQ(calls, 1);

  // Every period, and after a long gap once, not once per period missed.
  win::AdvanceTickCountForTesting(1000);
  win::PumpMessages(0);
  EXPECT_EQ(calls, 2);
  win::AdvanceTickCountForTesting(10000);
  win::PumpMessages(0);
  win::PumpMessages(0);
  EXPECT_EQ(calls, 3);

  EXPECT_TRUE(win::KillLoopTimer(id));
  // The id is spent after the first kill, so a second one reports false.
  EXPECT_FALSE(win::KillLoopTimer(id));
  EXPECT_EQ(win::MillisecondsToNextTimer(), -1);
  win::AdvanceTickCountForTesting(100000);
  win::PumpMessages(0);
  EXPECT_EQ(calls, 3);
}

TEST_F(MessageLoop, LoopTimerIdsAreNeverZeroNorHandedOutAgain) {
  std::vector<win::LoopTimerId> ids;
  for (int i = 0; i < 100; ++i) {
    const win::LoopTimerId id = win::SetLoopTimer(1000, [] {});
    ASSERT_NE(id, 0u);
    ids.push_back(id);
    // Killed before the next one is set, which gives the loop the chance to reuse the id if it
    // ever did.
    ASSERT_TRUE(win::KillLoopTimer(id));
  }
  // Sorting puts equal ids next to each other, where adjacent_find sees them.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
  EXPECT_EQ(win::SetLoopTimer(1000, nullptr), 0u) << "an empty callback sets no timer";
  EXPECT_FALSE(win::KillLoopTimer(0));
  EXPECT_EQ(win::MillisecondsToNextTimer(), -1);
}

// On the real clock, since the loop's own clock only moves as a test moves
// it: in 100 ms a timer at the minimum of 10 ms runs ten times at most, where
// a period of 1 ms would have run about a hundred times.
TEST_F(MessageLoop, LoopTimersShorterThanTheMinimumRunAtIt) {
  int calls = 0;
  const win::LoopTimerId id = win::SetLoopTimer(1, [&] { ++calls; });
  testsupport::PumpFor(100);
  EXPECT_GE(calls, 1);
  // Ten periods fit in 100 ms, and one run more is allowed for the edges, which gives 11.
  EXPECT_LE(calls, 100 / 10 + 1);
  win::KillLoopTimer(id);
}

// A loop timer runs where its window counterpart would post WM_TIMER: after
// the descriptors, before the messages of the round, the window timer's
// WM_TIMER among them.
TEST_F(MessageLoop, LoopTimersRunBeforeTheMessagesOfTheirRound) {
  Recorder r;
  std::vector<std::string> log;
  win::AddMessageHandler(r.hwnd(), [&](HWND, UINT msg, WPARAM, LPARAM) {
    log.push_back(msg == win::WM_TIMER ? "WM_TIMER" : "message");
    return false;
  });
  win::SetTimer(r.hwnd(), 1, 500);
  const win::LoopTimerId id = win::SetLoopTimer(500, [&] { log.push_back("callback"); });
  // Posted before the clock moves, so it stands in the queue ahead of the WM_TIMER that falls due
  // later; the callback skips the queue and comes before both.
  win::PostMessage(r.hwnd(), kMsg, 0, 0);
  win::AdvanceTickCountForTesting(500);
  win::PumpMessages(0);
  EXPECT_EQ(log, (std::vector<std::string>{"callback", "message", "WM_TIMER"}));
  win::KillLoopTimer(id);
  win::KillTimer(r.hwnd(), 1);
}

// What a callback may do to the timers, its own included, while the loop
// runs the round's due ones. The first timer is due before the second in
// every round (its period is shorter, each round 200 ms long).
struct TwoLoopTimers {
  win::LoopTimerId first = 0, second = 0;
  int first_runs = 0, second_runs = 0;
  // The period of 101 puts this deadline just behind that of the first timer, set at 100 in the
  // same round. The callback holds this, so the struct must stay in place until the timer is
  // killed.
  void StartSecond() {
    second = win::SetLoopTimer(101, [this] { ++second_runs; });
  }
};

TEST_F(MessageLoop, LoopTimerCallbacksMayChangeTheTimers) {
  struct Case {
    const char* name;
    bool second_from_start;  // else the first's callback starts it
    std::function<void(TwoLoopTimers&)> first_does;
    int first_runs;
    int second_runs;
  } cases[] = {
      {"kills itself: it runs once", true, [](auto& t) { win::KillLoopTimer(t.first); }, 1, 10},
      {"kills the other, due in the same round: it never runs", true,
       [](auto& t) { win::KillLoopTimer(t.second); }, 10, 0},
      {"starts the other: it runs from the next round on", false,
       [](auto& t) {
         // The first timer's callback runs in each round; the check keeps it from starting a new
         // second timer every time.
         if (t.second == 0) t.StartSecond();
       },
       10, 9},
      {"pumps from inside: no timer runs twice in a round", true,
       [](auto&) { win::PumpMessages(0); }, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TwoLoopTimers t;
    // The callback refers to t and c, which live for one pass of the loop, so both timers have to
    // be killed before the pass ends.
    t.first = win::SetLoopTimer(100, [&] {
      ++t.first_runs;
      c.first_does(t);
    });
    if (c.second_from_start) t.StartSecond();
    // Each round of 200 ms makes both timers due once, so 10 runs is the most either can have. A
    // second timer started during round 1 is first due in round 2, which gives 9.
    for (int round = 0; round < 10; ++round) {
      win::AdvanceTickCountForTesting(200);
      win::PumpMessages(0);
    }
    EXPECT_EQ(t.first_runs, c.first_runs);
    EXPECT_EQ(t.second_runs, c.second_runs);
    // Killing a timer that its case has already killed does no harm, so the clean-up is the same
    // for all cases, and the check for -1 shows that no timer reaches the next one.
    win::KillLoopTimer(t.first);
    win::KillLoopTimer(t.second);
    EXPECT_EQ(win::MillisecondsToNextTimer(), -1);
  }
}

// Setting the before-wait hook, as the socket layer's start-up does, brings
// no loop into being: in a process of its own (the test binary run again for
// this test alone), no descriptor is opened until the loop is used.
TEST(MessageLoopStart, SettingTheHookOpensNoDescriptor) {
  // In this style the child starts the binary afresh instead of going on from a fork, so a loop
  // that earlier tests brought into being is not there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The directory being listed has a descriptor of its own, which is counted too. It adds the same
  // to each count, so comparing the counts still works.
  auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator());
  };
  // The statement runs in the child, whose exit code carries the result back: 0 if the hook added
  // no descriptor and the first use of the loop did.
  EXPECT_EXIT(
      {
        const auto before = open_descriptors();
        win::SetBeforeWaitHook([] {});
        const auto after_hook = open_descriptors();
        win::LoopFd();
        const auto with_loop = open_descriptors();
        std::exit(after_hook == before && with_loop > after_hook ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MessageLoop, MessagesPostedWhileDispatchingWaitForTheNextPump) {
  HWND h = win::CreateMessageWindow();
  int calls = 0;
  win::AddMessageHandler(h, [&](HWND hwnd, UINT, WPARAM, LPARAM) {
    ++calls;
    win::PostMessage(hwnd, kMsg, 0, 0);  // a handler that never stops posting
    return true;
  });
  win::PostMessage(h, kMsg, 0, 0);
  // One message is dispatched per pump and the one it posts stays queued, which keeps the
  // descriptor readable. If a pump also took messages posted meanwhile, it would not return with
  // this handler.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_TRUE(win::PumpMessages(0));
    EXPECT_EQ(calls, i);
    EXPECT_TRUE(LoopFdReadable());
  }
  // The last post is still queued here and goes with the window, so one more pump leaves the loop
  // idle.
  win::DestroyWindow(h);
  win::PumpMessages(0);
  EXPECT_FALSE(LoopFdReadable());
}

TEST_F(MessageLoop, HandlersMayChangeTheChainAndDestroyTheWindow) {
  HWND h = win::CreateMessageWindow();
  HWND other = win::CreateMessageWindow();
  std::vector<int> order;
  win::HandlerId oldest = win::AddMessageHandler(h, [&](HWND, UINT, WPARAM, LPARAM) {
    order.push_back(1);
    return false;
  });
  // Declared before the handler is added so that the handler can capture it by reference and read
  // the id, which is known only after AddMessageHandler returns.
  win::HandlerId middle = 0;
  middle = win::AddMessageHandler(h, [&](HWND hwnd, UINT, WPARAM wp, LPARAM) {
    order.push_back(2);
    win::RemoveMessageHandler(hwnd, middle);  // removes itself while it runs
    if (wp == 1) win::DestroyWindow(hwnd);
    return false;
  });
  win::AddMessageHandler(h, [&](HWND hwnd, UINT, WPARAM, LPARAM) {
    order.push_back(3);
    win::AddMessageHandler(hwnd, [&](HWND, UINT, WPARAM, LPARAM) {
      order.push_back(4);  // added during a dispatch: sees the next message, not this one
      return false;
    });
    // The oldest handler has not had its turn in this dispatch, and once removed it must not get
    // one.
    win::RemoveMessageHandler(hwnd, oldest);
    return false;
  });
  win::PostMessage(h, kMsg, 1, 0);
  win::PostMessage(h, kMsg, 2, 0);  // dropped: its window is destroyed by then
  win::PostMessage(other, kMsg, 3, 0);
  bool other_seen = false;
  win::AddMessageHandler(other, [&](HWND, UINT, WPARAM wp, LPARAM) {
    other_seen = wp == 3;
    return true;
  });
  win::PumpMessages(0);
  // 3 runs first as the newest, then 2, which destroys the window. 1 was removed before its turn
  // and 4 was added too late, and the message with wp 2 finds no window, so nothing else is
  // logged.
  EXPECT_EQ(order, (std::vector<int>{3, 2}));
  EXPECT_FALSE(win::IsWindow(h));
  EXPECT_TRUE(other_seen);
  win::DestroyWindow(other);
}

TEST_F(MessageLoop, PumpZeroDoesNotWaitAndATimeoutDoes) {
  using Clock = std::chrono::steady_clock;
  auto t0 = Clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(win::PumpMessages(0));
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(500));
  t0 = Clock::now();
  EXPECT_TRUE(win::PumpMessages(50));
  // The limit is 45 and not 50, so a wait that ends slightly early by this clock still passes.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(45));
}

TEST_F(MessageLoop, LoopFdIsReadableExactlyWhileWorkWaits) {
  Recorder r;
  EXPECT_FALSE(LoopFdReadable());
  win::PostMessage(r.hwnd(), kMsg, 0, 0);
  EXPECT_TRUE(LoopFdReadable());
  win::PumpMessages(0);
  EXPECT_FALSE(LoopFdReadable());
  EXPECT_EQ(r.seen.size(), 1u);

  // A quit counts as waiting work too: it makes the descriptor readable until a pump has returned
  // false for it.
  win::PostQuitMessage(7);
  EXPECT_TRUE(LoopFdReadable());
  EXPECT_FALSE(win::PumpMessages(0));
  EXPECT_EQ(win::QuitCode(), 7);
  EXPECT_FALSE(LoopFdReadable());
  EXPECT_TRUE(win::PumpMessages(0));  // the quit was reported once
}

TEST_F(MessageLoop, RunMessageLoopReturnsTheQuitCode) {
  Recorder r;
  win::AddMessageHandler(r.hwnd(), [](HWND, UINT msg, WPARAM wp, LPARAM) {
    // The timer id arrives in wp, so id 2 gives the quit code 42. Returning false below lets the
    // Recorder count the same message.
    if (msg == win::WM_TIMER) win::PostQuitMessage(static_cast<int>(wp) + 40);
    return false;
  });
  win::SetTimer(r.hwnd(), 2, 10);
  win::PostMessage(r.hwnd(), kMsg, 0, 0);
  EXPECT_EQ(win::RunMessageLoop(), 42);
  EXPECT_EQ(r.Count(kMsg), 1);
  EXPECT_EQ(r.Count(win::WM_TIMER), 1);
}

class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    // The watch ends before the descriptor is closed. Otherwise it would stay registered under a
    // number that the system may give to the next file opened.
    win::UnwatchFd(fds_[0]);
    CloseWrite();
    close(fds_[0]);
  }
  int read_fd() const { return fds_[0]; }
  void Write() { EXPECT_EQ(write(fds_[1], "x", 1), 1); }
  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    // -1 marks the end as closed, so the destructor does not close it a second time after a test
    // has done so.
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

TEST_F(MessageLoop, WatchedDescriptorsRunTheirHandlersInsideThePump) {
  Pipe p;
  std::vector<uint32_t> events;
  ASSERT_TRUE(win::WatchFd(p.read_fd(), EPOLLIN, [&](uint32_t ev) { events.push_back(ev); }));
  // A descriptor has one watch: a second is refused and the first handler stays.
  EXPECT_FALSE(win::WatchFd(p.read_fd(), EPOLLIN, [](uint32_t) {}));
  win::PumpMessages(0);
  EXPECT_TRUE(events.empty());

  p.Write();
  EXPECT_TRUE(LoopFdReadable());
  win::PumpMessages(0);
  win::PumpMessages(0);  // level-triggered: still readable, reported again
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], uint32_t{EPOLLIN});

  // Interest 0: nothing reported, not even the hang-up of the closed writer.
  ASSERT_TRUE(win::ChangeFdEvents(p.read_fd(), 0));
  p.CloseWrite();
  // epoll reports a hang-up even for an empty set of events, so a descriptor with interest 0 stays
  // quiet only if it is out of the set.
  EXPECT_FALSE(LoopFdReadable());
  win::PumpMessages(0);
  EXPECT_EQ(events.size(), 2u);

  ASSERT_TRUE(win::ChangeFdEvents(p.read_fd(), EPOLLIN));
  win::PumpMessages(0);
  ASSERT_EQ(events.size(), 3u);
  // Tested as a bit, since the unread byte makes EPOLLIN part of the same report.
  EXPECT_TRUE(events[2] & EPOLLHUP);
  win::UnwatchFd(p.read_fd());
  win::PumpMessages(0);
  EXPECT_EQ(events.size(), 3u);
  EXPECT_FALSE(win::ChangeFdEvents(p.read_fd(), EPOLLIN));
  EXPECT_FALSE(win::WatchFd(-1, EPOLLIN, [](uint32_t) {}));
}

TEST_F(MessageLoop, AHandlerThatUnwatchesAnotherDescriptorStopsItsPendingEvent) {
  Pipe a, b;
  int calls = 0;
  // Both pipes are readable in the same round, and either may be reported first. Whichever handler
  // runs drops both watches, its own included, so the other event must be discarded although it
  // was already fetched.
  auto unwatch_both = [&](uint32_t) {
    ++calls;
    win::UnwatchFd(a.read_fd());
    win::UnwatchFd(b.read_fd());
  };
  ASSERT_TRUE(win::WatchFd(a.read_fd(), EPOLLIN, unwatch_both));
  ASSERT_TRUE(win::WatchFd(b.read_fd(), EPOLLIN, unwatch_both));
  a.Write();
  b.Write();
  win::PumpMessages(0);
  EXPECT_EQ(calls, 1);
}

TEST_F(MessageLoop, DescriptorHandlerMessagesAreDispatchedInTheSamePump) {
  Pipe p;
  Recorder r;
  ASSERT_TRUE(win::WatchFd(p.read_fd(), EPOLLIN, [&](uint32_t) {
    // The byte is not read, so without this the descriptor would stay readable and the handler
    // would run again in later pumps.
    win::ChangeFdEvents(p.read_fd(), 0);
    win::PostMessage(r.hwnd(), kMsg, 5, 0);
  }));
  p.Write();
  EXPECT_TRUE(win::PumpMessages(1000));
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].wp, 5);
}

// Descriptors the loop's epoll set holds now, from the kernel's own account.
std::vector<int> EpollSetFds() {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(win::LoopFd()));
  std::vector<int> fds;
  for (std::string word; info >> word;) {
    // For an epoll descriptor, fdinfo has an entry for each member of the set, with its number
    // after this word. The other words are skipped.
    if (word == "tfd:") {
      int fd = -1;
      info >> fd;
      fds.push_back(fd);
    }
  }
  return fds;
}

bool InEpollSet(int fd) {
  std::vector<int> fds = EpollSetFds();
  return std::find(fds.begin(), fds.end(), fd) != fds.end();
}

TEST_F(MessageLoop, DispatchingAndTheRoundNumberFollowThePump) {
  Recorder r;
  std::vector<std::pair<bool, uint64_t>> inside;
  win::AddMessageHandler(r.hwnd(), [&](HWND, UINT, WPARAM, LPARAM) {
    inside.emplace_back(win::Dispatching(), win::DispatchRound());
    return false;
  });
  EXPECT_FALSE(win::Dispatching());
  // Both messages wait when the pump begins, so they share a round; the third is posted after that
  // pump and belongs to another.
  win::PostMessage(r.hwnd(), kMsg, 1, 0);
  win::PostMessage(r.hwnd(), kMsg, 2, 0);
  win::PumpMessages(0);
  win::PostMessage(r.hwnd(), kMsg, 3, 0);
  win::PumpMessages(0);
  EXPECT_FALSE(win::Dispatching());
  ASSERT_EQ(inside.size(), 3u);
  for (const auto& [dispatching, round] : inside) EXPECT_TRUE(dispatching);
  EXPECT_EQ(inside[0].second, inside[1].second) << "one round";
  EXPECT_NE(inside[1].second, inside[2].second) << "the loop waited in between";
}

TEST_F(MessageLoop, TheHookRunsBeforeEveryWaitAndBeforeAPumpReturns) {
  Recorder r;
  std::vector<std::string> log;
  win::SetBeforeWaitHook([&] { log.push_back("hook"); });
  win::AddMessageHandler(r.hwnd(), [&](HWND, UINT, WPARAM, LPARAM) {
    log.push_back("message");
    return false;
  });
  win::PostMessage(r.hwnd(), kMsg, 0, 0);
  win::PumpMessages(0);
  // The first entry comes before the pump waits, the last before it returns, so what the message
  // handler left pending is also covered.
  EXPECT_EQ(log, (std::vector<std::string>{"hook", "message", "hook"}));
  log.clear();
  win::BeforeWait();
  EXPECT_EQ(log, std::vector<std::string>{"hook"});
  // The hook writes to a local vector, so it has to be removed before the test ends; later pumps
  // would call it otherwise.
  win::SetBeforeWaitHook(nullptr);
}

// Posted inside a dispatch, a message wakes nothing: the loop looks at its
// queue before it waits. A toolkit that waits on LoopFd in the middle of a
// dispatch (a modal box) calls BeforeWait, which makes it readable.
TEST_F(MessageLoop, PostsInsideADispatchNeedNoWakeUpUntilSomeoneWaitsElsewhere) {
  Recorder r;
  Pipe p;
  // Both start at the opposite of what is expected, so the test fails if the handler does not run.
  bool readable_after_post = true, readable_after_before_wait = false;
  ASSERT_TRUE(win::WatchFd(p.read_fd(), EPOLLIN, [&](uint32_t) {
    char c;
    // Takes the byte out first. Left in the pipe, it would keep the loop descriptor readable by
    // itself and hide whether the post did so.
    ASSERT_EQ(read(p.read_fd(), &c, 1), 1);
    win::PostMessage(r.hwnd(), kMsg, 0, 0);
    readable_after_post = LoopFdReadable();
    win::BeforeWait();
    readable_after_before_wait = LoopFdReadable();
  }));
  p.Write();
  win::PumpMessages(0);
  EXPECT_FALSE(readable_after_post);
  EXPECT_TRUE(readable_after_before_wait);
  EXPECT_EQ(r.Count(kMsg), 1) << "dispatched in the same pump";
  EXPECT_FALSE(LoopFdReadable());
}

TEST_F(MessageLoop, InterestChangedInsideADispatchReachesTheEpollSetWhenTheLoopWaits) {
  Pipe p, trigger;
  int reads = 0;
  ASSERT_TRUE(win::WatchFd(p.read_fd(), EPOLLIN, [&](uint32_t) { ++reads; }));
  bool in_set_after_drop = false, in_set_after_retake = false;
  ASSERT_TRUE(win::WatchFd(trigger.read_fd(), EPOLLIN, [&](uint32_t) {
    win::ChangeFdEvents(trigger.read_fd(), 0);
    // The new interest is noted at once but the epoll set is left alone until the loop is about to
    // wait, so dropping and retaking within a round needs no system calls in between.
    win::ChangeFdEvents(p.read_fd(), 0);
    in_set_after_drop = InEpollSet(p.read_fd());
    win::ChangeFdEvents(p.read_fd(), EPOLLIN);
    win::ChangeFdEvents(p.read_fd(), 0);
    in_set_after_retake = InEpollSet(p.read_fd());
  }));
  ASSERT_TRUE(InEpollSet(p.read_fd()));
  p.Write();
  trigger.Write();
  win::PumpMessages(0);
  EXPECT_TRUE(in_set_after_drop) << "not yet: the round may take it up again";
  EXPECT_TRUE(in_set_after_retake);
  EXPECT_FALSE(InEpollSet(p.read_fd())) << "dropped once the loop was about to wait";
  EXPECT_FALSE(InEpollSet(trigger.read_fd()));
  // The two pipes may be reported in either order: p's handler runs once if it comes before the
  // trigger, and not at all if it comes after.
  EXPECT_LE(reads, 1) << "an event of the round may still have been given before the drop";
  reads = 0;
  win::PumpMessages(0);
  EXPECT_EQ(reads, 0) << "interest 0: nothing reported, though data waits";
  // The byte written earlier is still unread, so renewed interest reports it in the very next
  // pump.
  ASSERT_TRUE(win::ChangeFdEvents(p.read_fd(), EPOLLIN));  // outside a dispatch: at once
  EXPECT_TRUE(InEpollSet(p.read_fd()));
  win::PumpMessages(0);
  EXPECT_EQ(reads, 1);
}

}  // namespace
