#include "support/scheduler_support.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace orvane::testing {
namespace {

constexpr std::string_view kTriggeredPrefix = "[Daemon] Task triggered: ";
constexpr auto kPollInterval = std::chrono::milliseconds(20);

Task<Result<std::shared_ptr<RedisConnection>>> open_url(std::string url) {
  auto info = parse_redis_url(url);
  if (!info.ok()) co_return Err(info.error());
  co_return co_await RedisConnection::open(std::move(info.value()));
}

Task<Status> finish_run(std::optional<std::string> failure) {
  if (failure) co_return Err(std::move(*failure));
  co_return Status{};
}

}  // namespace

int fresh_database() {
  static std::atomic<int> next{1};
  return next++ % 16;
}

RedisProbe::RedisProbe(const std::string& url) {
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
  while (!holds(command(query))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

TaskHandler HandlerLog::handler(std::optional<std::string> failure) {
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
  while ((at = output.find(kTriggeredPrefix, at)) != std::string::npos) {
    at += kTriggeredPrefix.size();
    size_t end = output.find('\n', at);
    ids.push_back(output.substr(at, end - at));
    at = end;
  }
  return ids;
}

ScheduledTask task_due_in(int64_t seconds_from_now, uint32_t nanos, std::string prompt) {
  auto task = ScheduledTask::new_autonomous(std::move(prompt), std::nullopt, int64_t{0});
  if (!task.ok()) throw std::runtime_error(task.error().message);
  const Timestamp now = Timestamp::now();
  task->execute_at = *Timestamp::from_epoch(now.epoch_seconds() + seconds_from_now, nanos);
  return std::move(task).value();
}

}  // namespace orvane::testing
