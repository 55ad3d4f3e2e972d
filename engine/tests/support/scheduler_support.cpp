/*
 * Test helpers for the task scheduler, all built on a blocking run() over the shared test runtime.
 * They provide a raw Redis connection for setting up and polling keys, and a thread-safe log that
 * handlers append to and tests wait on through a condition variable. They also hand out per-test
 * database numbers and filter captured standard output by fixed console prefixes and task ids.
 */
#include "support/scheduler_support.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace orvane::testing {
namespace {

constexpr std::string_view kTriggeredPrefix = "[Daemon] Task triggered: ";
constexpr std::string_view kOutcomePrefix = "[TaskManager] Task ";
constexpr auto kPollInterval = std::chrono::milliseconds(20);

// A URL parse error becomes the same kind of Err as a failed connection, so callers check one
// result.
Task<Result<std::shared_ptr<RedisConnection>>> open_url(std::string url) {
  auto info = parse_redis_url(url);
  if (!info.ok()) co_return Err(info.error());
  co_return co_await RedisConnection::open(std::move(info.value()));
}

Task<Status> finish_run(std::optional<std::string> failure) {
  if (failure) co_return Err(std::move(*failure));
  co_return Status{};
}

// The lines of `output` (each with its newline) for which `keep` holds, in order.
template <typename Keep>
std::string kept_lines(const std::string& output, Keep keep) {
  std::string kept;
  size_t at = 0;
  while (at < output.size()) {
    size_t end = output.find('\n', at);
    // A final line without a newline runs to the end of the output and is kept without one.
    end = end == std::string::npos ? output.size() : end + 1;
    const std::string_view line = std::string_view(output).substr(at, end - at);
    if (keep(line)) kept.append(line);
    at = end;
  }
  return kept;
}

}  // namespace

int fresh_database() {
  static std::atomic<int> next{1};
  // Yields 1, 2, …, 15, then 0 on the 16th call and 1 again on the 17th; the atomic keeps
  // concurrent calls distinct.
  return next++ % 16;
}

std::string database_url(const RedisServer& server) {
  return server.url("/" + std::to_string(fresh_database()));
}

TaskManager create_quietly(std::optional<std::string> url) {
  ::testing::internal::CaptureStdout();
  TaskManager manager = TaskManager::create(std::move(url));
  ::testing::internal::GetCapturedStdout();
  return manager;
}

std::optional<TaskStatus> stored_status(const TaskManager& manager, const std::string& id) {
  InMemoryTasks& tasks = manager.in_memory_backend()->tasks();
  return run([&]() -> Task<std::optional<TaskStatus>> {
    auto reader = co_await tasks.read();
    auto found = reader->find(id);
    if (found == reader->end()) co_return std::nullopt;
    co_return found->second.status;
  });
}

RedisProbe::RedisProbe(const std::string& url) {
  // run blocks until the coroutine ends, so the lambda's reference to `url` stays valid
  // throughout.
  auto opened = run([&]() { return open_url(url); });
  if (!opened.ok()) throw std::runtime_error("probe connection failed: " + opened.error());
  connection_ = opened.value();
}

RedisReply RedisProbe::command(RedisCommand command) {
  RedisConnection* connection = connection_.get();
  auto reply = run([&]() { return connection->command(command); });
  if (!reply.ok()) throw std::runtime_error("probe command failed: " + reply.error());
  return reply.value();
}

bool RedisProbe::wait_until(const RedisCommand& query, const std::function<bool(const RedisReply&)>& holds,
                            std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The query runs before the deadline check, so it runs at least once, and the last poll may come
  // up to one interval past the deadline.
  while (!holds(command(query))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

TaskHandler HandlerLog::handler(std::optional<std::string> failure) {
  // shared_from_this requires the log to be owned by a std::shared_ptr already; the captured
  // pointer keeps it alive while a daemon holds the handler.
  return [log = shared_from_this(), failure](ScheduledTask task) {
    log->record(task);
    return finish_run(failure);
  };
}

void HandlerLog::record(const ScheduledTask& task) {
  std::lock_guard lock(mutex_);
  calls_.push_back(task);
  changed_.notify_all();
}

bool HandlerLog::wait_for_calls(size_t count, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate form returns at once when enough calls are already in and rechecks after
  // spurious wakeups.
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

bool HandlerLog::wait_for_call_of(const std::string& id, std::chrono::seconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    for (const auto& task : calls_) {
      if (task.id == id) return true;
    }
    return false;
  });
}

std::vector<ScheduledTask> HandlerLog::calls() {
  std::lock_guard lock(mutex_);
  return calls_;
}

size_t HandlerLog::calls_of(const std::string& id) {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const auto& task : calls_) count += task.id == id ? 1 : 0;
  return count;
}

std::vector<std::string> triggered_ids(const std::string& output) {
  std::vector<std::string> ids;
  size_t at = 0;
  // Each id runs from the end of the prefix to the next newline, e.g. "[Daemon] Task triggered:
  // t1\n" yields "t1"; without a final newline it runs to the end and the search stops.
  while ((at = output.find(kTriggeredPrefix, at)) != std::string::npos) {
    at += kTriggeredPrefix.size();
    size_t end = output.find('\n', at);
    ids.push_back(output.substr(at, end - at));
    at = end;
  }
  return ids;
}

std::string lines_about(const std::string& output, const std::vector<std::string>& ids, std::string_view line) {
  return kept_lines(output, [&](std::string_view current) {
    if (current == line) return true;
    for (const auto& id : ids) {
      // Matching is by substring, so an id contained in another id also matches that id's lines.
      if (current.find(id) != std::string_view::npos) return true;
    }
    return false;
  });
}

std::string captured_stdout(const std::vector<std::string>& own_ids) {
  return kept_lines(::testing::internal::GetCapturedStdout(), [&](std::string_view line) {
    if (!line.starts_with(kOutcomePrefix)) return true;
    std::string_view rest = line.substr(kOutcomePrefix.size());
    // E.g. "[TaskManager] Task t7 failed: boom\n" gives id "t7" and rest " failed: boom\n", an
    // outcome line kept only if t7 is in own_ids.
    const std::string_view id = rest.substr(0, rest.find(' '));
    rest.remove_prefix(id.size());
    const bool outcome = rest == " completed.\n" || rest.starts_with(" failed: ");
    return !outcome || std::find(own_ids.begin(), own_ids.end(), id) != own_ids.end();
  });
}

ScheduledTask task_due_in(int64_t seconds_from_now, uint32_t nanos, std::string prompt) {
  auto task = ScheduledTask::new_autonomous(std::move(prompt), std::nullopt, int64_t{0});
  if (!task.ok()) throw std::runtime_error(task.error().message);
  const Timestamp now = Timestamp::now();
  // The sub-second part of now is dropped before adding nanos; e.g. -5 puts execute_at five whole
  // seconds before now.
  task->execute_at = *Timestamp::from_epoch(now.epoch_seconds() + seconds_from_now, nanos);
  return std::move(task).value();
}

}  // namespace orvane::testing
