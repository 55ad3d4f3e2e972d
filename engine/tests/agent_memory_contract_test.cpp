// The AgentMemory contract, run against both stores: the in-process one and RedisHistory on a
// real redis-server. Pruning while other clients append, rewrite or clear, and the pruning pass's
// own edge cases. What only one store does stays in its own test file.
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "memory/in_memory_history.hpp"
#include "memory/redis_history.hpp"
#include "net/redis_connection.hpp"
#include "runtime/spawn.hpp"
#include "support/history_reading.hpp"
#include "support/pausing_counter.hpp"
#include "support/redis_server.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::history;
using testing::json_texts;
using testing::PausingCounter;
using testing::RedisServer;
using testing::run;
using testing::sorted_sessions;
using testing::test_runtime;
using Messages = std::vector<Message>;
using Ids = std::vector<std::string>;

// The in-process store. Another client of it is the same object.
class InMemoryStores {
 public:
  // Both accessors return the same object, so whatever "another client" writes lands in the very
  // store the pruner reads and writes back.
  std::shared_ptr<AgentMemory> pruner() { return store_; }
  std::shared_ptr<AgentMemory> other() { return store_; }
  // Replaces the store rather than emptying it, so callers must fetch pruner() and other() again
  // after each reset, as the race test does at the top of every case.
  void reset() { store_ = std::make_shared<InMemoryHistory>(); }
  // The in-process store has no key or expiry to inspect, so the per-store check after pruning
  // does nothing here.
  void expect_after_pruning(const std::string&, bool) {}

 private:
  std::shared_ptr<InMemoryHistory> store_ = std::make_shared<InMemoryHistory>();
};

// RedisHistory: the pruner expires sessions after a minute; the other client is a second store
// object with its own connection, as another process would have.
class RedisStores {
 public:
  // Members initialise in declaration order, so server_ is already running when make() reads its
  // URL. The observer is a third, raw connection used only to inspect keys and expiries directly.
  RedisStores() : pruner_(make(60)), other_(make(std::nullopt)) {
    auto info = parse_redis_url(server_.url());
    if (!info.ok()) throw std::runtime_error(info.error());
    auto opened = run(RedisConnection::open(std::move(info.value())));
    if (!opened.ok()) throw std::runtime_error("observer: " + opened.error());
    observer_ = opened.value();
  }
  std::shared_ptr<AgentMemory> pruner() { return pruner_; }
  std::shared_ptr<AgentMemory> other() { return other_; }
  // FLUSHALL empties every key on the server, which removes the sessions of both store objects at
  // once.
  void reset() { command({"FLUSHALL"}); }
  // A pass that leaves nothing deletes the key; otherwise it renews the pruner's expiry.
  void expect_after_pruning(const std::string& id, bool emptied) {
    // The check relies on the store keeping a session under "agent_session:" followed by its id.
    const std::string key = "agent_session:" + id;
    if (emptied) {
      EXPECT_EQ(command({"EXISTS", key}).as_integer(), 0);
    } else {
      // PTTL answers in milliseconds, and -1 or -2 when the key has no expiry or is gone, so a
      // value above 55'000 shows the pass set a fresh expiry close to the pruner's 60.
      EXPECT_GT(command({"PTTL", key}).as_integer(), 55'000);
    }
  }

 private:
  // A missing ttl gives a store that sets no expiry. With 60, the PTTL check above implies the
  // value counts seconds.
  std::shared_ptr<RedisHistory> make(std::optional<uint64_t> ttl) {
    auto store = RedisHistory::create(server_.url(), ttl);
    if (!store.ok()) throw std::runtime_error("store refused: " + store.error());
    return store.value();
  }
  // Throws instead of asserting, so it also works inside the constructor and in helpers that must
  // return a value.
  RedisReply command(RedisCommand command) {
    auto reply = run(observer_->command(std::move(command)));
    if (!reply.ok()) throw std::runtime_error("observer: " + reply.error());
    return reply.value();
  }

  RedisServer server_;
  std::shared_ptr<RedisHistory> pruner_;
  std::shared_ptr<RedisHistory> other_;
  std::shared_ptr<RedisConnection> observer_;
};

// gtest builds a new fixture for every test, so each RedisStores test gets its own server and
// connections.
template <typename Stores>
class AgentMemoryContract : public ::testing::Test {
 protected:
  Stores stores_;
};

using StoreKinds = ::testing::Types<InMemoryStores, RedisStores>;
// Gives each typed instantiation a readable suffix in the test names instead of an index.
class StoreKindNames {
 public:
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, InMemoryStores> ? "InMemoryHistory" : "RedisHistory";
  }
};
TYPED_TEST_SUITE(AgentMemoryContract, StoreKinds, StoreKindNames);

// A text-only assistant message, with no tool calls and no tool call id.
Message assistant(std::string text) { return Message{Role::Assistant, std::move(text), std::nullopt, std::nullopt}; }
// An assistant message holding one tool call with the given id. Tool messages that answer this id
// become orphans once the pruner drops this message.
Message tool_call(std::string id) {
  return Message{Role::Assistant, std::nullopt, Json::parse(R"([{"id":")" + id + R"(","type":"function"}])"),
                 std::nullopt};
}

// Used as the token counter: one token per byte, so "rules" counts 5 and a 50-character text
// counts 50.
size_t byte_count(std::string_view text) { return text.size(); }

struct RaceCase {
  std::string name;
  // The history written before the pass starts.
  Messages stored;
  uint64_t budget;
  // What the other client does while the pruner is held between its read and its write.
  enum class Meanwhile { Nothing, Append, Rewrite, Clear } meanwhile;
  Messages other_messages;  // appended one by one, or written with set_history
  Messages expected;        // empty: the session is gone
};

// Trace of the first case with budget 7: "rules" (5) + "q" (1) + "a" (1) = 7 fits, and either
// 50-byte message would overflow it. In the third case "S" (1) + "aaaa" (4) = 5 keeps the newest
// reply and drops "uuuu". In the rewrite cases the new list is pruned: "T" (1) + "v" (1) fit, and
// "uuuuuu" (6) would make 8.
TYPED_TEST(AgentMemoryContract, PruningKeepsWhatOthersWriteBetweenItsReadAndItsWrite) {
  const std::string long_text(50, 'x');
  const Message system = Message::system("rules");  // 5 tokens
  const std::vector<RaceCase> cases = {
      {"nothing meanwhile",
       {system, Message::user(long_text), assistant(long_text), Message::user("q"), assistant("a")},
       7,
       RaceCase::Meanwhile::Nothing,
       {},
       {system, Message::user("q"), assistant("a")}},
      {"a run appends",
       {system, Message::user(long_text), assistant(long_text), Message::user("q"), assistant("a")},
       7,
       RaceCase::Meanwhile::Append,
       {Message::user("late question"), assistant("late answer")},
       {system, Message::user("q"), assistant("a"), Message::user("late question"), assistant("late answer")}},
      {"an appended message follows the pruned list",
       {Message::system("S"), Message::user("uuuu"), assistant("aaaa")},
       5,
       RaceCase::Meanwhile::Append,
       {Message::user("late")},
       {Message::system("S"), assistant("aaaa"), Message::user("late")}},
      {"appended tool answers whose call was pruned are orphans",
       {system, Message::user(long_text), tool_call("c1")},
       5,
       RaceCase::Meanwhile::Append,
       {Message::tool("result", "c1"), Message::user("next")},
       {system, Message::user("next")}},
      {"everything pruned, then orphans and a system message appended",
       {Message::user(long_text), tool_call("c1")},
       0,
       RaceCase::Meanwhile::Append,
       {Message::tool("result", "c1"), Message::system("new rules"), Message::tool("late", "c1"), Message::user("next")},
       {Message::system("new rules"), Message::user("next")}},
      {"another client rewrites: the pass starts again on the new list",
       {system, Message::user(long_text), assistant(long_text)},
       7,
       RaceCase::Meanwhile::Rewrite,
       {Message::user(long_text), Message::user("y"), assistant("z")},
       {Message::user("y"), assistant("z")}},
      {"a rewrite is pruned in turn, not overwritten",
       {Message::system("S"), Message::user("uuuu"), assistant("aaaa")},
       5,
       RaceCase::Meanwhile::Rewrite,
       {Message::system("T"), Message::user("uuuuuu"), Message::user("v")},
       {Message::system("T"), Message::user("v")}},
      {"another client clears: nothing is written",
       {system, Message::user(long_text)},
       5,
       RaceCase::Meanwhile::Clear,
       {},
       {}},
      {"a cleared session stays gone",
       {Message::system("S"), Message::user("uuuu"), assistant("aaaa")},
       5,
       RaceCase::Meanwhile::Clear,
       {},
       {}},
  };

  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    this->stores_.reset();
    auto pruner = this->stores_.pruner();
    auto other = this->stores_.other();
    // Seeds through the other client, so with Redis the pruner reads data its own object never
    // wrote.
    ASSERT_TRUE(run(other->set_history("race", test_case.stored)).ok());
    // The expectations above follow the pruning rules themselves.
    if (test_case.meanwhile == RaceCase::Meanwhile::Nothing || test_case.meanwhile == RaceCase::Meanwhile::Append) {
      // Recomputes the expectation with the library's own pruning functions. This only works when
      // nothing replaces the list, so rewrite and clear cases are exempt.
      Messages own = prune_to_budget(test_case.stored, test_case.budget, byte_count);
      for (const auto& message : test_case.other_messages) own.push_back(message);
      drop_leading_tool_messages(own);
      EXPECT_EQ(json_texts(own), json_texts(test_case.expected));
    }

    PausingCounter counter;
    // Spawned on the executor so the pass can pause while this thread performs the other client's
    // writes through run().
    auto pruning = spawn(test_runtime().executor(), pruner->prune_with_counter("race", test_case.budget, counter.factory()));
    // The pausing counter blocks the pass once it starts counting tokens, which is after the read
    // and before the write. Everything in the switch therefore happens inside that window.
    ASSERT_TRUE(counter.wait_until_counting());
    switch (test_case.meanwhile) {
      case RaceCase::Meanwhile::Nothing: break;
      case RaceCase::Meanwhile::Append:
        for (const auto& message : test_case.other_messages) ASSERT_TRUE(run(other->add_message("race", message)).ok());
        break;
      case RaceCase::Meanwhile::Rewrite:
        ASSERT_TRUE(run(other->set_history("race", test_case.other_messages)).ok());
        break;
      case RaceCase::Meanwhile::Clear: ASSERT_TRUE(run(other->clear("race")).ok()); break;
    }
    counter.let_go();
    // join yields the task's own outcome wrapping the pass's Status, so both layers must succeed.
    auto outcome = run(pruning.join());
    ASSERT_TRUE(outcome.ok());
    ASSERT_TRUE(outcome.value().ok()) << outcome.value().error();

    EXPECT_EQ(json_texts(history(*other, "race")), json_texts(test_case.expected));
    // An emptied session must also vanish from the active-session list, not merely hold no
    // messages.
    EXPECT_EQ(sorted_sessions(*other), test_case.expected.empty() ? Ids{} : Ids{"race"});
    this->stores_.expect_after_pruning("race", test_case.expected.empty());
  }
}

// The first part shows the counter factory is only invoked when a stored list exists to count.
TYPED_TEST(AgentMemoryContract, PruningAnEmptySessionBuildsNoCounterAndAFailedCounterWritesNothing) {
  auto store = this->stores_.pruner();
  bool counter_built = false;
  // Records whether the factory ran, then refuses, so the test can check both laziness and how a
  // failure is handled.
  auto refusing = [&counter_built]() -> Result<TokenCounter> {
    counter_built = true;
    return Err(std::string("no ranks"));
  };
  ASSERT_TRUE(run(store->prune_with_counter("missing", 0, refusing)).ok());
  EXPECT_FALSE(counter_built);
  EXPECT_EQ(sorted_sessions(*store), Ids{});

  const Messages stored = {Message::user("aaaa"), Message::user("bb"), Message::user("c")};
  ASSERT_TRUE(run(store->set_history("p", stored)).ok());
  // A refused counter fails the pass with a prefixed message, and the stored list stays exactly as
  // it was.
  auto refused = run(store->prune_with_counter("p", 0, refusing));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Could not initialize the tokenizer: no ranks");
  EXPECT_EQ(history(*store, "p"), stored);

  auto bytes = []() -> Result<TokenCounter> { return TokenCounter(byte_count); };
  // Budget 3 with byte counting: "c" (1) + "bb" (2) = 3 fits, while adding "aaaa" would reach 7,
  // so the oldest message goes.
  ASSERT_TRUE(run(store->prune_with_counter("p", 3, bytes)).ok());
  EXPECT_EQ(history(*store, "p"), (Messages{Message::user("bb"), Message::user("c")}));
  // The real tokenizer through the public entry point.
  ASSERT_TRUE(run(store->prune_by_tokens("p", 0)).ok());
  EXPECT_TRUE(history(*store, "p").empty());
}

}  // namespace
}  // namespace orvane
