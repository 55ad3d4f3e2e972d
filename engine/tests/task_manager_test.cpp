// TaskManager's storage operations on both backends, against a real redis-server.
#include "schedule/task_manager.hpp"

#include <gtest/gtest.h>

#include "support/redis_server.hpp"
#include "support/scheduler_support.hpp"

namespace orvane {
namespace {

using testing::create_quietly;
using testing::database_url;
using testing::RedisProbe;
using testing::RedisServer;
using testing::run;
using testing::task_due_in;

constexpr std::string_view kRedisLine = "[TaskManager] 🟢 Connected to Redis backend.\n";
constexpr std::string_view kInMemoryLine =
    "[TaskManager] 🟡 Warning: Redis not provided or failed. Using In-Memory backend (Local/Dev Mode).\n";

Status add(const TaskManager& manager, ScheduledTask task) {
  return run([&]() { return manager.add_task(std::move(task)); });
}

TaskStatus stored_status(const TaskManager& manager, const std::string& id) {
  return testing::stored_status(manager, id).value_or(TaskStatus::failed("<not stored>"));
}

TEST(TaskManager, ChoosesTheBackendFromTheUrlTextAlone) {
  struct Case {
    std::optional<std::string> url;
    bool redis;
  };
  const std::vector<Case> cases = {
      {"redis://127.0.0.1:1/0", true},  // nothing listens there: still Redis, nothing contacted
      {"unix:///nonexistent/redis.sock", true},
      {std::nullopt, false},
      {"", false},
      {"http://127.0.0.1:6379", false},
      {"rediss://127.0.0.1:6379", false},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    TaskManager manager = TaskManager::create(c.url);
    std::string printed = testing::captured_stdout();
    SCOPED_TRACE(c.url.value_or("<none>"));
    EXPECT_EQ(printed, c.redis ? kRedisLine : kInMemoryLine);
    ASSERT_EQ(manager.redis_backend() != nullptr, c.redis);
    ASSERT_EQ(manager.in_memory_backend() != nullptr, !c.redis);
    if (c.redis) {
      EXPECT_EQ(manager.redis_backend()->queue_key(), "agent:task_queue");
      EXPECT_EQ(manager.redis_backend()->processing_key(), "agent:task_processing");
    } else {
      auto connection = run([&]() { return manager.get_redis_conn(); });
      ASSERT_FALSE(connection.ok());
      EXPECT_EQ(connection.error(), "Not a Redis backend");
    }
  }
}

// A whole-second score lets two tasks due within the same second tie, while their records stay
// distinct. Here `late` is 60 s out with 900 ms past the second, and `early` is the same task
// truncated to that second, so both must be stored under one score.
TEST(TaskManager, RedisAddQueuesTheRecordTextScoredByWholeEpochSeconds) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager manager = create_quietly(url);
  RedisProbe probe(url);

  ScheduledTask late = task_due_in(60, 900'000'000, "late in the second");
  ScheduledTask early = late;  // same second, so the same score; the members differ
  early.id = "00000000-0000-4000-8000-000000000000";
  // `from_epoch` with only `epoch_seconds()` drops the 900,000,000 ns fraction, so `early` sits at
  // the start of the same second as `late`.
  early.execute_at = *Timestamp::from_epoch(late.execute_at.epoch_seconds());

  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(add(manager, late).ok());
  ASSERT_TRUE(add(manager, early).ok());
  std::string printed = testing::captured_stdout();

  EXPECT_EQ(printed, "[TaskManager] [Redis] Task queued: " + late.id + " (Time: " + late.execute_at.to_display() +
                         ")\n[TaskManager] [Redis] Task queued: " + early.id +
                         " (Time: " + early.execute_at.to_display() + ")\n");
  // The displayed time keeps the ".900" fraction, which shows the score below really discards
  // precision rather than the task never having had any.
  EXPECT_NE(late.execute_at.to_display().find(".900 UTC"), std::string::npos);
  // The expected score is the decimal text of the floored seconds, since ZSCORE replies with a
  // bulk string.
  const std::string score = std::to_string(late.execute_at.epoch_seconds());
  for (const ScheduledTask* task : {&late, &early}) {
    // The sorted-set member is the task's full record text, so a ZSCORE lookup needs exactly that
    // text to find it.
    RedisReply stored = probe.command({"ZSCORE", "agent:task_queue", task->to_record_text().value()});
    EXPECT_EQ(stored, RedisReply::bulk(score)) << stored.describe();
  }
  // Two members under one score: differing ids and times make the record texts differ, so neither
  // ZADD overwrote the other.
  EXPECT_EQ(probe.command({"ZCARD", "agent:task_queue"}), RedisReply::integer(2));
}

TEST(TaskManager, RedisAddReportsConnectAndZaddErrorsAndRetriesTheConnection) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager manager = create_quietly(url);
  // Stopping the server after `create_quietly` shows that creation succeeded without a live
  // connection and that failures only surface on use.
  server.stop();
  for (int attempt = 0; attempt < 2; ++attempt) {  // each call tries to connect again
    Status added = add(manager, task_due_in(0));
    ASSERT_FALSE(added.ok());
    // The connect failure keeps a fixed prefix followed by a non-empty cause from the client
    // library.
    EXPECT_TRUE(added.error().starts_with("Failed to connect to Redis: ")) << added.error();
    EXPECT_GT(added.error().size(), std::string_view("Failed to connect to Redis: ").size());
  }
  server.start();
  // The same manager succeeds once the server is back, without being recreated, so no failed
  // connection is cached.
  ASSERT_TRUE(add(manager, task_due_in(0)).ok());

  RedisProbe probe(url);
  probe.command({"DEL", "agent:task_queue"});
  // Replacing the queue with a plain string makes the next ZADD hit a type error, which must come
  // back as a failure carrying the server's WRONGTYPE text.
  probe.command({"SET", "agent:task_queue", "not a sorted set"});
  Status added = add(manager, task_due_in(0));
  ASSERT_FALSE(added.ok());
  EXPECT_TRUE(added.error().starts_with("Redis ZADD error: WRONGTYPE")) << added.error();
}

TEST(TaskManager, InMemoryAddStoresUnderTheIdSharedByCopiesButNotByOtherManagers) {
  TaskManager first = create_quietly(std::nullopt);
  // Copying a manager shares its in-memory store, so a task added through `copy` is visible
  // through `first`.
  TaskManager copy = first;
  // A manager created separately gets its own empty store, even though it is in-memory as well.
  TaskManager other = create_quietly(std::nullopt);
  ScheduledTask task = task_due_in(30, 250'000'000);

  ::testing::internal::CaptureStdout();
  // The add goes through the copy, so the assertions on `first` and `other` below test sharing
  // rather than direct storage.
  ASSERT_TRUE(add(copy, task).ok());
  std::string printed = testing::captured_stdout();

  EXPECT_EQ(printed,
            "[TaskManager] [InMemory] Task queued: " + task.id + " (Time: " + task.execute_at.to_display() + ")\n");
  EXPECT_EQ(stored_status(first, task.id), TaskStatus::pending());
  // The "<not stored>" failure is the helper's placeholder for a missing id, so this asserts that
  // `other` never saw the task.
  EXPECT_EQ(stored_status(other, task.id), TaskStatus::failed("<not stored>"));
}

TEST(TaskManager, UpdateStatusPrintsOnlyOutcomesAndStoresPerBackend) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager redis = create_quietly(url);
  TaskManager memory = create_quietly(std::nullopt);
  RedisProbe probe(url);
  ScheduledTask task = task_due_in(0);
  // Only the in-memory manager gets the task added. The Redis manager's `update_status` is checked
  // to work without the task ever being queued.
  ASSERT_TRUE(add(memory, task).ok());

  struct Case {
    TaskStatus status;
    std::string line;
  };
  const std::vector<Case> cases = {
      {TaskStatus::in_progress(), ""},
      {TaskStatus::pending(), ""},
      {TaskStatus::completed(), "[TaskManager] Task " + task.id + " completed.\n"},
      {TaskStatus::failed("disk full"), "[TaskManager] Task " + task.id + " failed: disk full\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Each status is applied to both backends in turn, and both must print the same line: nothing
    // for in_progress and pending, and one line for completed and failed.
    for (const TaskManager* manager : {&memory, &redis}) {
      ::testing::internal::CaptureStdout();
      run([&]() { return manager->update_status(task, c.status); });
      EXPECT_EQ(testing::captured_stdout({task.id}), c.line);
    }
    // The in-memory store holds the latest status after every round, including non-terminal ones.
    EXPECT_EQ(stored_status(memory, task.id), c.status);
  }
  // Redis keeps only the failure, as a copy in the failure list; the queue is never touched.
  ScheduledTask failed_copy = task;
  // The failure-list entry is the task's record text with the failed status written in, so the
  // expected value is rebuilt the same way.
  failed_copy.status = TaskStatus::failed("disk full");
  // Exactly one list entry means that only the one failed case wrote to Redis. The in_progress,
  // pending and completed updates stored nothing there.
  EXPECT_EQ(probe.command({"LRANGE", "agent:failed_tasks", "0", "-1"}),
            RedisReply::array({RedisReply::bulk(failed_copy.to_record_text().value())}));
  // EXISTS counts how many of the given keys are present, so 0 means status updates created
  // neither the queue nor the processing set.
  EXPECT_EQ(probe.command({"EXISTS", "agent:task_queue", "agent:task_processing"}), RedisReply::integer(0));

  // An unknown id changes nothing in process; an unreachable server still gets the line printed.
  ScheduledTask stranger = task_due_in(0);
  // Updating an id the store never held adds no entry for it.
  run([&]() { return memory.update_status(stranger, TaskStatus::completed()); });
  EXPECT_EQ(stored_status(memory, stranger.id), TaskStatus::failed("<not stored>"));
  server.stop();
  ::testing::internal::CaptureStdout();
  run([&]() { return redis.update_status(task, TaskStatus::failed("offline")); });
  // With the server down, the failure line is still printed. Any Redis error from the push is not
  // shown in the output.
  EXPECT_EQ(testing::captured_stdout({task.id}), "[TaskManager] Task " + task.id + " failed: offline\n");
  server.start();  // no persistence: the restarted server holds nothing, and nothing was added
  RedisProbe after(url);
  EXPECT_EQ(after.command({"LLEN", "agent:failed_tasks"}), RedisReply::integer(0));
}

// Acking removes only an exact member of the processing set, and a miss is not an error.
TEST(TaskManager, AckOfAnUnknownTextIsHarmless) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager redis = create_quietly(url);
  TaskManager memory = create_quietly(std::nullopt);
  RedisProbe probe(url);
  // The processing set is seeded directly, with an arbitrary score of 5, so the acks below have a
  // real member they must leave alone.
  probe.command({"ZADD", "agent:task_processing", "5", "claimed member"});
  ScheduledTask task = task_due_in(0);
  ASSERT_TRUE(add(memory, task).ok());

  // A text that is not a member, and the empty text, must both leave the seeded member in place.
  run([&]() { return redis.ack_task("not a member"); });
  run([&]() { return redis.ack_task(""); });
  // On the in-memory backend, acking the task's record text leaves its stored status unchanged, as
  // checked below.
  run([&]() { return memory.ack_task(task.to_record_text().value()); });

  EXPECT_EQ(probe.command({"ZRANGE", "agent:task_processing", "0", "-1"}),
            RedisReply::array({RedisReply::bulk("claimed member")}));
  EXPECT_EQ(stored_status(memory, task.id), TaskStatus::pending());
  // Acking the exact member text empties the set, showing that the earlier misses were real no-ops
  // and not a failure to reach the server.
  run([&]() { return redis.ack_task("claimed member"); });
  EXPECT_EQ(probe.command({"ZCARD", "agent:task_processing"}), RedisReply::integer(0));
}

}  // namespace
}  // namespace orvane
