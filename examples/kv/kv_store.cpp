// The key/value commands; see kv_store.h.
#include "kv_store.h"

#include <cctype>
#include <charconv>

namespace kv {
namespace {

// Runs one command line against an in-memory store and says whom the reply is for. Execute drops
// the keys that are due, splits words off the line and chooses by the first of them. Values live
// in entries_, while expiries_ orders the deadlines by time; Erase takes a key out of both, which
// is why SET and EXPIRE erase an entry and insert it again instead of editing it in place.
constexpr const char* kUsage =
    "ERROR usage: SET key value | GET key | DEL key | EXPIRE key seconds | COUNT | QUIT";

// The next blank-separated word of `rest`, which loses it and one blank after.
std::string_view Word(std::string_view& rest) {
  const size_t end = rest.find(' ');
  const std::string_view word = rest.substr(0, end);
  // Only one blank goes, so further ones belong to the value: "SET a  x" yields "SET", then "a",
  // and leaves " x".
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return word;
}

// `command` must be given in upper case, since only `word` is folded. The cast matters for bytes
// above 127, which toupper may not take as negative chars.
bool Is(std::string_view word, std::string_view command) {
  if (word.size() != command.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != command[i]) return false;
  return true;
}

bool ValidKey(std::string_view key) {
  return !key.empty() && key.size() <= Store::kMaxKeyLength &&
         key.find_first_of(" \t") == std::string_view::npos;
}

}  // namespace

Reply Store::Execute(std::string_view line, Clock::time_point now) {
  Purge(now);
  std::string_view rest = line;
  const std::string_view command = Word(rest);
  // COUNT and QUIT take no key, so they come before the key check. "COUNT x" falls through with x
  // as its key and ends at the last usage reply.
  if (Is(command, "COUNT") && rest.empty()) {
    return {"COUNT " + std::to_string(entries_.size()), Reply::To::kEveryone};
  }
  if (Is(command, "QUIT") && rest.empty()) return {"BYE", Reply::To::kSender, true};
  const std::string_view key = Word(rest);
  if (!ValidKey(key)) return {kUsage};
  if (Is(command, "SET")) {
    auto it = entries_.find(key);
    const size_t old = it == entries_.end() ? 0 : key.size() + it->second.value.size();
    if (it == entries_.end() && entries_.size() >= kMaxKeys) return {"ERROR full"};
    // Both limits are checked before the old entry is erased, so a refused SET leaves the earlier
    // value and its expiry alone.
    if (bytes_ - old + key.size() + rest.size() > kMaxBytes) return {"ERROR full"};
    if (it != entries_.end()) Erase(it);
    entries_.emplace(std::string(key), Entry{std::string(rest), std::nullopt});
    bytes_ += key.size() + rest.size();
    return {"OK"};
  }
  if (!rest.empty() && !Is(command, "EXPIRE")) return {kUsage};
  auto it = entries_.find(key);
  if (Is(command, "GET")) return {it == entries_.end() ? "NONE" : "VALUE " + it->second.value};
  if (Is(command, "DEL")) {
    if (it == entries_.end()) return {"NONE"};
    Erase(it);
    return {"DELETED"};
  }
  if (Is(command, "EXPIRE")) {
    long seconds = -1;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), seconds);
    // from_chars stops at the first character that is no digit, so "5x" is caught by the `end`
    // test and an empty text by `error`.
    if (error != std::errc() || end != rest.data() + rest.size() || seconds < 0 ||
        seconds > kMaxExpireSeconds)
      return {"ERROR seconds: a whole number from 0 to " + std::to_string(kMaxExpireSeconds)};
    if (it == entries_.end()) return {"NONE"};
    const Clock::time_point when = now + std::chrono::seconds(seconds);
    const std::string name = it->first;
    const std::string value = std::move(it->second.value);
    Erase(it);
    entries_.emplace(name, Entry{value, when});
    bytes_ += name.size() + value.size();
    expiries_.emplace(when, name);
    return {"OK"};
  }
  return {kUsage};
}

size_t Store::Count(Clock::time_point now) {
  Purge(now);
  return entries_.size();
}

// A key whose time has come is gone before any command looks.
void Store::Purge(Clock::time_point now) {
  // Each pass removes one deadline, either through Erase or directly when the entry no longer
  // carries it, so the loop ends. A deadline equal to `now` counts as due.
  while (!expiries_.empty() && expiries_.begin()->first <= now) {
    auto it = entries_.find(expiries_.begin()->second);
    if (it != entries_.end() && it->second.expires == expiries_.begin()->first)
      Erase(it);
    else
      expiries_.erase(expiries_.begin());
  }
}

void Store::Erase(std::map<std::string, Entry, std::less<>>::iterator it) {
  if (it->second.expires) {
    // Several keys may share one deadline, so the name picks the record. The loop must stop there,
    // because erasing `e` invalidates it.
    auto [first, last] = expiries_.equal_range(*it->second.expires);
    for (auto e = first; e != last; ++e) {
      if (e->second == it->first) {
        expiries_.erase(e);
        break;
      }
    }
  }
  bytes_ -= it->first.size() + it->second.value.size();
  entries_.erase(it);
}

}  // namespace kv
