// Helpers for the scheduler tests: running a coroutine on the shared test runtime, managers on a
// database of their own, raw Redis commands on a connection of the test's own, a handler that
// records what the daemon hands it, and reading the daemon's console lines.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/redis_connection.hpp"
#include "net/redis_reply.hpp"
#include "support/redis_server.hpp"
#include "support/test_runtime.hpp"
#include "schedule/task_daemon.hpp"
#include "schedule/task_manager.hpp"

namespace orvane::testing {

// Runs `body()` (a coroutine factory) to its end on the test thread.
template <typename Body>
auto run(Body body) {
  using Value = typename decltype(body())::value_type;
  if constexpr (std::is_void_v<Value>) {
    test_runtime().block_on(body());
  } else {
    auto wrapped = [](Body& factory) -> Task<std::optional<Value>> { co_return co_await factory(); };
    return std::move(*test_runtime().block_on(wrapped(body)));
  }
}

// A database number not used by an earlier test of this process. Daemons never stop, so one left
// from an earlier test could meet a later server that happens to get the same port; separate
// databases keep them apart.
int fresh_database();

// The URL of `server` with a fresh database.
std::string database_url(const RedisServer& server);

// TaskManager::create without its backend line on standard output.
TaskManager create_quietly(std::optional<std::string> url);

// The stored status of task `id` in an in-process manager's map; nullopt when it is not there.
std::optional<TaskStatus> stored_status(const TaskManager& manager, const std::string& id);

// The test's own connection for setting up and inspecting keys.
class RedisProbe {
 public:
  explicit RedisProbe(const std::string& url);
  RedisReply command(RedisCommand command);
  // Polls `condition` (a command and a check of its reply) until it holds or `limit` passes.
  bool wait_until(const RedisCommand& command, const std::function<bool(const RedisReply&)>& holds,
                  std::chrono::seconds limit = std::chrono::seconds(20));

 private:
  std::shared_ptr<RedisConnection> connection_;
};

// Records every handler call (in call order, which is dispatch order) and every finished run.
class HandlerLog : public std::enable_shared_from_this<HandlerLog> {
 public:
  // Hold it in a std::shared_ptr: the handler keeps the log alive as long as its daemon runs.
  // A handler that records the call and then succeeds, or fails with `failure` when given.
  TaskHandler handler(std::optional<std::string> failure = std::nullopt);

  // Waits until at least `count` calls were made; false after `limit`.
  bool wait_for_calls(size_t count, std::chrono::seconds limit = std::chrono::seconds(20));
  bool wait_for_call_of(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(20));
  std::vector<ScheduledTask> calls();
  size_t calls_of(const std::string& id);

  void record(const ScheduledTask& task);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ScheduledTask> calls_;
};

// The ids of the "[Daemon] Task triggered: " lines of `output`, in order.
std::vector<std::string> triggered_ids(const std::string& output);

// The lines of `output` (each with its newline) that name one of `ids` or are exactly `line`, in
// order. Daemons never stop, so a capture also holds what daemons started earlier print
// meanwhile; this keeps what concerns the caller's own tasks.
std::string lines_about(const std::string& output, const std::vector<std::string>& ids, std::string_view line);

// Ends the current standard output capture and returns what it holds, less the outcome lines
// ("[TaskManager] Task <id> completed." or "... failed: ...") of tasks not among `own_ids`: a job
// of a daemon from an earlier test in this process may finish late and print into the capture.
std::string captured_stdout(const std::vector<std::string>& own_ids = {});

// A task due `seconds_from_now` from now (negative: overdue), with an extra `nanos`.
ScheduledTask task_due_in(int64_t seconds_from_now, uint32_t nanos = 0, std::string prompt = "goal");

}  // namespace orvane::testing
