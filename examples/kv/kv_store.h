// The key/value protocol, without any networking: a store of keys with
// optional expiry, and the command a line holds turned into its reply. The
// service on the layer (kv.cpp) and the comparison on libevent
// (examples/comparison) both run it, so they differ only in how they meet
// their clients.
//
//   SET key value        OK                 (value: the rest of the line; clears an expiry)
//   GET key              VALUE value | NONE
//   DEL key              DELETED | NONE
//   EXPIRE key seconds   OK | NONE          (the key goes after that many seconds)
//   COUNT                COUNT n, to every client
//   QUIT                 BYE, then the connection closes
//   anything else        ERROR and what is wrong
// Command words in any case; keys are 1 to 64 bytes without blanks.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct Reply {
  enum class To { kSender, kEveryone };
  std::string text;
  To to = To::kSender;
  bool close = false;  // close the connection once the reply is out
};

class Store {
 public:
  using Clock = std::chrono::steady_clock;

  // What the store may hold, keys and values together.
  static constexpr size_t kMaxKeys = 100000;
  static constexpr size_t kMaxBytes = 64 * 1024 * 1024;
  static constexpr size_t kMaxKeyLength = 64;
  static constexpr long kMaxExpireSeconds = 10L * 365 * 24 * 3600;

  Reply Execute(std::string_view line, Clock::time_point now = Clock::now());
  size_t Count(Clock::time_point now = Clock::now());

 private:
  struct Entry {
    std::string value;
    std::optional<Clock::time_point> expires;
  };
  void Purge(Clock::time_point now);
  void Erase(std::map<std::string, Entry, std::less<>>::iterator it);

  std::map<std::string, Entry, std::less<>> entries_;
  std::multimap<Clock::time_point, std::string> expiries_;
  size_t bytes_ = 0;
};

}  // namespace kv
