// The socket table against a plain map under random adds and removes:
// every handle found while open and only then, entries that never move,
// handles not handed out again soon.
#include "platform/sockets/socket_table.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

using winsock::SOCKET;
using winsock::detail::SocketEntry;
using winsock::detail::SocketTable;

TEST(SocketTableModel, MatchesAMapUnderRandomAddsAndRemoves) {
  SocketTable table;
  std::map<SOCKET, SocketEntry*> model;
  std::set<SOCKET> ever;
  std::mt19937 random(7);
  for (int step = 0; step < 60000; ++step) {
    // Grows to a few thousand open, then shrinks, then grows again.
    const bool grow = (step / 15000) % 2 == 0;
    if (model.empty() || random() % 10 < (grow ? 7u : 3u)) {
      SocketEntry& e = table.Add(step);
      ASSERT_EQ(e.fd, step);
      ASSERT_TRUE(ever.insert(e.handle).second) << "handle " << e.handle << " handed out again";
      model[e.handle] = &e;
    } else {
      auto it = model.begin();
      std::advance(it, static_cast<long>(random() % model.size()));
      table.Remove(it->first);
      EXPECT_EQ(table.Find(it->first), nullptr);
      model.erase(it);
    }
    ASSERT_EQ(table.size(), model.size());
    if (step % 997 == 0) {
      for (const auto& [handle, entry] : model) {
        ASSERT_EQ(table.Find(handle), entry) << "entries stay where they are";
      }
      std::vector<SOCKET> handles = table.Handles();
      ASSERT_EQ(std::set<SOCKET>(handles.begin(), handles.end()).size(), model.size());
    }
  }
  EXPECT_EQ(table.Find(SocketTable::kFirstSocket - 1), nullptr);
  EXPECT_EQ(table.Find(-1), nullptr);
  EXPECT_EQ(table.Find(-2), nullptr);
}

}  // namespace
