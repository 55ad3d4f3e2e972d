/*
 * Checks how a conversation is trimmed to a token budget, with one token per byte so the sums can
 * be done by eye. message_token_count adds a message's content to the compact text of its tool
 * calls. prune_to_budget drops messages from the front one at a time until the total fits, keeping
 * a system message that stands first and dropping tool answers left first without their call. The
 * AgentMemory passes read a session, prune it with a counter from a factory and write it back.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/in_memory_history.hpp"
#include "memory/pruning.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "support/pausing_counter.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::run;
using testing::test_runtime;

// One token per byte: easy to add up by eye, and sensitive to any whitespace in JSON texts.
size_t byte_count(std::string_view text) { return text.size(); }
const TokenCounter kBytes = byte_count;

// Small builders so the cases below read as lists. tool answers always carry the id c1, the same
// as calls_tools's call.
Message system(std::string text) { return Message::system(std::move(text)); }
Message user(std::string text) { return Message::user(std::move(text)); }
Message assistant(std::string text) { return Message{Role::Assistant, std::move(text), std::nullopt, std::nullopt}; }
Message tool(std::string text) { return Message::tool(std::move(text), "c1"); }
Message no_content(Role role) { return Message{role, std::nullopt, std::nullopt, std::nullopt}; }
// The call is parsed from text with spaces, so counts equal to kCallsText.size() prove it is
// re-serialized compactly before counting.
Message calls_tools(std::optional<std::string> text) {
  return Message{Role::Assistant, std::move(text),
                 Json::parse(R"([ {"type": "function", "id": "c1", "function": {"name": "f", "arguments": "{}"}} ])"),
                 std::nullopt};
}
// The compact, key-sorted text of calls_tools's tool calls.
constexpr std::string_view kCallsText = R"([{"function":{"arguments":"{}","name":"f"},"id":"c1","type":"function"}])";

// Role and tool_call_id add nothing to the count, and absent content counts as 0, just like empty
// content.
TEST(Pruning, MessageCountAddsContentAndCompactToolCallText) {
  EXPECT_EQ(message_token_count(user("hello"), kBytes), 5u);
  EXPECT_EQ(message_token_count(user(""), kBytes), 0u);
  EXPECT_EQ(message_token_count(no_content(Role::Assistant), kBytes), 0u);
  EXPECT_EQ(message_token_count(calls_tools(std::nullopt), kBytes), kCallsText.size());
  EXPECT_EQ(message_token_count(calls_tools("ab"), kBytes), 2 + kCallsText.size());
  // Role and tool_call_id are not counted.
  EXPECT_EQ(message_token_count(Message::tool("abc", "a-long-call-id"), kBytes), 3u);
}

struct PruneCase {
  const char* name;
  std::vector<Message> history;
  uint64_t budget;
  std::vector<Message> expected;
};

// A trace: {s, uuuu, a, b} costs 1+4+1+1 = 7 > 3, and dropping uuuu gives 3, which fits. With {S,
// calls, r1, r2, q} at budget 6, dropping the call leaves 1+2+2+1 = 6, but r1 and r2 now follow S
// with no call, so they go too. With {uuuuuuu, t, S, t2, q} at budget 5, dropping uuuuuuu fits,
// then the orphan t goes, S stands first and is kept, and t2 after it goes.
TEST(Pruning, PrunesToTheBudget) {
  const uint64_t calls = kCallsText.size();
  const std::vector<PruneCase> cases = {
      {"empty history", {}, 0, {}},
      {"budget 0 keeps only a leading system message",
       {system("S"), user("u"), assistant("a")}, 0, {system("S")}},
      {"budget 0 without a system message empties the list", {user("u"), assistant("a")}, 0, {}},
      {"a count equal to the budget is kept whole", {system("sys"), user("hello")}, 8, {system("sys"), user("hello")}},
      {"within budget nothing changes", {system("sys"), user("hello")}, 100, {system("sys"), user("hello")}},
      {"the message after a leading system message goes first",
       {system("s"), user("uuuu"), assistant("a"), user("b")}, 3, {system("s"), assistant("a"), user("b")}},
      {"a leading system message over budget on its own stays", {system("long"), user("u")}, 1, {system("long")}},
      {"a system message further back is protected once it stands first",
       {user("u1"), assistant("a1"), system("S"), user("u2")}, 1, {system("S")}},
      {"removal stops as soon as the count fits",
       {user("u1"), assistant("a1"), system("S"), user("u2")}, 3, {system("S"), user("u2")}},
      {"empty and absent contents count nothing",
       {user(""), no_content(Role::Assistant), user("abc")}, 3, {user(""), no_content(Role::Assistant), user("abc")}},
      {"zero-count messages still go one by one",
       {user(""), no_content(Role::Assistant), user("abc"), user("de")}, 2, {user("de")}},
      {"tool calls count by their compact text",
       {calls_tools("ab"), user("q")}, 2 + calls + 1, {calls_tools("ab"), user("q")}},
      {"tool calls over budget by one byte go",
       {calls_tools("ab"), user("q")}, 2 + calls, {user("q")}},
      {"tool answers left without their call go too",
       {system("S"), calls_tools(std::nullopt), tool("r1"), tool("r2"), user("q")}, 6, {system("S"), user("q")}},
      {"orphaned tool answers go without a system message as well",
       {calls_tools(std::nullopt), tool("r1"), user("q")}, 3, {user("q")}},
      {"a system message uncovered by dropping tool answers protects itself",
       {user("uuuuuuu"), tool("t"), system("S"), tool("t2"), user("q")}, 5, {system("S"), user("q")}},
      {"tool answers standing first stay when nothing is removed",
       {system("S"), tool("r1"), user("q")}, 100, {system("S"), tool("r1"), user("q")}},
      {"tool answers standing first without a system message stay within budget",
       {tool("r1"), user("q")}, 3, {tool("r1"), user("q")}},
      {"tool answers after their kept call stay",
       {system("S"), user("old"), calls_tools(std::nullopt), tool("r1")}, 1 + calls + 2,
       {system("S"), calls_tools(std::nullopt), tool("r1")}},
  };
  for (const PruneCase& c : cases) {
    EXPECT_EQ(prune_to_budget(c.history, c.budget, kBytes), c.expected) << c.name;
  }
}

// Each message is counted once up front: 100 contents, plus the content and the tool calls of the
// last, make 102 calls. Removal then subtracts stored counts instead of recounting. Each "message"
// is 7 bytes, but the last alone exceeds 7, so all go.
TEST(Pruning, CountsEachMessageOnce) {
  int calls = 0;
  TokenCounter counting = [&calls](std::string_view text) {
    ++calls;
    return text.size();
  };
  std::vector<Message> history;
  for (int i = 0; i < 100; ++i) history.push_back(user("message"));
  history.push_back(calls_tools("text"));
  auto pruned = prune_to_budget(history, 7, counting);
  EXPECT_EQ(pruned, std::vector<Message>{});  // the last message alone is over budget
  EXPECT_EQ(calls, 102);                     // 100 contents, plus content and calls of the last
}

// A store that keeps the interface's own read-then-write pruning, backed by a real in-process
// store; it counts writes and can be told to fail.
class PlainStore : public AgentMemory {
 public:
  // Every call is passed to an InMemoryHistory, except where a failure text is set. Since nothing
  // overrides the prune passes, the tests below exercise AgentMemory's own read, prune, write
  // sequence.
  Task<Status> add_message(std::string id, Message message) override {
    co_return co_await inner.add_message(std::move(id), std::move(message));
  }
  Task<Result<bool>> add_system_message_if_absent(std::string id, Message message) override {
    co_return co_await inner.add_system_message_if_absent(std::move(id), std::move(message));
  }
  Task<Result<std::vector<Message>>> get_history(std::string id) override {
    if (read_failure) co_return Err(*read_failure);
    co_return co_await inner.get_history(std::move(id));
  }
  Task<Status> set_history(std::string id, std::vector<Message> messages) override {
    // The write is counted before the failure check, so an attempted write that fails still shows
    // in writes.
    ++writes;
    if (write_failure) co_return Err(*write_failure);
    co_return co_await inner.set_history(std::move(id), std::move(messages));
  }
  Task<Status> clear(std::string id) override { co_return co_await inner.clear(std::move(id)); }
  Task<Result<std::vector<std::string>>> get_active_sessions() override {
    co_return co_await inner.get_active_sessions();
  }

  InMemoryHistory inner;
  int writes = 0;
  std::optional<std::string> read_failure;
  std::optional<std::string> write_failure;
};

// The counter records each time the factory is asked for a TokenCounter, to show when a pass
// builds its tokenizer.
TokenCounterFactory bytes_factory(int* built) {
  return [built]() -> Result<TokenCounter> {
    ++*built;
    return kBytes;
  };
}

// An unknown or empty session returns before the factory is called and writes nothing, so no
// tokenizer is needed. A session with history is always written back, even unchanged. At budget 3,
// S+uu+aa = 5, and dropping uu leaves 3. built ends at 2, one per pass that had history.
TEST(PruneByTokens, InterfacePassReadsPrunesAndAlwaysWritesBack) {
  PlainStore store;
  int built = 0;

  // Unknown session: success, no tokenizer, no write, no session created.
  EXPECT_TRUE(run(store.prune_with_counter("none", 0, bytes_factory(&built))).ok());
  EXPECT_TRUE(run(store.prune_by_tokens("none", 0)).ok());  // the real tokenizer is not needed either
  EXPECT_EQ(built, 0);
  EXPECT_EQ(store.writes, 0);
  EXPECT_TRUE(run(store.get_active_sessions()).value().empty());

  // Within budget: written back once, unchanged.
  ASSERT_TRUE(run(store.set_history("s", {system("S"), user("uu"), assistant("aa")})).ok());
  store.writes = 0;
  EXPECT_TRUE(run(store.prune_with_counter("s", 100, bytes_factory(&built))).ok());
  EXPECT_EQ(store.writes, 1);
  EXPECT_EQ(run(store.get_history("s")).value(), (std::vector<Message>{system("S"), user("uu"), assistant("aa")}));

  EXPECT_TRUE(run(store.prune_with_counter("s", 3, bytes_factory(&built))).ok());
  EXPECT_EQ(run(store.get_history("s")).value(), (std::vector<Message>{system("S"), assistant("aa")}));
  EXPECT_EQ(built, 2);
}

// A read failure and a write failure are returned with their own texts. A factory failure gets the
// tokenizer prefix. Neither of the first two reaches set_history, so writes stays 0.
TEST(PruneByTokens, FailuresReportTheirTextsAndWriteNothingAfterThem) {
  PlainStore store;
  ASSERT_TRUE(run(store.add_message("s", user("hello"))).ok());
  store.writes = 0;
  int built = 0;

  store.read_failure = "Failed to read from Redis: down";
  auto read = run(store.prune_with_counter("s", 0, bytes_factory(&built)));
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Failed to read from Redis: down");
  store.read_failure.reset();

  // This factory is not bytes_factory, so built stays 0 whatever happens.
  auto no_tokenizer = run(store.prune_with_counter("s", 0, []() -> Result<TokenCounter> { return Err("rank table corrupt"); }));
  ASSERT_FALSE(no_tokenizer.ok());
  EXPECT_EQ(no_tokenizer.error(), "Could not initialize the tokenizer: rank table corrupt");
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(built, 0);

  store.write_failure = "Failed to set new history in Redis via Pipeline: gone";
  auto write = run(store.prune_with_counter("s", 0, bytes_factory(&built)));
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), "Failed to set new history in Redis via Pipeline: gone");
  // Read from the inner store directly: the failed write left the stored history as it was.
  EXPECT_EQ(run(store.inner.get_history("s")).value(), std::vector<Message>{user("hello")});
}

// How each store keeps what others write while it prunes is in agent_memory_contract_test.cpp.
TEST(PruneByTokens, InterfacePassLosesAMessageAppendedMeanwhile) {
  // The read-then-write pass that stores without their own override use: a message appended
  // between its read and its write is overwritten. This is why the stores override it.
  PlainStore store;
  // S+uuuu+aaaa costs 9 against budget 5, so only uuuu goes and the pass writes {S, aaaa}.
  ASSERT_TRUE(run(store.set_history("s", {system("S"), user("uuuu"), assistant("aaaa")})).ok());
  testing::PausingCounter counter;
  auto pruning = spawn(test_runtime().executor(), store.prune_with_counter("s", 5, counter.factory()));
  // The pass has read the history and is paused inside its counter when the append runs, so the
  // append lands between its read and its write.
  ASSERT_TRUE(counter.wait_until_counting());
  ASSERT_TRUE(run(store.add_message("s", user("late"))).ok());
  counter.let_go();
  // Two levels of success: the joined task finished, and the pass it ran returned ok. The
  // following check shows the written history has no trace of "late".
  auto outcome = run(pruning.join());
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome.value().ok());
  EXPECT_EQ(run(store.get_history("s")).value(), (std::vector<Message>{system("S"), assistant("aaaa")}));
}

}  // namespace
}  // namespace orvane
