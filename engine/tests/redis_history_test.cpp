// RedisHistory against a real redis-server: the stored layout, every operation and error text,
// expiry, outages, two store objects sharing sessions, and what pruning does on the server.
#include "memory/redis_history.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/redis_connection.hpp"
#include "runtime/spawn.hpp"
#include "support/co_assert.hpp"
#include "support/history_reading.hpp"
#include "support/redis_server.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::history;
using testing::json_texts;
using testing::RedisServer;
using testing::run;
using testing::sorted_sessions;
using testing::test_runtime;
using Messages = std::vector<Message>;
using Ids = std::vector<std::string>;

// The error text of a result that should have failed ("(no error)" if it did not).
template <typename T>
std::string error_of(Result<T> result) {
  return result.ok() ? std::string("(no error)") : std::move(result).error();
}

std::shared_ptr<RedisHistory> make_store(const RedisServer& server, std::optional<uint64_t> ttl = std::nullopt) {
  auto store = RedisHistory::create(server.url(), ttl);
  if (!store.ok()) throw std::runtime_error("store refused: " + store.error());
  return store.value();
}

Task<Result<std::shared_ptr<RedisConnection>>> open_connection(std::string url) {
  auto info = parse_redis_url(url);
  if (!info.ok()) co_return Err(info.error());
  co_return co_await RedisConnection::open(std::move(info.value()));
}

// A plain connection of our own, to look at and tamper with what the store keeps.
class Observer {
 public:
  explicit Observer(const RedisServer& server) {
    auto opened = run(open_connection(server.url()));
    if (!opened.ok()) throw std::runtime_error("observer: " + opened.error());
    connection_ = opened.value();
  }
  RedisReply operator()(RedisCommand command) {
    auto reply = run(connection_->command(std::move(command)));
    if (!reply.ok()) throw std::runtime_error("observer: " + reply.error());
    return reply.value();
  }
  std::vector<std::string> elements(const std::string& key) {
    std::vector<std::string> texts;
    const RedisReply reply = (*this)({"LRANGE", key, "0", "-1"});
    for (const auto& element : reply.elements()) texts.push_back(element.text());
    return texts;
  }
  bool exists(const std::string& key) { return (*this)({"EXISTS", key}).as_integer() == 1; }
  std::shared_ptr<RedisConnection> connection() { return connection_; }

 private:
  std::shared_ptr<RedisConnection> connection_;
};

Message assistant(std::string text) { return Message{Role::Assistant, std::move(text), std::nullopt, std::nullopt}; }
Message tool_call(std::string id) {
  return Message{Role::Assistant, std::nullopt, Json::parse(R"([{"id":")" + id + R"(","type":"function"}])"),
                 std::nullopt};
}

constexpr std::string_view kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";

TEST(RedisHistory, CreateRefusesWhatTheUrlParserRefusesWithoutTouchingTheNetwork) {
  for (const std::string url : {"rediss://127.0.0.1:6379", "not a url", "http://127.0.0.1:6379"}) {
    auto store = RedisHistory::create(url, std::nullopt);
    ASSERT_FALSE(store.ok()) << url;
    EXPECT_EQ(store.error(), "Redis connection failed: " + parse_redis_url(url).error()) << url;
  }
  auto tls = RedisHistory::create("rediss://127.0.0.1:6379", 60);
  ASSERT_FALSE(tls.ok());
  EXPECT_NE(tls.error().find("TLS"), std::string::npos) << tls.error();
}

TEST(RedisHistory, NoServerFailsEveryOperationUntilOneAnswers) {
  RedisServer server;
  server.stop();
  auto store = make_store(server);  // nothing listens: creating still succeeds
  const std::string refused = "Failed to establish multiplexed connection: failed to connect to Redis at 127.0.0.1:" +
                              std::to_string(server.port()) + ": ";
  std::vector<std::string> errors = {
      error_of(run(store->add_message("s", Message::user("hi")))),
      error_of(run(store->get_history("s"))),
      error_of(run(store->set_history("s", {Message::user("hi")}))),
      error_of(run(store->clear("s"))),
      error_of(run(store->get_active_sessions())),
      error_of(run(store->prune_with_counter("s", 10, pruning_token_counter))),
  };
  for (const auto& error : errors) {
    EXPECT_TRUE(error.starts_with(refused)) << error;
    EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  }
  server.start();
  ASSERT_TRUE(run(store->add_message("s", Message::user("hi"))).ok());
  EXPECT_EQ(history(*store, "s"), Messages{Message::user("hi")});
}

TEST(RedisHistory, OperationsKeepOneListOfMessageJsonPerSession) {
  RedisServer server;
  Observer redis(server);
  auto store = make_store(server);
  EXPECT_EQ(sorted_sessions(*store), Ids{});
  EXPECT_TRUE(history(*store, "never").empty());
  EXPECT_FALSE(redis.exists("agent_session:never"));  // a read creates nothing

  const Messages two = {Message::user("hello"), tool_call("c1")};
  ASSERT_TRUE(run(store->add_message("s", two[0])).ok());
  ASSERT_TRUE(run(store->add_message("s", two[1])).ok());
  EXPECT_EQ(history(*store, "s"), two);
  EXPECT_EQ(redis.elements("agent_session:s"), json_texts(two));
  EXPECT_EQ(redis({"TTL", "agent_session:s"}).as_integer(), -1);  // no TTL configured: no expiry

  // Identifiers go into the key byte for byte: the empty one, one with the prefix in it.
  ASSERT_TRUE(run(store->add_message("", Message::user("blank"))).ok());
  ASSERT_TRUE(run(store->add_message("agent_session:x", Message::user("doubled"))).ok());
  EXPECT_EQ(redis.elements("agent_session:"), json_texts({Message::user("blank")}));
  EXPECT_EQ(redis.elements("agent_session:agent_session:x"), json_texts({Message::user("doubled")}));
  EXPECT_TRUE(history(*store, " s").empty());
  // Keys written by others under the prefix are sessions too; other keys are not.
  redis({"RPUSH", "agent_session:foreign", message_to_json(Message::user("from elsewhere"))});
  redis({"SET", "unrelated", "x"});
  EXPECT_EQ(sorted_sessions(*store), (Ids{"", "agent_session:x", "foreign", "s"}));

  // set_history replaces the whole list.
  const Messages replaced = {Message::system("rules"), assistant("ok")};
  ASSERT_TRUE(run(store->set_history("s", replaced)).ok());
  EXPECT_EQ(redis.elements("agent_session:s"), json_texts(replaced));
  ASSERT_TRUE(run(store->set_history("new", {Message::user("fresh")})).ok());
  EXPECT_EQ(history(*store, "new"), Messages{Message::user("fresh")});

  // An empty history deletes the key, so the session is no longer listed.
  ASSERT_TRUE(run(store->set_history("s", {})).ok());
  EXPECT_FALSE(redis.exists("agent_session:s"));
  EXPECT_TRUE(history(*store, "s").empty());

  ASSERT_TRUE(run(store->clear("new")).ok());
  ASSERT_TRUE(run(store->clear("never")).ok());
  EXPECT_FALSE(redis.exists("agent_session:new"));
  EXPECT_EQ(sorted_sessions(*store), (Ids{"", "agent_session:x", "foreign"}));
}

TEST(RedisHistory, ListingFollowsScanAcrossPagesInItsOrder) {
  RedisServer server;
  Observer redis(server);
  auto store = make_store(server);
  // The keyspace is not rehashed in the background between the two listings, which would change
  // SCAN's order (on a slow machine the server's timer gets to it).
  redis({"CONFIG", "SET", "activerehashing", "no"});
  // More keys than one SCAN page of 1000, some with the prefix repeated.
  RedisCommand script{"EVAL",
                      "for i = 1, 2500 do redis.call('RPUSH', 'agent_session:' .. (i % 7 == 0 and "
                      "'agent_session:agent_session:' or '') .. i, 'x') end redis.call('SET', 'other:1', 'x')",
                      "0"};
  redis(std::move(script));

  Ids expected;
  std::string cursor = "0";
  do {
    auto page = redis({"SCAN", cursor, "MATCH", "agent_session:*", "COUNT", "1000"});
    cursor = page.elements()[0].text();
    for (const auto& key : page.elements()[1].elements()) {
      constexpr std::string_view kPrefix = "agent_session:";
      std::string_view id = key.text();
      id.remove_prefix(kPrefix.size());  // once: the rest is the session's own name
      expected.emplace_back(id);
    }
  } while (cursor != "0");

  auto listed = run(store->get_active_sessions());
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed.value(), expected);
  Ids sorted = listed.value();
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  ASSERT_EQ(sorted.size(), 2500u);
  EXPECT_TRUE(std::binary_search(sorted.begin(), sorted.end(), "agent_session:agent_session:7"));
  EXPECT_FALSE(std::binary_search(sorted.begin(), sorted.end(), "7"));
}

// Remaining time of a key in milliseconds (-2: no key, -1: no expiry).
int64_t pttl(Observer& redis, const std::string& key) { return redis({"PTTL", key}).as_integer(); }

TEST(RedisHistory, ExpiryIsRenewedByEveryWrite) {
  RedisServer server;
  Observer redis(server);
  auto store = make_store(server, 60);
  const std::string key = "agent_session:t";
  auto near_a_minute = [&]() {
    const int64_t left = pttl(redis, key);
    return left > 55'000 && left <= 60'000;
  };

  ASSERT_TRUE(run(store->add_message("t", Message::user("one"))).ok());
  EXPECT_TRUE(near_a_minute()) << pttl(redis, key);
  redis({"EXPIRE", key, "5"});
  ASSERT_TRUE(run(store->add_message("t", Message::user("two"))).ok());
  EXPECT_TRUE(near_a_minute()) << pttl(redis, key);
  redis({"EXPIRE", key, "5"});
  ASSERT_TRUE(run(store->set_history("t", {Message::user("three")})).ok());
  EXPECT_TRUE(near_a_minute()) << pttl(redis, key);
  redis({"EXPIRE", key, "5"});
  auto bytes = []() -> Result<TokenCounter> { return TokenCounter([](std::string_view text) { return text.size(); }); };
  ASSERT_TRUE(run(store->prune_with_counter("t", 100, bytes)).ok());
  EXPECT_TRUE(near_a_minute()) << pttl(redis, key);
  EXPECT_EQ(history(*store, "t"), Messages{Message::user("three")});

  // TTL 0: EXPIRE 0 deletes at once, so no write leaves anything behind.
  auto vanishing = make_store(server, 0);
  ASSERT_TRUE(run(vanishing->add_message("z", Message::user("gone"))).ok());
  EXPECT_FALSE(redis.exists("agent_session:z"));
  ASSERT_TRUE(run(vanishing->set_history("z", {Message::user("a"), Message::user("b")})).ok());
  EXPECT_FALSE(redis.exists("agent_session:z"));
  EXPECT_TRUE(history(*vanishing, "z").empty());
  EXPECT_EQ(sorted_sessions(*vanishing), Ids{"t"});
}

TEST(RedisHistory, ServerErrorRepliesFailTheOperationWithTheirText) {
  RedisServer server;
  Observer redis(server);
  auto store = make_store(server);
  const std::string wrong_type(kWrongType);

  // A key of another type.
  redis({"SET", "agent_session:str", "plain string"});
  EXPECT_EQ(error_of(run(store->add_message("str", Message::user("x")))), "Failed to write to Redis: " + wrong_type);
  EXPECT_EQ(error_of(run(store->get_history("str"))), "Failed to read from Redis: " + wrong_type);
  EXPECT_EQ(error_of(run(store->prune_with_counter("str", 0, pruning_token_counter))),
            "Failed to read from Redis: " + wrong_type);
  EXPECT_EQ(redis({"GET", "agent_session:str"}).text(), "plain string");  // left alone
  // set_history deletes first, so it replaces the foreign key.
  ASSERT_TRUE(run(store->set_history("str", {Message::user("now a list")})).ok());
  EXPECT_EQ(history(*store, "str"), Messages{Message::user("now a list")});

  // An expiry the server refuses: add_message keeps the pushed message; set_history fails on the
  // error inside EXEC's array.
  auto out_of_range = make_store(server, std::numeric_limits<uint64_t>::max());
  const std::string not_integer = "ERR value is not an integer or out of range";
  EXPECT_EQ(error_of(run(out_of_range->add_message("e", Message::user("kept")))),
            "Failed to set TTL on Redis key: " + not_integer);
  EXPECT_EQ(redis.elements("agent_session:e"), json_texts({Message::user("kept")}));
  EXPECT_EQ(error_of(run(out_of_range->set_history("e", {Message::user("x")}))),
            "Failed to set new history in Redis via Pipeline: " + not_integer);

  // A command the server refuses to queue in the transaction (out of memory): its reason is
  // reported, not EXEC's EXECABORT; and nothing of the transaction ran.
  redis({"CONFIG", "SET", "maxmemory", "1"});
  const std::string oom = "OOM command not allowed when used memory > 'maxmemory'.";
  EXPECT_EQ(error_of(run(store->add_message("str", Message::user("x")))), "Failed to write to Redis: " + oom);
  EXPECT_EQ(error_of(run(store->set_history("str", {Message::user("y")}))),
            "Failed to set new history in Redis via Pipeline: " + oom);
  redis({"CONFIG", "SET", "maxmemory", "0"});
  EXPECT_EQ(history(*store, "str"), Messages{Message::user("now a list")});
}

TEST(RedisHistory, AnElementThatIsNoMessageFailsTheWholeRead) {
  RedisServer server;
  Observer redis(server);
  auto store = make_store(server);
  const std::string good = message_to_json(Message::user("fine"));
  for (const std::string bad : {"not json", R"({"content":"no role"})", R"({"role":"robot"})", R"([1,2])",
                                R"({"role":"user","role":"user"})"}) {
    redis({"DEL", "agent_session:bad"});
    redis({"RPUSH", "agent_session:bad", good, bad, good});
    const std::string reader_text = message_from_json(bad).error();
    EXPECT_EQ(error_of(run(store->get_history("bad"))), reader_text) << bad;
    // Pruning reads the same way and writes nothing.
    EXPECT_EQ(error_of(run(store->prune_with_counter("bad", 0, pruning_token_counter))), reader_text) << bad;
    EXPECT_EQ(redis.elements("agent_session:bad"), (std::vector<std::string>{good, bad, good}));
  }
}

TEST(RedisHistory, TwoStoreObjectsContinueOneSession) {
  RedisServer server;
  auto first = make_store(server);
  auto second = make_store(server);  // as another process would: its own client and connection
  ASSERT_TRUE(run(first->add_message("shared", Message::user("question"))).ok());
  ASSERT_TRUE(run(second->add_message("shared", assistant("answer"))).ok());
  ASSERT_TRUE(run(first->add_message("shared", Message::user("follow-up"))).ok());
  const Messages expected = {Message::user("question"), assistant("answer"), Message::user("follow-up")};
  EXPECT_EQ(history(*first, "shared"), expected);
  EXPECT_EQ(history(*second, "shared"), expected);
  ASSERT_TRUE(run(second->set_history("shared", {Message::user("reset")})).ok());
  EXPECT_EQ(history(*first, "shared"), Messages{Message::user("reset")});
  ASSERT_TRUE(run(first->clear("shared")).ok());
  EXPECT_EQ(sorted_sessions(*second), Ids{});
  Observer redis(server);
  const std::string clients = redis({"CLIENT", "LIST"}).text();
  EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 3) << clients;  // two stores + observer
}

Task<int> append_many(std::shared_ptr<RedisHistory> store, int writer, int count) {
  for (int i = 0; i < count; ++i) {
    auto added = co_await store->add_message("busy", Message::user(std::to_string(writer) + ":" + std::to_string(i)));
    if (!added.ok()) co_return i;
    if (i % 5 == 0 && !(co_await store->get_history("busy")).ok()) co_return i;
  }
  co_return count;
}

TEST(RedisHistory, ConcurrentOperationsShareOneConnection) {
  RedisServer server;
  auto store = make_store(server, 60);
  static constexpr int kWriters = 20;
  static constexpr int kPerWriter = 25;
  test_runtime().block_on([](std::shared_ptr<RedisHistory> store) -> Task<void> {
    std::vector<JoinHandle<int>> writers;
    for (int w = 0; w < kWriters; ++w) writers.push_back(spawn(test_runtime().executor(), append_many(store, w, kPerWriter)));
    for (auto& writer : writers) {
      auto joined = co_await writer.join();
      CO_ASSERT_TRUE(joined.ok());
      EXPECT_EQ(joined.value(), kPerWriter);
    }
  }(store));
  auto stored = history(*store, "busy");
  ASSERT_EQ(stored.size(), static_cast<size_t>(kWriters * kPerWriter));
  std::vector<int> next(kWriters, 0);
  for (const Message& message : stored) {
    const std::string& text = message.content.value();
    const int writer = std::stoi(text.substr(0, text.find(':')));
    EXPECT_EQ(text, std::to_string(writer) + ":" + std::to_string(next[static_cast<size_t>(writer)]++));
  }
  Observer redis(server);
  const std::string clients = redis({"CLIENT", "LIST"}).text();
  EXPECT_EQ(std::count(clients.begin(), clients.end(), '\n'), 2) << clients;  // the store's one + observer
}

// First runs of a new session starting together: each asks for the system message, one adds it.
Task<std::vector<bool>> add_system_together(std::shared_ptr<AgentMemory> store, std::string session, int callers) {
  std::vector<JoinHandle<Result<bool>>> adds;
  for (int i = 0; i < callers; ++i) {
    adds.push_back(spawn(test_runtime().executor(), store->add_system_message_if_absent(session, Message::system("sys"))));
  }
  std::vector<bool> added;
  for (auto& add : adds) {
    auto joined = co_await add.join();
    if (!joined.ok() || !joined.value().ok()) throw std::runtime_error("add_system_message_if_absent failed");
    added.push_back(joined.value().value());
  }
  co_return added;
}

TEST(RedisHistory, ConcurrentFirstRunsAddOneSystemMessage) {
  RedisServer server;
  auto store = make_store(server, 60);
  Observer redis(server);
  const std::string system = message_to_json(Message::system("sys"));
  for (int trial = 0; trial < 3; ++trial) {
    const std::string session = "new-" + std::to_string(trial);
    auto added = test_runtime().block_on(add_system_together(store, session, 8));
    EXPECT_EQ(std::count(added.begin(), added.end(), true), 1);
    EXPECT_EQ(redis.elements("agent_session:" + session), std::vector<std::string>{system});
    EXPECT_GT(redis({"TTL", "agent_session:" + session}).as_integer(), 0);
  }
  // Elements that are not messages do not count as one; a stored system message in any form does.
  redis({"RPUSH", "agent_session:odd", "not json", R"({"role":"user","content":"hi"})"});
  EXPECT_TRUE(run(store->add_system_message_if_absent("odd", Message::system("sys"))).value());
  EXPECT_EQ(redis.elements("agent_session:odd"),
            (std::vector<std::string>{"not json", R"({"role":"user","content":"hi"})", system}));
  redis({"RPUSH", "agent_session:spaced", R"({ "content": "s", "role" : "system" })"});
  EXPECT_FALSE(run(store->add_system_message_if_absent("spaced", Message::system("sys"))).value());
  EXPECT_EQ(redis.elements("agent_session:spaced").size(), 1u);
  redis({"SET", "agent_session:str", "x"});
  EXPECT_EQ(error_of(run(store->add_system_message_if_absent("str", Message::system("sys")))).rfind(
                "Failed to write to Redis: ", 0),
            0u);
}

// Waits (bounded) until the server reports `count` clients blocked, here by CLIENT PAUSE.
Task<bool> wait_for_blocked_clients(std::shared_ptr<RedisConnection> observer, int count) {
  const std::string wanted = "blocked_clients:" + std::to_string(count) + "\r\n";
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto info = co_await observer->command({"INFO", "clients"});
    if (info.ok() && info->text().find(wanted) != std::string::npos) co_return true;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return false;
}

TEST(RedisHistory, AStoppedServerFailsOperationsAndARestartedOneIsReachedOnAFreshConnection) {
  RedisServer server;
  Observer redis(server);
  // One store per operation, so each has its own connection and is paused on its own.
  std::vector<std::shared_ptr<RedisHistory>> stores;
  for (int i = 0; i < 4; ++i) stores.push_back(make_store(server));
  for (auto& store : stores) ASSERT_TRUE(run(store->add_message("s", Message::user("before"))).ok());

  // Writes stall on the server while they are on the wire, then the server goes away.
  redis({"CLIENT", "PAUSE", "60000", "WRITE"});
  auto bytes = []() -> Result<TokenCounter> { return TokenCounter([](std::string_view text) { return text.size(); }); };
  std::vector<JoinHandle<Status>> in_flight;
  in_flight.push_back(spawn(test_runtime().executor(), stores[0]->add_message("s", Message::user("during"))));
  in_flight.push_back(spawn(test_runtime().executor(), stores[1]->set_history("s", {Message::user("during")})));
  in_flight.push_back(spawn(test_runtime().executor(), stores[2]->clear("s")));
  in_flight.push_back(spawn(test_runtime().executor(), stores[3]->prune_with_counter("s", 0, bytes)));
  ASSERT_TRUE(run(wait_for_blocked_clients(redis.connection(), 4)));
  server.stop();

  const std::string lost = "connection to Redis at 127.0.0.1:" + std::to_string(server.port()) + " ";
  const std::vector<std::string> wrappers = {"Failed to write to Redis: ",
                                             "Failed to set new history in Redis via Pipeline: ",
                                             "Failed to delete Redis key: ",
                                             "Failed to set new history in Redis via Pipeline: "};
  for (size_t i = 0; i < in_flight.size(); ++i) {
    auto outcome = run(in_flight[i].join());
    ASSERT_TRUE(outcome.ok());
    ASSERT_FALSE(outcome.value().ok()) << i;
    EXPECT_TRUE(outcome.value().error().starts_with(wrappers[i] + lost)) << outcome.value().error();
  }

  // While it is down, every operation tries a fresh connection and says why it cannot have one.
  const std::string refused = "Failed to establish multiplexed connection: failed to connect to Redis at 127.0.0.1:" +
                              std::to_string(server.port()) + ": ";
  auto& store = *stores[0];
  for (const std::string& error : {error_of(run(store.add_message("s", Message::user("x")))),
                                   error_of(run(store.get_history("s"))), error_of(run(store.get_active_sessions()))}) {
    EXPECT_TRUE(error.starts_with(refused)) << error;
  }

  // Back again (empty: the test server keeps nothing on disk): every store works again.
  server.start();
  for (auto& each : stores) {
    ASSERT_TRUE(run(each->add_message("after", Message::user("again"))).ok());
  }
  EXPECT_EQ(history(store, "after"), Messages(4, Message::user("again")));
  EXPECT_EQ(sorted_sessions(store), Ids{"after"});
}

// Which sessions pruning keeps while others write, and its empty and failing cases, are in
// agent_memory_contract_test.cpp; here what is particular to the server.
TEST(RedisHistory, PruningSurvivesAScriptFlushAndDeletesTheKeyOfAnEmptiedSession) {
  RedisServer server;
  Observer redis(server);
  auto store = make_store(server, 60);
  ASSERT_TRUE(run(store->set_history("p", {Message::user("aaaa"), Message::user("bb"), Message::user("c")})).ok());
  auto bytes = []() -> Result<TokenCounter> {
    return TokenCounter([](std::string_view text) { return text.size(); });
  };
  ASSERT_TRUE(run(store->prune_with_counter("p", 3, bytes)).ok());
  EXPECT_EQ(history(*store, "p"), (Messages{Message::user("bb"), Message::user("c")}));
  // The server forgets its scripts (as after a restart): the store loads the script again.
  redis({"SCRIPT", "FLUSH"});
  ASSERT_TRUE(run(store->prune_with_counter("p", 1, bytes)).ok());
  EXPECT_EQ(history(*store, "p"), Messages{Message::user("c")});
  ASSERT_TRUE(run(store->prune_by_tokens("p", 0)).ok());
  EXPECT_FALSE(redis.exists("agent_session:p"));
}

}  // namespace
}  // namespace orvane
