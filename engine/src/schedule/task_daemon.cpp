// The daemon: the endless one-second loop, the job that finishes one due task, and the pass that
// collects due tasks (zombie re-queueing and atomic claims in Redis, a locked scan in process).
#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "schedule/claim_script.hpp"
#include "schedule/task_manager.hpp"
#include "util/text_template.hpp"
#include "util/console.hpp"

namespace orvane {
namespace {

constexpr std::string_view kDaemonStarted = "[Daemon] Background task manager started.\n";
constexpr std::string_view kTaskTriggered = "[Daemon] Task triggered: {}\n";
constexpr std::string_view kZombieRequeued = "[TaskManager] 🧟 Zombie task detected! Re-queueing for retry.\n";
constexpr std::string_view kNoCurrentRuntime = "No runtime is current for the caller";
// What a job records when the handler breaks its contract by throwing instead of returning an
// error text.
constexpr std::string_view kHandlerThrew = "Task handler failed abnormally: {}";

constexpr auto kPassPeriod = std::chrono::seconds(1);
// A claimed task still unacknowledged this long is presumed lost with its daemon.
constexpr int64_t kZombieAfterSeconds = 300;
constexpr std::string_view kNoScriptPrefix = "NOSCRIPT";
// Most claim script invocations sent in one pipelined write.
constexpr size_t kMaxClaimRound = 128;

using SharedHandler = std::shared_ptr<const TaskHandler>;

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return thrown.what();
  } catch (...) {
    return "unknown exception";
  }
}

Task<Status> failed_at_once(std::string text) { co_return Err(std::move(text)); }

// Waits for the handler's outcome, then acknowledges (whatever the outcome) and records it. The
// handler is held so that its state outlives the pending operation.
Task<void> run_job(TaskManager manager, DueTask due, Task<Status> pending, SharedHandler handler) {
  Status outcome;
  std::exception_ptr thrown;
  try {
    outcome = co_await std::move(pending);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) outcome = Err(fill_template(kHandlerThrew, {exception_text(thrown)}));
  co_await manager.ack_task(due.raw_text);
  TaskStatus status = outcome.ok() ? TaskStatus::completed() : TaskStatus::failed(std::move(outcome.error()));
  co_await manager.update_status(due.task, std::move(status));
  (void)handler;
}

Task<void> run_loop(TaskManager manager, SharedHandler handler, Executor executor) {
  console::out(kDaemonStarted);
  for (;;) {
    co_await sleep_for(kPassPeriod);
    std::vector<DueTask> due;
    try {
      due = co_await manager.get_due_tasks();
    } catch (...) {
      continue;  // a failed pass never ends the loop; the next one tries again
    }
    for (DueTask& item : due) {
      console::out(fill_template(kTaskTriggered, {item.task.id}));
      std::optional<Task<Status>> pending;
      try {
        pending.emplace((*handler)(item.task));
      } catch (...) {
        pending.emplace(failed_at_once(fill_template(kHandlerThrew, {exception_text(std::current_exception())})));
      }
      spawn_detached(executor, run_job(manager, std::move(item), std::move(*pending), handler));
    }
  }
}

// Moves members claimed `kZombieAfterSeconds` or more ago back into the queue. Only the caller
// whose ZREM removed a member re-queues it, so two daemons cannot both do it.
Task<void> requeue_zombies(std::shared_ptr<RedisConnection> connection, std::string queue_key,
                           std::string processing_key, int64_t now) {
  RedisCommand stale_query{"ZRANGEBYSCORE", processing_key, int64_t{0}, now - kZombieAfterSeconds};
  auto stale = co_await connection->command(std::move(stale_query));
  if (!stale.ok() || !stale->is_array()) co_return;
  for (const RedisReply& member : stale->elements()) {
    RedisCommand zrem{"ZREM", processing_key, member.text()};
    auto removed = co_await connection->command(std::move(zrem));
    if (!removed.ok() || !removed->is_integer() || removed->as_integer() < 1) continue;
    console::out(kZombieRequeued);
    RedisCommand requeue{"ZADD", queue_key, now, member.text()};
    auto ignored = co_await connection->command(std::move(requeue));
    (void)ignored;
  }
}

// The outcome of one pipelined round of claim script invocations.
struct ClaimRound {
  std::vector<std::string> members;  // claimed, in claim order
  bool exhausted = false;            // a nil, a failure or a refusal: claiming stops
  bool script_missing = false;       // the server answered NOSCRIPT
};

// Invokes the claim script `count` times in one pipelined write. Each invocation is atomic and
// claims at most one task, so sending several at once only saves round trips: once nothing is due
// the rest answer nil. Every member returned is claimed and must be handed on.
Task<ClaimRound> claim_round(std::shared_ptr<RedisConnection> connection, std::string queue_key,
                             std::string processing_key, int64_t now, size_t count) {
  std::vector<RedisCommand> invocations;
  invocations.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    invocations.push_back(RedisCommand{"EVALSHA", kClaimScriptSha1, 2, queue_key, processing_key, now, now});
  }
  ClaimRound round;
  auto replies = co_await connection->pipeline(std::move(invocations));
  if (!replies.ok()) {
    round.exhausted = true;
    co_return round;
  }
  for (const RedisReply& reply : replies.value()) {
    if (reply.is_bulk()) {
      round.members.push_back(reply.text());
      continue;
    }
    round.exhausted = true;
    if (reply.is_error() && std::string_view(reply.text()).starts_with(kNoScriptPrefix)) round.script_missing = true;
  }
  co_return round;
}

Task<bool> load_claim_script(std::shared_ptr<RedisConnection> connection) {
  RedisCommand load{"SCRIPT", "LOAD", kClaimScript};
  auto loaded = co_await connection->command(std::move(load));
  co_return loaded.ok() && !loaded->is_error();
}

}  // namespace

void TaskManager::start_daemon(Executor executor, TaskManager manager, TaskHandler handler) {
  auto shared = std::make_shared<const TaskHandler>(std::move(handler));
  spawn_detached(executor, run_loop(std::move(manager), std::move(shared), executor));
}

Status TaskManager::start_daemon(TaskManager manager, TaskHandler handler) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return Err(std::string(kNoCurrentRuntime));
  start_daemon(runtime->executor(), std::move(manager), std::move(handler));
  return Status{};
}

Task<std::vector<DueTask>> TaskManager::get_due_tasks() const {
  std::vector<DueTask> due;
  if (const InMemoryBackend* memory = in_memory_backend()) {
    due = co_await take_due_in_memory_tasks(*memory);
  } else {
    due = co_await claim_due_redis_tasks(*redis_backend());
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const DueTask& a, const DueTask& b) { return a.task.execute_at < b.task.execute_at; });
  co_return due;
}

Task<std::vector<DueTask>> TaskManager::take_due_in_memory_tasks(const InMemoryBackend& memory) const {
  const Timestamp now = Timestamp::now();
  std::vector<DueTask> due;
  std::shared_ptr<InMemoryTasks> tasks = memory.tasks;
  auto writer = co_await tasks->write();
  for (auto& [id, task] : *writer) {
    if (task.status.kind() != TaskStatus::Kind::kPending || task.execute_at > now) continue;
    task.status = TaskStatus::in_progress();
    due.push_back(DueTask{task, std::string()});
  }
  co_return due;
}

Task<std::vector<DueTask>> TaskManager::claim_due_redis_tasks(const RedisBackend& redis) const {
  const int64_t now = Timestamp::now().epoch_seconds();
  std::vector<DueTask> due;
  auto opened = co_await get_redis_conn();
  if (!opened.ok()) co_return due;
  std::shared_ptr<RedisConnection> connection = std::move(opened).value();
  co_await requeue_zombies(connection, redis.queue_key, redis.processing_key, now);
  // One invocation first (an idle pass costs one round trip), then doubling rounds while every
  // invocation claims something.
  size_t round_size = 1;
  bool script_loaded = false;
  for (;;) {
    ClaimRound round = co_await claim_round(connection, redis.queue_key, redis.processing_key, now, round_size);
    for (std::string& text : round.members) {
      auto task = ScheduledTask::from_record_text(text);
      if (task.ok()) {
        due.push_back(DueTask{std::move(task).value(), std::move(text)});
      } else {
        co_await ack_task(std::move(text));  // an unreadable record is dropped, reported nowhere
      }
    }
    if (round.script_missing && !script_loaded) {
      script_loaded = true;  // loaded once per pass; a second refusal ends the claiming
      if (!co_await load_claim_script(connection)) break;
      continue;
    }
    if (round.exhausted) break;
    round_size = std::min(round_size * 2, kMaxClaimRound);
  }
  co_return due;
}

}  // namespace orvane
