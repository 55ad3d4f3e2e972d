// The daemon against a real redis-server and in process: claiming, ordering, acknowledgement,
// zombies, unreadable records, failures, and several daemons on one queue.
#include "schedule/task_daemon.hpp"

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/suspend.hpp"
#include "schedule/claim_script.hpp"
#include "support/redis_server.hpp"
#include "support/scheduler_support.hpp"

namespace orvane {
namespace {

using testing::create_quietly;
using testing::database_url;
using testing::HandlerLog;
using testing::RedisProbe;
using testing::RedisServer;
using testing::run;
using testing::stored_status;
using testing::task_due_in;
using testing::triggered_ids;

// The daemon prints this once when it starts; tests check that it appears first and only once.
constexpr std::string_view kStartedLine = "[Daemon] Background task manager started.\n";
// Printed once for each requeued zombie; the zombie test counts its occurrences.
constexpr std::string_view kZombieLine = "[TaskManager] 🧟 Zombie task detected! Re-queueing for retry.\n";

// Every daemon in these tests runs on the shared two-worker test runtime.
void start(TaskManager manager, TaskHandler handler) {
  start_task_daemon(testing::test_runtime().executor(), std::move(manager), std::move(handler));
}

// Captures and discards what add_task prints, so it does not mix into output a test inspects. A
// failed add throws, so the test stops at the cause.
void add(const TaskManager& manager, ScheduledTask task) {
  ::testing::internal::CaptureStdout();
  Status added = run([&]() { return manager.add_task(std::move(task)); });
  ::testing::internal::GetCapturedStdout();
  if (!added.ok()) throw std::runtime_error("add_task failed: " + added.error());
}

// Writes raw text straight into the queue sorted set with the given score, bypassing add_task, so
// that unreadable records can be planted.
void queue_text(RedisProbe& probe, int64_t score, const std::string& text) {
  probe.command(RedisCommand{"ZADD", "agent:task_queue", score, text});
}

// Polls the in-process map until the task's status is `expected`; false after the limit.
bool wait_for_status(const TaskManager& manager, const std::string& id, const TaskStatus& expected) {
  // Polls every 20 ms for up to 20 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (stored_status(manager, id) != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Builds a predicate for probe.wait_until that matches an integer reply equal to value, such as
// ZCARD reaching 0.
auto is_integer(int64_t value) {
  return [value](const RedisReply& reply) { return reply == RedisReply::integer(value); };
}

std::vector<std::string> ids_of(const std::vector<ScheduledTask>& tasks) {
  std::vector<std::string> ids;
  for (const auto& task : tasks) ids.push_back(task.id);
  return ids;
}

// Checks the claim script's length and both ends, then that Redis reports kClaimScriptSha1 as the
// digest of that exact text.
TEST(ClaimScript, IsTheFixedTextRedisKnowsByItsDigest) {
  EXPECT_EQ(kClaimScript.size(), 403u);
  EXPECT_TRUE(kClaimScript.starts_with("\n                        local task = redis.call('ZRANGEBYSCORE'"));
  EXPECT_TRUE(kClaimScript.ends_with("return nil\n                    "));
  RedisServer server;
  RedisProbe probe(server.url());
  EXPECT_EQ(probe.command({"SCRIPT", "LOAD", kClaimScript}), RedisReply::bulk(std::string(kClaimScriptSha1)));
}

// Runs one scenario on Redis and on the in-process map. Both must hand tasks to the handler in
// due-time order, not in insertion order or member order.
TEST(TaskDaemon, DispatchesDueTasksInDueTimeOrderOnBothBackends) {
  RedisServer server;
  // An engaged url selects Redis; an empty one selects the in-process backend.
  for (std::optional<std::string> url : {std::optional<std::string>(database_url(server)),
                                         std::optional<std::string>()}) {
    SCOPED_TRACE(url ? "redis" : "in process");
    TaskManager manager = create_quietly(url);
    // Overdue by 50, 40, ... seconds, two within one second (equal Redis scores, member order
    // unrelated to due order); added in shuffled order.
    std::vector<ScheduledTask> due = {task_due_in(-50, 0), task_due_in(-40, 700'000'000), task_due_in(-40, 800'000'000),
                                      task_due_in(-20, 0), task_due_in(-10, 1)};
    std::vector<ScheduledTask> shuffled = due;
    // The fixed seed gives the same insertion order on every run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto& task : shuffled) add(manager, task);

    auto log = std::make_shared<HandlerLog>();
    ::testing::internal::CaptureStdout();
    start(manager, log->handler());
    // The result is kept and asserted only after GetCapturedStdout, so capture ends even when the
    // wait fails.
    bool all_called = log->wait_for_calls(due.size());
    // The Redis case's daemon goes on printing (its tasks' completed lines) during the next case.
    std::string printed = testing::lines_about(::testing::internal::GetCapturedStdout(), ids_of(due), kStartedLine);
    ASSERT_TRUE(all_called);

    EXPECT_EQ(ids_of(log->calls()), ids_of(due));
    EXPECT_EQ(triggered_ids(printed), ids_of(due));
    EXPECT_TRUE(printed.starts_with(kStartedLine)) << printed;
    // Searching from offset 1 finds a second started line, if there is one.
    EXPECT_EQ(printed.find(kStartedLine, 1), std::string::npos);
    for (size_t i = 0; i < due.size(); ++i) {
      ScheduledTask handed = log->calls()[i];
      // The in-process handler sees the task as taken; Redis records say Pending all their life.
      EXPECT_EQ(handed.status, url ? TaskStatus::pending() : TaskStatus::in_progress());
      // The status is normalised before comparing, so every other field must match the added task
      // exactly.
      handed.status = TaskStatus::pending();
      EXPECT_EQ(handed, due[i]);
    }
  }
}

// A future task stays queued while a due one is handed out once; the processing set then empties
// as the claim is acknowledged.
TEST(TaskDaemon, RedisClaimsDueTasksOnlyAndAcknowledgesThem) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager manager = create_quietly(url);
  RedisProbe probe(url);
  probe.command({"SCRIPT", "FLUSH"});  // the first claim meets NOSCRIPT and loads the script
  auto log = std::make_shared<HandlerLog>();
  start(manager, log->handler());

  ScheduledTask future = task_due_in(3600);
  ScheduledTask now = ScheduledTask::new_tool_execution("send_report", Json{{"to", "ops"}}, std::nullopt, 0).value();
  add(manager, future);
  add(manager, now);
  ASSERT_TRUE(log->wait_for_call_of(now.id));
  // An empty processing set means the claim was acknowledged after the handler ran.
  EXPECT_TRUE(probe.wait_until({"ZCARD", "agent:task_processing"}, is_integer(0)));

  EXPECT_EQ(ids_of(log->calls()), std::vector<std::string>{now.id});
  // Only the future task remains in the queue, scored with its due time in epoch seconds.
  EXPECT_EQ(probe.command({"ZRANGE", "agent:task_queue", "0", "-1", "WITHSCORES"}),
            RedisReply::array({RedisReply::bulk(future.to_record_text().value()),
                               RedisReply::bulk(std::to_string(future.execute_at.epoch_seconds()))}));
  EXPECT_EQ(probe.command({"LLEN", "agent:failed_tasks"}), RedisReply::integer(0));
}

// Plants a record without a status and a non-JSON member ahead of a good task. Both are removed
// from the queue and the processing set, and neither reaches the handler.
TEST(TaskDaemon, RedisDropsAnUnreadableRecordWithoutHandingItOut) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager manager = create_quietly(url);
  RedisProbe probe(url);
  const int64_t past = Timestamp::now().epoch_seconds() - 10;
  const std::string id = "6f0c5e3a-1d2b-4c3d-8e4f-5a6b7c8d9e0f";
  const std::string without_status = "{\"id\":\"" + id +
                                     "\",\"action\":{\"type\":\"AutonomousGoal\",\"prompt\":\"p\"},"
                                     "\"execute_at\":\"2025-01-31T09:30:00Z\",\"created_at\":\"2025-01-31T09:29:00Z\"}";
  queue_text(probe, past - 5, without_status);  // claimed first
  queue_text(probe, past - 4, "not json at all");
  ScheduledTask good = task_due_in(-1);
  add(manager, good);

  auto log = std::make_shared<HandlerLog>();
  start(manager, log->handler());
  ASSERT_TRUE(log->wait_for_call_of(good.id));
  // The pass acknowledged the unreadable members before it handed anything out.
  for (const char* text : {without_status.c_str(), "not json at all"}) {
    EXPECT_EQ(probe.command({"ZSCORE", "agent:task_queue", text}), RedisReply::nil());
    EXPECT_EQ(probe.command({"ZSCORE", "agent:task_processing", text}), RedisReply::nil());
  }
  EXPECT_EQ(ids_of(log->calls()), std::vector<std::string>{good.id});
  EXPECT_TRUE(probe.wait_until({"ZCARD", "agent:task_processing"}, is_integer(0)));
  // The id inside the record without a status was never handed to the handler.
  EXPECT_EQ(log->calls_of(id), 0u);
}

// A claim made 400 s ago counts as a zombie: it is requeued, handled and acknowledged. A claim
// made 100 s ago stays where it is.
TEST(TaskDaemon, RedisRequeuesAZombieAndHandlesIt) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager manager = create_quietly(url);
  RedisProbe probe(url);
  const int64_t now = Timestamp::now().epoch_seconds();
  ScheduledTask zombie = task_due_in(-1000);
  ScheduledTask recent = task_due_in(-200);  // claimed 100 s ago: still someone's work
  const std::string zombie_text = zombie.to_record_text().value();
  const std::string recent_text = recent.to_record_text().value();
  // A task's score in the processing set is its claim time, so these two claims are 400 s and 100
  // s old.
  probe.command(RedisCommand{"ZADD", "agent:task_processing", now - 400, zombie_text});
  probe.command(RedisCommand{"ZADD", "agent:task_processing", now - 100, recent_text});

  auto log = std::make_shared<HandlerLog>();
  ::testing::internal::CaptureStdout();
  start(manager, log->handler());
  bool called = log->wait_for_call_of(zombie.id);
  bool acknowledged = probe.wait_until({"ZSCORE", "agent:task_processing", zombie_text},
                                       [](const RedisReply& reply) { return reply.is_nil(); });
  std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(called);
  EXPECT_TRUE(acknowledged);

  size_t zombie_lines = 0;
  // Counts non-overlapping occurrences by stepping past each match.
  for (size_t at = 0; (at = printed.find(kZombieLine, at)) != std::string::npos; at += kZombieLine.size()) ++zombie_lines;
  EXPECT_EQ(zombie_lines, 1u) << printed;
  // The requeue message must come before the task is triggered.
  EXPECT_LT(printed.find(kZombieLine), printed.find("[Daemon] Task triggered: " + zombie.id));
  EXPECT_EQ(ids_of(log->calls()), std::vector<std::string>{zombie.id});
  EXPECT_EQ(probe.command({"ZRANGE", "agent:task_processing", "0", "-1"}),
            RedisReply::array({RedisReply::bulk(recent_text)}));
  EXPECT_EQ(probe.command({"ZCARD", "agent:task_queue"}), RedisReply::integer(0));
}

// A failed task is pushed to the failed list as the queued text with only its status replaced.
// Field order, number formatting such as 2.5, and escaping must all survive the round trip.
TEST(TaskDaemon, RedisFailureCopyDiffersFromTheQueuedTextOnlyInStatus) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager manager = create_quietly(url);
  RedisProbe probe(url);
  ScheduledTask task =
      ScheduledTask::new_tool_execution("send_report", Json::parse(R"({"to":"ops","day":"mon","n":[1,2.5]})"),
                                        std::nullopt, 0)
          .value();
  add(manager, task);
  const std::string queued = probe.command({"ZRANGE", "agent:task_queue", "0", "0"}).elements().at(0).text();

  auto log = std::make_shared<HandlerLog>();
  // The error text holds quotes, so the copy must escape them inside JSON.
  start(manager, log->handler("tool exploded: \"quoted\" text"));
  ASSERT_TRUE(log->wait_for_call_of(task.id));
  ASSERT_TRUE(probe.wait_until({"LLEN", "agent:failed_tasks"}, is_integer(1)));
  const std::string failed = probe.command({"LINDEX", "agent:failed_tasks", "0"}).text();

  Json queued_json = Json::parse(queued), failed_json = Json::parse(failed);
  EXPECT_EQ(failed_json["status"], Json({{"Failed", "tool exploded: \"quoted\" text"}}));
  queued_json.erase("status");
  failed_json.erase("status");
  EXPECT_EQ(queued_json, failed_json);
  // Builds the expected text by swapping only the status member of the queued text, then requires
  // the two to be equal byte for byte.
  const std::string pending_member = "\"status\":\"Pending\"";
  std::string expected = queued;
  expected.replace(expected.find(pending_member), pending_member.size(),
                   "\"status\":{\"Failed\":\"tool exploded: \\\"quoted\\\" text\"}");
  EXPECT_EQ(failed, expected);
  EXPECT_TRUE(probe.wait_until({"ZCARD", "agent:task_processing"}, is_integer(0)));  // acknowledged anyway
}

// Two managers share one Redis queue. Three waves of 60 tasks, added through the managers in turn,
// must each be handled exactly once.
TEST(TaskDaemon, TwoDaemonsOnOneQueueHandleEveryTaskExactlyOnce) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager first = create_quietly(url);  // two managers stand in for two processes
  TaskManager second = create_quietly(url);
  RedisProbe probe(url);
  auto log = std::make_shared<HandlerLog>();
  start(first, log->handler());
  start(second, log->handler());

  constexpr size_t kWaves = 3, kPerWave = 60;
  std::set<std::string> ids;
  for (size_t wave = 0; wave < kWaves; ++wave) {
    for (size_t i = 0; i < kPerWave; ++i) {
      // Due times run from 0 to 59 s in the past.
      ScheduledTask task = task_due_in(-static_cast<int64_t>(i));
      ids.insert(task.id);
      add(wave % 2 == 0 ? first : second, std::move(task));
    }
    // Waits for the running total, so every task of a wave has run before the next wave is added.
    ASSERT_TRUE(log->wait_for_calls(ids.size()));
  }
  // Once both sets are empty nothing can be handed out again.
  ASSERT_TRUE(probe.wait_until({"ZCARD", "agent:task_processing"}, is_integer(0)));
  EXPECT_EQ(probe.command({"ZCARD", "agent:task_queue"}), RedisReply::integer(0));
  std::vector<ScheduledTask> calls = log->calls();
  EXPECT_EQ(calls.size(), ids.size());
  // calls_of counts calls for each id, so a task handed out twice would show 2.
  for (const auto& id : ids) EXPECT_EQ(log->calls_of(id), 1u) << id;
}

// posix_spawn passes this environment on to the worker.
extern "C" char** environ;

// The scheduler_worker test tool running as a second process, its standard output collected.
class WorkerProcess {
 public:
  // Expected next to the test binary, which is found through /proc/self/exe.
  static std::filesystem::path binary() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "scheduler_worker";
  }

  // The child's stdout is the pipe's write end. The parent closes its own copy of that end, so the
  // reader sees end of file once the child's copy closes.
  explicit WorkerProcess(const std::string& url) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string path = binary().string();
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(url.c_str()), nullptr};
    int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + path);
    }
    // The reader appends output as it arrives and wakes wait_for after each read; it ends when the
    // pipe closes.
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(mutex_);
        output_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
      ::close(fd);
    });
  }
  // The worker is killed and reaped first, so its end of the pipe closes and the reader thread can
  // finish before the join.
  ~WorkerProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
  }

  // Waits until the output holds `text`.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    // The predicate is rechecked after each notify, so text split across two reads is still found.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return output_.find(text) != std::string::npos; });
  }
  std::string output() {
    std::lock_guard lock(mutex_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
};

// One daemon here and one in a scheduler_worker process share a queue. Each of 300 tasks must be
// handled once, counted from the local handler log and the worker's triggered lines. The test is
// skipped when the worker binary is absent.
TEST(TaskDaemon, DaemonsInTwoProcessesHandleEveryTaskExactlyOnce) {
  if (!std::filesystem::exists(WorkerProcess::binary())) GTEST_SKIP() << "scheduler_worker is not built";
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager manager = create_quietly(url);
  RedisProbe probe(url);
  WorkerProcess worker(url);
  // Tasks are added only after the worker has printed its start line, so both daemons compete from
  // the first task.
  ASSERT_TRUE(worker.wait_for(std::string(kStartedLine)));
  auto log = std::make_shared<HandlerLog>();
  start(manager, log->handler());

  constexpr size_t kTasks = 300;
  std::vector<std::string> ids;
  for (size_t i = 0; i < kTasks; ++i) {
    // Due times cycle over 0 to 6 s in the past, so many tasks share a score.
    ScheduledTask task = task_due_in(-static_cast<int64_t>(i % 7));
    ids.push_back(task.id);
    add(manager, std::move(task));
  }
  // Every task finishes once somewhere: here (the handler log) or there (its completion line).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A multiset keeps duplicates, so a task the worker triggered twice would count twice.
  auto handled_by_worker = [&]() {
    std::multiset<std::string> handled;
    const std::string output = worker.output();
    for (const auto& id : triggered_ids(output)) handled.insert(id);
    return handled;
  };
  // Waits in 1 s steps until the combined count reaches 300 or 30 s pass; the assertions below
  // decide the outcome.
  while (log->calls().size() + handled_by_worker().size() < kTasks && std::chrono::steady_clock::now() < deadline) {
    log->wait_for_calls(log->calls().size() + 1, std::chrono::seconds(1));
  }
  ASSERT_TRUE(probe.wait_until({"ZCARD", "agent:task_processing"}, is_integer(0)));
  EXPECT_EQ(probe.command({"ZCARD", "agent:task_queue"}), RedisReply::integer(0));

  std::multiset<std::string> handled = handled_by_worker();
  for (const auto& id : ids_of(log->calls())) handled.insert(id);
  // A total of 300 together with a count of 1 for each id means no task was lost or repeated.
  EXPECT_EQ(handled.size(), kTasks);
  for (const auto& id : ids) EXPECT_EQ(handled.count(id), 1u) << id;
}

// On the in-process backend, a later pass does not dispatch a completed task again, a future task
// stays pending, and a task in another manager's map is never seen.
TEST(TaskDaemon, InProcessCompletedTaskStaysCompletedAndIsNotDispatchedAgain) {
  TaskManager manager = create_quietly(std::nullopt);
  TaskManager elsewhere = create_quietly(std::nullopt);
  auto log = std::make_shared<HandlerLog>();
  start(manager, log->handler());

  ScheduledTask first = task_due_in(0);
  ScheduledTask future = task_due_in(3600);
  ScheduledTask foreign = task_due_in(-5);
  add(manager, first);
  add(manager, future);
  add(elsewhere, foreign);  // another manager's map: never seen by this daemon
  ASSERT_TRUE(log->wait_for_call_of(first.id));
  // Waiting for completion makes the second task arrive after the first is marked completed.
  ASSERT_TRUE(wait_for_status(manager, first.id, TaskStatus::completed()));

  // A task added after the completion is taken by a later pass, which must skip the first.
  ScheduledTask second = task_due_in(0);
  add(manager, second);
  ASSERT_TRUE(log->wait_for_call_of(second.id));
  ASSERT_TRUE(wait_for_status(manager, second.id, TaskStatus::completed()));

  EXPECT_EQ(ids_of(log->calls()), (std::vector<std::string>{first.id, second.id}));
  EXPECT_EQ(stored_status(manager, first.id), TaskStatus::completed());
  EXPECT_EQ(stored_status(manager, future.id), TaskStatus::pending());
  // The foreign task is absent from this manager's map, not merely pending.
  EXPECT_EQ(stored_status(manager, foreign.id), std::nullopt);
  EXPECT_EQ(stored_status(elsewhere, foreign.id), TaskStatus::pending());
}

// A handler that parks until the test opens its gate, standing in for slow work.
struct Gate {
  std::mutex mutex;
  bool open = false;
  // Resumes of handlers that reached the gate before it opened.
  std::vector<Resume> parked;

  // The resumes are swapped out under the lock but called after it is released, so a resumed
  // handler can take the mutex again.
  void release() {
    std::vector<Resume> waiting;
    {
      std::lock_guard lock(mutex);
      open = true;
      waiting.swap(parked);
    }
    for (auto& resume : waiting) resume();
  }
};

// A handler that reaches an open gate resumes at once; otherwise its resume is parked until
// release. The check and the push share one lock, so a release cannot slip between them. raw stays
// valid because gate, a parameter, lives in the coroutine frame.
Task<Status> wait_at(std::shared_ptr<Gate> gate) {
  Gate* raw = gate.get();
  co_await suspend([raw](Resume resume) {
    std::lock_guard lock(raw->mutex);
    if (raw->open) resume();
    else raw->parked.push_back(std::move(resume));
  });
  co_return Status{};
}

Task<Status> succeed() { co_return Status{}; }

// For both backends, while the slow handler is parked, a quick task is still claimed and finished;
// releasing the gate then lets the slow one finish.
TEST(TaskDaemon, PassesAndOtherJobsGoOnWhileAHandlerIsSlow) {
  RedisServer server;
  for (std::optional<std::string> url : {std::optional<std::string>(), std::optional<std::string>(database_url(server))}) {
    SCOPED_TRACE(url ? "redis" : "in process");
    TaskManager manager = create_quietly(url);
    auto gate = std::make_shared<Gate>();
    auto log = std::make_shared<HandlerLog>();
    TaskHandler handler = [gate, log](ScheduledTask task) -> Task<Status> {
      log->record(task);
      // Only a task made with the prompt "slow" parks at the gate.
      if (std::get<AutonomousGoal>(task.action).prompt == "slow") return wait_at(gate);
      return succeed();
    };
    start(manager, handler);

    ScheduledTask slow = task_due_in(0, 0, "slow");
    add(manager, slow);
    ASSERT_TRUE(log->wait_for_call_of(slow.id));
    ScheduledTask quick = task_due_in(0);
    add(manager, quick);
    ASSERT_TRUE(log->wait_for_call_of(quick.id));
    if (!url) {
      ASSERT_TRUE(wait_for_status(manager, quick.id, TaskStatus::completed()));
      // In process, the slow task is still marked in progress while the quick one is already done.
      EXPECT_EQ(stored_status(manager, slow.id), TaskStatus::in_progress());
      gate->release();
      EXPECT_TRUE(wait_for_status(manager, slow.id, TaskStatus::completed()));
    } else {
      RedisProbe probe(*url);
      const std::string slow_text = slow.to_record_text().value();
      // On Redis, the slow task's claim is the only entry left in the processing set, so the quick
      // task was acknowledged around it.
      ASSERT_TRUE(probe.wait_until({"ZRANGE", "agent:task_processing", "0", "-1"}, [&](const RedisReply& reply) {
        return reply == RedisReply::array({RedisReply::bulk(slow_text)});
      }));
      gate->release();
      EXPECT_TRUE(probe.wait_until({"ZCARD", "agent:task_processing"}, is_integer(0)));
    }
  }
}

// When agent:task_processing holds a plain string, the claim fails and the pass returns nothing,
// but the task stays queued. Deleting the key lets the next pass claim it.
TEST(TaskDaemon, RedisClaimRefusedByTheProcessingKeyLeavesTheTaskQueued) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager manager = create_quietly(url);
  RedisProbe probe(url);
  ScheduledTask task = task_due_in(-1);
  add(manager, task);
  const std::string text = task.to_record_text().value();
  probe.command({"SET", "agent:task_processing", "written by another client"});

  // get_due_tasks is called directly, without a daemon, so each call is exactly one pass.
  EXPECT_TRUE(run([&] { return manager.get_due_tasks(); }).empty());
  EXPECT_EQ(probe.command({"ZRANGE", "agent:task_queue", "0", "-1"}), RedisReply::array({RedisReply::bulk(text)}));
  // Once the key is mended, the next pass hands the task out.
  probe.command({"DEL", "agent:task_processing"});
  auto due = run([&] { return manager.get_due_tasks(); });
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].task.id, task.id);
  EXPECT_EQ(probe.command({"ZCARD", "agent:task_queue"}), RedisReply::integer(0));
}

// With renewal every 20 ms, a claim whose score is pushed 200 s back is refreshed while the
// handler is parked. The task is then handled only once, never requeued as a zombie.
TEST(TaskDaemon, RedisRenewsTheClaimWhileTheHandlerRuns) {
  RedisServer server;
  const std::string url = database_url(server);
  TaskManager manager = create_quietly(url);
  RedisProbe probe(url);
  auto gate = std::make_shared<Gate>();
  auto log = std::make_shared<HandlerLog>();
  TaskHandler handler = [gate, log](ScheduledTask task) -> Task<Status> {
    log->record(task);
    return wait_at(gate);
  };
  start_task_daemon(testing::test_runtime().executor(), manager, handler,
                    ClaimRenewal{std::chrono::milliseconds(20)});
  ScheduledTask slow = task_due_in(0);
  add(manager, slow);
  ASSERT_TRUE(log->wait_for_call_of(slow.id));

  // As if claimed 200 s ago, well on the way to a zombie: a renewal makes the claim current again.
  const std::string text = slow.to_record_text().value();
  const int64_t long_ago = Timestamp::now().epoch_seconds() - 200;
  // XX updates only an existing member, so this backdates the claim and never adds one if it is
  // already gone.
  probe.command(RedisCommand{"ZADD", "agent:task_processing", "XX", long_ago, text});
  // ZSCORE returns the score as bulk text, which is parsed here.
  EXPECT_TRUE(probe.wait_until({"ZSCORE", "agent:task_processing", text}, [&](const RedisReply& score) {
    return score.is_bulk() && std::stoll(score.text()) > long_ago;
  }));

  gate->release();
  // Releasing the gate lets the handler finish, after which the claim is acknowledged.
  EXPECT_TRUE(probe.wait_until({"ZCARD", "agent:task_processing"}, is_integer(0)));
  EXPECT_EQ(probe.command({"ZCARD", "agent:task_queue"}), RedisReply::integer(0));
  EXPECT_EQ(log->calls_of(slow.id), 1u);
}

}  // namespace
}  // namespace orvane
