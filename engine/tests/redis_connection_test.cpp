// The multiplexed Redis connection and the per-store client against a real redis-server.
#include "net/redis_connection.hpp"

#include <atomic>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "net/redis_client.hpp"
#include "runtime/run_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "support/co_assert.hpp"
#include "support/redis_server.hpp"
#include "support/test_runtime.hpp"
#include "support/unanswered_listener.hpp"

namespace orvane {
namespace {

using testing::RedisServer;
using testing::test_runtime;

// Runs `body()` (a coroutine factory) to its end on the test thread. The value travels in an
// optional because block_on needs a default-constructible value type, which Result is not.
template <typename Body>
auto run(Body body) {
  using Value = typename decltype(body())::value_type;
  // Void bodies are simply run; other bodies have their value carried out through an optional.
  if constexpr (std::is_void_v<Value>) {
    test_runtime().block_on(body());
  } else {
    // The factory is taken by reference; `body` lives in this frame until block_on returns, so it
    // outlives the coroutine that calls it.
    auto wrapped = [](Body& factory) -> Task<std::optional<Value>> { co_return co_await factory(); };
    return std::move(*test_runtime().block_on(wrapped(body)));
  }
}

// Parses before connecting, so a bad URL comes back as an Err and nothing is opened.
Task<Result<std::shared_ptr<RedisConnection>>> open_url(std::string url) {
  auto info = parse_redis_url(url);
  if (!info.ok()) co_return Err(info.error());
  co_return co_await RedisConnection::open(std::move(info.value()));
}

// Throws instead of asserting so it can be called where a gtest ASSERT cannot return; the
// exception fails the test and carries the open error.
std::shared_ptr<RedisConnection> must_open(const std::string& url) {
  auto opened = run([&]() { return open_url(url); });
  if (!opened.ok()) throw std::runtime_error("open failed: " + opened.error());
  return opened.value();
}

// Builds a string from raw byte values so embedded NUL and high bytes survive; a string literal
// would stop at the first NUL.
std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

TEST(RedisConnection, RepliesOfEveryKindAndBinarySafeArguments) {
  RedisServer server;
  auto connection = must_open(server.url());
  const std::string binary_key = bytes({'k', 0, 0xff, 'y'});
  const std::string binary_value = bytes({0, 0xc3, 0x28, 0xfe, '\r', '\n', 0});  // NUL, invalid UTF-8, CRLF
  struct Case {
    RedisCommand command;
    RedisReply expected;  // for errors only the kind and the text's first word are compared
  };
  // The cases run in order on one connection and depend on each other: the GETs read earlier SETs,
  // and INCRBY makes "counter" an integer, so the later LPUSH on it fails with WRONGTYPE. The
  // numeric arguments arrive as decimal text ("7" in the LRANGE). The final ECHO shows the error
  // replies left requests and replies in step.
  const std::vector<Case> cases = {
      {{"PING"}, RedisReply::status("PONG")},
      {{"GET", "missing"}, RedisReply::nil()},
      {RedisCommand{"SET", binary_key}.arg(binary_value), RedisReply::status("OK")},
      {{"GET", binary_key}, RedisReply::bulk(binary_value)},
      {{"SET", "empty", ""}, RedisReply::status("OK")},
      {{"GET", "empty"}, RedisReply::bulk("")},
      {RedisCommand{"INCRBY", "counter"}.arg(int64_t{-42}), RedisReply::integer(-42)},
      {RedisCommand{"RPUSH", "list", "a"}.arg(binary_value).arg(7u), RedisReply::integer(3)},
      {{"LRANGE", "list", "0", "-1"},
       RedisReply::array({RedisReply::bulk("a"), RedisReply::bulk(binary_value), RedisReply::bulk("7")})},
      {{"LRANGE", "nothing", "0", "-1"}, RedisReply::array({})},
      {{"BLPOP", "nothing", "0.01"}, RedisReply::nil()},  // a nil array
      {{"LPUSH", "counter", "x"}, RedisReply::error("WRONGTYPE")},
      {{"EVALSHA", "0123456789012345678901234567890123456789", "0"}, RedisReply::error("NOSCRIPT")},
      {{"NOSUCHCOMMAND"}, RedisReply::error("ERR")},
      {{"ECHO", "still in step after errors"}, RedisReply::bulk("still in step after errors")},
  };
  run([&]() -> Task<void> {
    for (const auto& test_case : cases) {
      auto reply = co_await connection->command(test_case.command);
      // A transport failure ends the coroutine, because every later case would be meaningless.
      CO_ASSERT_TRUE(reply.ok());
      const std::string& name = test_case.command.arguments()[0];
      if (test_case.expected.is_error()) {
        EXPECT_TRUE(reply->is_error()) << name << " gave " << reply->describe();
        // The trailing space makes "ERR" match only the exact word, not a longer code that starts
        // with it.
        EXPECT_TRUE(reply->text().starts_with(test_case.expected.text() + " ")) << name << " gave " << reply->describe();
      } else {
        EXPECT_EQ(reply.value(), test_case.expected) << name << " gave " << reply->describe();
      }
    }
  });
  // Error replies from the server do not mark the connection broken.
  EXPECT_FALSE(connection->is_broken());
}

// Each task echoes payloads of its own (some large enough to span many socket reads and writes)
// and increments a counter of its own; any mismatched reply shows up as a wrong value.
Task<int> echo_and_count(std::shared_ptr<RedisConnection> connection, int task, int rounds) {
  int mismatches = 0;
  const std::string key = "count:" + std::to_string(task);
  for (int round = 0; round < rounds; ++round) {
    std::string payload = "task " + std::to_string(task) + " round " + std::to_string(round) + " ";
    // About one round in 17 appends a 200 KiB payload; for example, task 0 round 0 and task 16
    // round 1.
    if ((task + round) % 17 == 0) payload.append(200 * 1024, static_cast<char>('a' + task % 26));
    auto echoed = co_await connection->command({"ECHO", payload});
    if (!echoed.ok() || echoed->text() != payload) ++mismatches;
    auto counted = co_await connection->command({"INCR", key});
    // The counter key belongs to this task alone, so the n-th INCR must return n; a reply
    // delivered to the wrong caller shows up as another count or as an echo string.
    if (!counted.ok() || !counted->is_integer() || counted->as_integer() != round + 1) ++mismatches;
  }
  co_return mismatches;
}

TEST(RedisConnection, ManyConcurrentCallersOnOneConnectionGetTheirOwnReplies) {
  RedisServer server;
  auto connection = must_open(server.url());
  constexpr int kTasks = 150;
  constexpr int kRounds = 20;
  // 150 spawned tasks plus the driver make 151 callers, each issuing 40 commands, all on one
  // shared connection.
  int mismatches = run([&]() -> Task<int> {
    std::vector<JoinHandle<int>> handles;
    for (int task = 0; task < kTasks; ++task) {
      handles.push_back(spawn(test_runtime().executor(), echo_and_count(connection, task, kRounds)));
    }
    // The driving thread takes part too.
    int total = co_await echo_and_count(connection, kTasks, kRounds);
    for (auto& handle : handles) {
      auto joined = co_await handle.join();
      // A task that failed to join counts as failing all of its 2 * kRounds checks.
      total += joined.ok() ? joined.value() : kRounds * 2;
    }
    co_return total;
  });
  EXPECT_EQ(mismatches, 0);
  // One connection carried all of it.
  auto clients = run([&]() { return connection->command({"CLIENT", "LIST"}); });
  ASSERT_TRUE(clients.ok());
  // CLIENT LIST prints one line per connected client, and this test opened only `connection`.
  EXPECT_EQ(std::count(clients->text().begin(), clients->text().end(), '\n'), 1) << clients->text();
}

// A transaction's commands are queued contiguously: a plain INCR from another caller that slipped
// between MULTI and EXEC would get "QUEUED" instead of a number.
Task<int> run_transactions(std::shared_ptr<RedisConnection> connection, int task, int rounds) {
  int faults = 0;
  for (int round = 0; round < rounds; ++round) {
    const std::string key = "tx:" + std::to_string(task);
    const std::string value = std::to_string(round);
    // Each task writes its own key, so the GET inside EXEC must return this round's value.
    std::vector<RedisCommand> transaction = {{"MULTI"}, {"INCR", "shared"}, {"SET", key, value}, {"GET", key}, {"EXEC"}};
    auto replies = co_await connection->pipeline(std::move(transaction));
    if (!replies.ok() || replies->size() != 5) {
      ++faults;
      continue;
    }
    const auto& r = replies.value();
    // MULTI answers OK and each queued command answers QUEUED; EXEC then returns all three
    // results. A foreign command slipped inside the transaction would change these replies or the
    // element count.
    bool shaped = r[0] == RedisReply::status("OK") && r[1] == RedisReply::status("QUEUED") &&
                  r[2] == RedisReply::status("QUEUED") && r[3] == RedisReply::status("QUEUED") && r[4].is_array() &&
                  r[4].elements().size() == 3 && r[4].elements()[0].is_integer() &&
                  r[4].elements()[1] == RedisReply::status("OK") && r[4].elements()[2] == RedisReply::bulk(value);
    if (!shaped) ++faults;
  }
  co_return faults;
}

Task<int> run_plain_increments(std::shared_ptr<RedisConnection> connection, int rounds) {
  int faults = 0;
  for (int round = 0; round < rounds; ++round) {
    auto reply = co_await connection->command({"INCR", "shared"});
    if (!reply.ok() || !reply->is_integer()) ++faults;
  }
  co_return faults;
}

TEST(RedisConnection, TransactionPipelinesAreNeverInterleaved) {
  RedisServer server;
  auto connection = must_open(server.url());
  constexpr int kTasks = 40;
  constexpr int kRounds = 25;
  // 40 transaction tasks run against 40 tasks of plain INCRs on the same key, all on one
  // connection.
  int faults = run([&]() -> Task<int> {
    std::vector<JoinHandle<int>> handles;
    for (int task = 0; task < kTasks; ++task) {
      handles.push_back(spawn(test_runtime().executor(), run_transactions(connection, task, kRounds)));
      handles.push_back(spawn(test_runtime().executor(), run_plain_increments(connection, kRounds)));
    }
    int total = 0;
    for (auto& handle : handles) {
      auto joined = co_await handle.join();
      // A task that failed to join counts as failing every round.
      total += joined.ok() ? joined.value() : kRounds;
    }
    co_return total;
  });
  EXPECT_EQ(faults, 0);
  auto shared = run([&]() { return connection->command({"GET", "shared"}); });
  ASSERT_TRUE(shared.ok());
  // Every round of both kinds increments "shared" once: 2 * 40 * 25 = 2000, so no increment was
  // lost or doubled.
  EXPECT_EQ(shared->text(), std::to_string(2 * kTasks * kRounds));
}

// The connection must not depend on the block_on that opened it having ended; four threads then
// each drive it from their own block_on.
TEST(RedisConnection, KeepsWorkingAfterTheBlockOnThatOpenedItReturned) {
  RedisServer server;
  auto connection = must_open(server.url());  // opened inside a block_on that has ended
  // Used from other threads' block_on calls afterwards.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto reply = run([&]() { return connection->command({"ECHO", std::to_string(i)}); });
      if (reply.ok() && reply->text() == std::to_string(i)) ++good;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(good.load(), 4);
}

TEST(RedisConnection, ACancelledCallerStopsWaitingAndLaterRepliesStayInStep) {
  RedisServer server;
  auto connection = must_open(server.url());
  // BLPOP on an empty list: the server holds the reply back until another client pushes.
  RunHandle<Result<RedisReply>> blocked = start_run<Result<RedisReply>>(
      test_runtime().executor(), [&](RunEvents&) { return connection->command({"BLPOP", "queue", "0"}); });
  auto other = must_open(server.url());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls on a second connection until the server reports the BLPOP as blocked, bounded by the
  // 10-second deadline.
  while (true) {  // until the server holds the BLPOP
    auto info = run([&]() { return other->command({"INFO", "clients"}); });
    ASSERT_TRUE(info.ok());
    if (info->text().find("blocked_clients:1") != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the BLPOP never reached the server";
  }
  blocked.cancel();
  while (!blocked.events().wait_for(std::chrono::milliseconds(50)).finished) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the cancelled wait did not end";
  }
  // A cancelled run yields no outcome; taking it throws std::system_error.
  EXPECT_THROW(blocked.take_outcome(), std::system_error);
  // Pushing wakes the server-side BLPOP, so its reply now arrives on `connection` with no caller
  // waiting for it.
  ASSERT_TRUE(run([&]() { return other->command({"RPUSH", "queue", "job"}); }).ok());
  // The BLPOP reply now arrives for nobody; the next command still gets its own reply.
  auto echoed = run([&]() { return connection->command({"ECHO", "mine"}); });
  ASSERT_TRUE(echoed.ok()) << echoed.error();
  EXPECT_EQ(echoed->text(), "mine");
  EXPECT_FALSE(connection->is_broken());
}

TEST(RedisConnection, AuthenticatesAndSelectsTheDatabaseFromTheUrl) {
  // The password contains '@' and a space, so the URLs below carry it percent-encoded and opening
  // must decode it.
  RedisServer server({.password = "p@ss word"});
  const std::string base = "127.0.0.1:" + std::to_string(server.port());

  // The empty user name before ':' and the explicit "default" user must both authenticate with
  // this password; the path /3 selects database 3.
  auto in_db3 = must_open("redis://:p%40ss%20word@" + base + "/3");
  auto as_default_user = must_open("redis://default:p%40ss%20word@" + base);
  run([&]() -> Task<void> {
    EXPECT_EQ((co_await in_db3->command({"SET", "placed", "yes"}))->describe(), "OK");
    auto info = co_await in_db3->command({"CLIENT", "INFO"});
    CO_ASSERT_TRUE(info.ok());
    EXPECT_NE(info->text().find(" db=3 "), std::string::npos) << info->text();
    // The key is in database 3, not in 0.
    EXPECT_TRUE((co_await as_default_user->command({"GET", "placed"}))->is_nil());
    EXPECT_EQ((co_await as_default_user->command({"SELECT", "3"}))->describe(), "OK");
    EXPECT_EQ((co_await as_default_user->command({"GET", "placed"}))->text(), "yes");
  });

  struct Refusal {
    std::string url;
    std::vector<std::string> fragments;
  };
  // A wrong password or an unknown user fails authentication, and an out-of-range database fails
  // selection; each error joins a fixed prefix to the server's reply text.
  const std::vector<Refusal> refusals = {
      {"redis://:wrong@" + base, {"Redis authentication failed: ", "WRONGPASS"}},
      {"redis://nobody:p%40ss%20word@" + base, {"Redis authentication failed: ", "WRONGPASS"}},
      {"redis://:p%40ss%20word@" + base + "/99", {"Redis database 99 could not be selected: ", "out of range"}},
  };
  for (const auto& refusal : refusals) {
    auto opened = run([&]() { return open_url(refusal.url); });
    ASSERT_FALSE(opened.ok()) << refusal.url;
    for (const auto& fragment : refusal.fragments) {
      EXPECT_NE(opened.error().find(fragment), std::string::npos) << refusal.url << " gave " << opened.error();
    }
  }

  // Without a password no AUTH is sent; the server then refuses commands with an error reply.
  auto anonymous = must_open("redis://" + base);
  auto refused = run([&]() { return anonymous->command({"GET", "placed"}); });
  ASSERT_TRUE(refused.ok());
  EXPECT_TRUE(refused->is_error());
  EXPECT_TRUE(refused->text().starts_with("NOAUTH")) << refused->text();
}

TEST(RedisConnection, ConnectsThroughAUnixSocket) {
  RedisServer server({.password = std::nullopt, .unix_socket = true});
  auto connection = must_open("unix://" + server.unix_socket_path() + "?db=2");
  run([&]() -> Task<void> {
    EXPECT_EQ((co_await connection->command({"SET", "via", "socket"}))->describe(), "OK");
    auto info = co_await connection->command({"CLIENT", "INFO"});
    CO_ASSERT_TRUE(info.ok());
    EXPECT_NE(info->text().find(" db=2 "), std::string::npos) << info->text();
    // CLIENT INFO shows the socket path, so the connection really went through the socket.
    EXPECT_NE(info->text().find(server.unix_socket_path()), std::string::npos) << info->text();
  });
  // A missing socket path fails the open with the path named in the error.
  auto missing = run([&]() { return open_url("unix:///nonexistent/dir/redis.sock"); });
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("failed to connect to Redis at /nonexistent/dir/redis.sock: "), std::string::npos)
      << missing.error();
}

// Waits (bounded) until the server reports `count` clients blocked in a blocking command.
Task<bool> wait_for_blocked_clients(std::shared_ptr<RedisConnection> observer, int count) {
  // The trailing "\r\n" keeps a count of 1 from matching a line such as "blocked_clients:10".
  const std::string wanted = "blocked_clients:" + std::to_string(count) + "\r\n";
  // At most 1000 attempts with 5 ms sleeps between them, roughly 5 seconds plus round trips,
  // before giving up.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    auto info = co_await observer->command({"INFO", "clients"});
    if (info.ok() && info->text().find(wanted) != std::string::npos) co_return true;
    co_await sleep_for(std::chrono::milliseconds(5));
  }
  co_return false;
}

// The error text of a BLPOP that never gets an element, or nothing if it unexpectedly succeeds.
Task<std::optional<std::string>> blocking_pop(std::shared_ptr<RedisConnection> connection) {
  // A timeout of 0 makes BLPOP wait indefinitely, so it can end only through the connection
  // failing.
  auto popped = co_await connection->command({"BLPOP", "never-filled", "0"});
  if (popped.ok()) co_return std::nullopt;
  co_return popped.error();
}

TEST(RedisClient, BrokenConnectionFailsItsCommandsAndIsReplacedOnTheNextCall) {
  RedisServer server;
  auto client = RedisClient::from_url(server.url()).value();
  auto first = run([&]() { return client->get_connection(); });
  ASSERT_TRUE(first.ok()) << first.error();
  auto connection = first.value();
  auto observer = must_open(server.url());

  auto in_flight = spawn(test_runtime().executor(), blocking_pop(connection));
  // The server is stopped only after it holds the BLPOP, so the command is surely in flight when
  // the connection goes.
  ASSERT_TRUE(run([&]() { return wait_for_blocked_clients(observer, 1); }));
  server.stop();

  const std::string lost = "connection to Redis at 127.0.0.1:" + std::to_string(server.port()) + " lost: ";
  auto popped = run([&]() { return in_flight.join(); });
  ASSERT_TRUE(popped.ok());
  ASSERT_TRUE(popped->has_value());
  // The in-flight command fails with the "lost" text naming host and port.
  EXPECT_TRUE(popped->value().starts_with(lost)) << popped->value();
  EXPECT_TRUE(connection->is_broken());
  auto later = run([&]() { return connection->command({"PING"}); });
  ASSERT_FALSE(later.ok());
  // A broken connection keeps failing new commands with the same text; it never reconnects by
  // itself.
  EXPECT_TRUE(later.error().starts_with(lost)) << later.error();

  // While the server is down the client's fresh attempt fails and leaves nothing behind...
  auto while_down = run([&]() { return client->get_connection(); });
  ASSERT_FALSE(while_down.ok());
  EXPECT_NE(while_down.error().find("failed to connect to Redis at 127.0.0.1:"), std::string::npos)
      << while_down.error();
  EXPECT_NE(while_down.error().find("Connection refused"), std::string::npos) << while_down.error();

  // ...and once it is back the next call opens a new connection that works.
  server.start();
  auto replaced = run([&]() { return client->get_connection(); });
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  EXPECT_NE(replaced.value(), connection);
  EXPECT_FALSE(replaced.value()->is_broken());
  auto pong = run([&]() { return replaced.value()->command({"PING"}); });
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong.value(), RedisReply::status("PONG"));
  // And it is kept from then on.
  auto again = run([&]() { return client->get_connection(); });
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), replaced.value());
}

TEST(RedisClient, AnOperationWithoutReplyWithinTheLimitDropsItsConnection) {
  RedisServer server;
  RedisConnectionInfo info = parse_redis_url(server.url()).value();
  info.reply_limit = std::chrono::milliseconds(300);
  // Same URL but with a 300 ms reply limit, so a frozen server trips it quickly.
  auto client = std::make_shared<RedisClient>(info);
  auto first = run([&]() { return client->get_connection(); });
  ASSERT_TRUE(first.ok()) << first.error();
  auto connection = first.value();
  ASSERT_TRUE(run([&]() { return connection->command({"PING"}); }).ok());

  // Result is not default-constructible, so these start as empty errors and are filled inside the
  // guarded block.
  Result<RedisReply> stalled = Err(std::string());
  Result<std::shared_ptr<RedisConnection>> reconnected = Err(std::string());
  Result<RedisReply> still_stalled = Err(std::string());
  server.freeze();
  {
    // The server is thawed on every exit from this block, including an exception out of run, so
    // the rest of the test and the server's teardown see a live process.
    struct Thaw {
      RedisServer& server;
      ~Thaw() { server.thaw(); }
    } thaw{server};
    stalled = run([&]() { return connection->command({"PING"}); });
    // The kernel still accepts the next connection; its operations hit the limit in turn.
    reconnected = run([&]() { return client->get_connection(); });
    if (reconnected.ok()) still_stalled = run([&]() { return reconnected.value()->command({"PING"}); });
  }
  const std::string limit_text = "no reply from Redis at 127.0.0.1:" + std::to_string(server.port()) +
                                 " within 300 milliseconds (the Redis reply time limit); the connection was dropped";
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error(), limit_text);
  EXPECT_TRUE(connection->is_broken());
  ASSERT_TRUE(reconnected.ok()) << reconnected.error();
  // The timed-out connection is broken, so the client opened another one.
  EXPECT_NE(reconnected.value(), connection);
  ASSERT_FALSE(still_stalled.ok());
  EXPECT_EQ(still_stalled.error(), limit_text);

  // Once the server answers again, the next operation gets a fresh connection that works.
  auto replaced = run([&]() { return client->get_connection(); });
  ASSERT_TRUE(replaced.ok()) << replaced.error();
  // The second stalled connection was dropped as well, so after the thaw the client opens yet
  // another one.
  EXPECT_NE(replaced.value(), reconnected.value());
  auto pong = run([&]() { return replaced.value()->command({"PING"}); });
  ASSERT_TRUE(pong.ok()) << pong.error();
  EXPECT_EQ(pong.value(), RedisReply::status("PONG"));
}

TEST(RedisConnection, ConnectingLongerThanTheLimitFails) {
  // Nothing answers on this port in time, so the connect step itself runs past the 300 ms limit.
  testing::UnansweredListener unanswered;
  RedisConnectionInfo info = parse_redis_url("redis://127.0.0.1:" + std::to_string(unanswered.port())).value();
  info.reply_limit = std::chrono::milliseconds(300);
  auto opened = run([&]() { return RedisConnection::open(info); });
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), "failed to connect to Redis at 127.0.0.1:" + std::to_string(unanswered.port()) +
                                ": no connection within 300 milliseconds (the Redis time limit)");
}

Task<std::shared_ptr<RedisConnection>> fetch_connection(std::shared_ptr<RedisClient> client) {
  auto connection = co_await client->get_connection();
  co_return connection.ok() ? connection.value() : nullptr;
}

TEST(RedisClient, ConcurrentFirstCallersShareOneConnection) {
  RedisServer server;
  auto client = RedisClient::from_url(server.url()).value();
  // 32 spawned tasks plus the driver make 33 concurrent first calls on a client that has no
  // connection yet.
  auto connections = run([&]() -> Task<std::vector<std::shared_ptr<RedisConnection>>> {
    std::vector<JoinHandle<std::shared_ptr<RedisConnection>>> handles;
    for (int i = 0; i < 32; ++i) handles.push_back(spawn(test_runtime().executor(), fetch_connection(client)));
    std::vector<std::shared_ptr<RedisConnection>> fetched;
    fetched.push_back(co_await fetch_connection(client));
    for (auto& handle : handles) {
      auto joined = co_await handle.join();
      fetched.push_back(joined.ok() ? joined.value() : nullptr);
    }
    co_return fetched;
  });
  std::set<std::shared_ptr<RedisConnection>> distinct(connections.begin(), connections.end());
  // Every caller received the same connection object.
  ASSERT_EQ(distinct.size(), 1u);
  ASSERT_NE(*distinct.begin(), nullptr);
  auto clients = run([&]() { return (*distinct.begin())->command({"CLIENT", "LIST"}); });
  ASSERT_TRUE(clients.ok());
  // CLIENT LIST shows a single connected client, so no second connection is still open on the
  // server.
  EXPECT_EQ(std::count(clients->text().begin(), clients->text().end(), '\n'), 1) << clients->text();
}

TEST(RedisClient, FailedFirstOpenIsRetriedByTheNextCall) {
  RedisServer server;
  server.stop();
  auto client = RedisClient::from_url(server.url()).value();
  // The client is created while the server is down; the failed first open must not be kept.
  auto refused = run([&]() { return client->get_connection(); });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("Connection refused"), std::string::npos) << refused.error();
  server.start();
  auto connected = run([&]() { return client->get_connection(); });
  ASSERT_TRUE(connected.ok()) << connected.error();
  auto pong = run([&]() { return connected.value()->command({"PING"}); });
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong.value(), RedisReply::status("PONG"));
}

TEST(RedisClient, UrlRefusalIsReportedWithoutNetwork) {
  // The TLS scheme is refused while the URL is read, before any connection attempt, and the error
  // mentions TLS.
  auto refused = RedisClient::from_url("rediss://127.0.0.1:1");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("TLS"), std::string::npos);
}

}  // namespace
}  // namespace orvane
