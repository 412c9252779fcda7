// kv_libevent end to end: the same conversation as kv's own test, over
// loopback, so that the two services compared are the same service.
#include <gtest/gtest.h>

#include "../support/e2e_support.h"

namespace {

using examples::Converse;
using examples::ServiceProgram;
using examples::User;

class KvLibevent : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = kv_.Port();
    ASSERT_GT(port_, 0) << testing::PrintToString(kv_.Lines());
  }
  std::unique_ptr<User> Connect() { return examples::Greeted(port_, "READY"); }

  ServiceProgram kv_{KV_PATH, {}, {}, "kv"};
  int port_ = -1;
};

TEST_F(KvLibevent, TheSameConversationAsKv) {
  auto a = Connect();
  auto b = Connect();
  Converse({
      {a.get(), "SET greeting hello there", "OK"},
      {b.get(), "GET greeting", "VALUE hello there"},
      {a.get(), "SET caf\xE9 \x80 \xFF", "OK"},
      {b.get(), "GET caf\xE9", "VALUE \x80 \xFF"},
      {a.get(), "DEL greeting", "DELETED"},
      {b.get(), "GET greeting", "NONE"},
      {b.get(), "FETCH x",
       "ERROR usage: SET key value | GET key | DEL key | EXPIRE key seconds | COUNT | QUIT"},
  });
  b->Say("COUNT");
  EXPECT_EQ(b->Hear(), "COUNT 1");
  EXPECT_EQ(a->Hear(), "COUNT 1");
  a->Say("QUIT");
  EXPECT_EQ(a->Hear(), "BYE");
  EXPECT_TRUE(a->HearsTheEnd());
  b->Say(std::string(64 * 1024 + 1, 'x'));  // over the line limit: dropped
  EXPECT_TRUE(b->HearsTheEnd());
  auto c = Connect();
  c->Say("COUNT");
  EXPECT_EQ(c->Hear(), "COUNT 1");
  EXPECT_EQ(kv_.Stop(SIGTERM), 0);
}

}  // namespace
