/*
 * Checks the in-memory history store, first one rule at a time on a single thread, then under
 * concurrency. The concurrent tests spawn coroutines on the shared test runtime's executor and
 * join them inside a block_on call. They then read the store back to check that no append was lost
 * and that each writer's own order survived. They also check that racing calls to
 * add_system_message_if_absent added the message exactly once.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/in_memory_history.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "support/co_assert.hpp"
#include "support/history_reading.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::history;
using testing::run;
using testing::sorted_sessions;
using testing::test_runtime;

using Ids = std::vector<std::string>;

TEST(InMemoryHistory, OperationsFollowTheStoreRules) {
  InMemoryHistory store;
  EXPECT_EQ(sorted_sessions(store), Ids{});

  // Reads never create a session.
  EXPECT_TRUE(history(store, "ghost").empty());
  EXPECT_EQ(sorted_sessions(store), Ids{});

  // Appends keep call order; the empty identifier is a session like any other.
  const Message first = Message::user("hello");
  // An assistant message built field by field around a parsed JSON array, so a stored copy must
  // keep more than its text to compare equal.
  const Message second = Message{Role::Assistant, std::nullopt, Json::parse(R"([{"id":"c1"}])"), std::nullopt};
  ASSERT_TRUE(run(store.add_message("s", first)).ok());
  ASSERT_TRUE(run(store.add_message("s", second)).ok());
  ASSERT_TRUE(run(store.add_message("", Message::user("blank id"))).ok());
  EXPECT_EQ(history(store, "s"), (std::vector<Message>{first, second}));
  EXPECT_EQ(history(store, ""), (std::vector<Message>{Message::user("blank id")}));

  // Identifiers are compared byte for byte.
  EXPECT_TRUE(history(store, "S").empty());
  EXPECT_TRUE(history(store, " s").empty());

  // The returned list is a copy.
  auto copy = history(store, "s");
  copy.clear();
  EXPECT_EQ(history(store, "s").size(), 2u);

  // set_history replaces; an empty list keeps the session listed.
  ASSERT_TRUE(run(store.set_history("s", {Message::system("only")})).ok());
  EXPECT_EQ(history(store, "s"), (std::vector<Message>{Message::system("only")}));
  ASSERT_TRUE(run(store.set_history("empty", {})).ok());
  // Sessions come back sorted, so the empty identifier comes first.
  EXPECT_EQ(sorted_sessions(store), (Ids{"", "empty", "s"}));
  EXPECT_TRUE(history(store, "empty").empty());

  // clear removes the session; an unknown one is fine.
  ASSERT_TRUE(run(store.clear("never-used")).ok());
  ASSERT_TRUE(run(store.clear("s")).ok());
  EXPECT_TRUE(history(store, "s").empty());
  EXPECT_EQ(sorted_sessions(store), (Ids{"", "empty"}));
}

// Returns how many appends succeeded. It stops at the first failure and returns that position, so
// a result equal to count means every append went in.
Task<int> append_many(InMemoryHistory& store, int writer, int count) {
  for (int i = 0; i < count; ++i) {
    auto added = co_await store.add_message("shared", Message::user(std::to_string(writer) + ":" + std::to_string(i)));
    if (!added) co_return i;
    // Reads interleave with the appends of the other writers.
    if (i % 10 == 0) (void)co_await store.get_history("shared");
  }
  co_return count;
}

TEST(InMemoryHistory, ConcurrentAppendsOnWorkersAreAllKeptInEachWritersOrder) {
  static constexpr int kWriters = 16;
  // 16 writers of 50 messages each give 800 in all; each text names its writer and its position,
  // such as "3:17".
  static constexpr int kPerWriter = 50;
  InMemoryHistory store;
  Runtime& runtime = test_runtime();
  runtime.block_on([](Runtime& runtime, InMemoryHistory& store) -> Task<void> {
    std::vector<JoinHandle<int>> writers;
    for (int w = 0; w < kWriters; ++w) writers.push_back(spawn(runtime.executor(), append_many(store, w, kPerWriter)));
    for (auto& writer : writers) {
      auto joined = co_await writer.join();
      CO_ASSERT_TRUE(joined.ok());
      EXPECT_EQ(joined.value(), kPerWriter);
    }
  }(runtime, store));

  auto stored = history(store, "shared");
  ASSERT_EQ(stored.size(), static_cast<size_t>(kWriters * kPerWriter));
  // next holds, for each writer, the position its next message must have. Each writer's messages
  // must therefore appear in order, while different writers may interleave; the final check shows
  // that each writer reached 50.
  std::vector<int> next(kWriters, 0);
  for (const Message& message : stored) {
    const std::string& text = message.content.value();
    const int writer = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(text, std::to_string(writer) + ":" + std::to_string(next[static_cast<size_t>(writer)]++));
  }
  EXPECT_EQ(next, std::vector<int>(kWriters, kPerWriter));
}

TEST(InMemoryHistory, ConcurrentFirstRunsAddOneSystemMessage) {
  InMemoryHistory store;
  Runtime& runtime = test_runtime();
  auto added = runtime.block_on([](Runtime& runtime, InMemoryHistory& store) -> Task<std::vector<bool>> {
    std::vector<JoinHandle<Result<bool>>> adds;
    for (int i = 0; i < 8; ++i) {
      adds.push_back(spawn(runtime.executor(), store.add_system_message_if_absent("new", Message::system("sys"))));
    }
    std::vector<bool> results;
    for (auto& add : adds) {
      auto joined = co_await add.join();
      // A failed join, a failed call or a false answer all count as not added.
      results.push_back(joined.ok() && joined.value().ok() && joined.value().value());
    }
    co_return results;
  }(runtime, store));
  // Of eight racing calls on a new session exactly one reports adding, and the session holds a
  // single system message.
  EXPECT_EQ(std::count(added.begin(), added.end(), true), 1);
  EXPECT_EQ(history(store, "new"), std::vector<Message>{Message::system("sys")});

  // A session without a system message gets one after what it holds.
  ASSERT_TRUE(run(store.add_message("old", Message::user("hi"))).ok());
  EXPECT_TRUE(run(store.add_system_message_if_absent("old", Message::system("sys"))).value());
  // The system message is appended after the user message, not put in front of it.
  EXPECT_EQ(history(store, "old"), (std::vector<Message>{Message::user("hi"), Message::system("sys")}));
}

}  // namespace
}  // namespace orvane
