// Dispatch throughput of one task daemon on Redis: N due tasks are queued, one daemon is started,
// and the time runs from its first pass (one period after the start, when it first looks at the
// queue) to the last acknowledgement (both the queue and the processing set empty again), with a
// handler that returns at once. Driven by bench_scheduler_dispatch.py, which starts the server.
//
// Usage: bench_scheduler_dispatch <redis-url-without-database> [tasks] [rounds]
// Each round uses its own database, since daemons run until the process ends. The daemon's console
// lines go to /dev/null; the figures and the closing line go to the original standard output.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "net/redis_connection.hpp"
#include "runtime/runtime.hpp"
#include "schedule/task_daemon.hpp"
#include "schedule/task_manager.hpp"

namespace orvane {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultTasks = 10'000;
constexpr int kDefaultRounds = 3;
constexpr double kGoalTasksPerSecond = 5'000;
constexpr auto kPassPeriod = std::chrono::seconds(1);  // the daemon's timer before its first pass
constexpr auto kPollInterval = std::chrono::microseconds(500);
constexpr auto kRoundLimit = std::chrono::seconds(120);
constexpr size_t kLoadBatch = 1'000;
constexpr std::string_view kUsage = "usage: bench_scheduler_dispatch <redis-url> [tasks] [rounds]\n";

int report_fd = 1;

void report(const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(report_fd, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += static_cast<size_t>(n);
  }
}

struct Counters {
  std::atomic<int> calls{0};
  std::atomic<int64_t> first_call_ns{0};
  std::atomic<int64_t> last_call_ns{0};
};

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

Task<Status> done_at_once() { co_return Status{}; }

Task<Result<std::shared_ptr<RedisConnection>>> open_probe(std::string url) {
  auto info = parse_redis_url(url);
  if (!info.ok()) co_return Err(info.error());
  co_return co_await RedisConnection::open(std::move(info.value()));
}

// Queues `count` due tasks directly (loading is not measured), in pipelined batches.
Task<Status> load_tasks(std::shared_ptr<RedisConnection> connection, int count) {
  std::vector<RedisCommand> cleanup;
  cleanup.push_back(RedisCommand{"DEL", kTaskQueueKey, kTaskProcessingKey, kFailedTasksKey});
  auto cleaned = co_await connection->pipeline(std::move(cleanup));
  if (!cleaned.ok()) co_return Err(cleaned.error());
  const int64_t due = Timestamp::now().epoch_seconds() - 1;
  std::vector<RedisCommand> batch;
  for (int i = 0; i < count; ++i) {
    auto task = ScheduledTask::new_tool_execution("noop", Json{{"index", i}}, std::nullopt, int64_t{-1});
    if (!task.ok()) co_return Err(task.error().message);
    auto text = task->to_record_text();
    if (!text.ok()) co_return Err(text.error());
    batch.push_back(RedisCommand{"ZADD", kTaskQueueKey, due, text.value()});
    if (batch.size() == kLoadBatch || i + 1 == count) {
      auto replies = co_await connection->pipeline(std::move(batch));
      if (!replies.ok()) co_return Err(replies.error());
      batch = {};
    }
  }
  co_return Status{};
}

Task<Result<int64_t>> pending_members(std::shared_ptr<RedisConnection> connection) {
  std::vector<RedisCommand> counts;
  counts.push_back(RedisCommand{"ZCARD", kTaskQueueKey});
  counts.push_back(RedisCommand{"ZCARD", kTaskProcessingKey});
  auto replies = co_await connection->pipeline(std::move(counts));
  if (!replies.ok()) co_return Err(replies.error());
  co_return replies.value()[0].as_integer() + replies.value()[1].as_integer();
}

struct RoundFigures {
  double total_s = 0;      // first pass to last acknowledgement
  double claim_s = 0;      // first pass to the first handler call (the pass claims everything first)
  double dispatch_s = 0;   // first to last handler call
  double tasks_per_s = 0;
};

Result<RoundFigures> run_round(Runtime& runtime, const std::string& url, int tasks) {
  auto probe = runtime.block_on(
      [](std::string target) -> Task<std::optional<Result<std::shared_ptr<RedisConnection>>>> {
        co_return co_await open_probe(std::move(target));
      }(url));
  if (!probe->ok()) return Err("cannot connect: " + probe->error());
  std::shared_ptr<RedisConnection> connection = probe->value();
  Status loaded = runtime.block_on(load_tasks(connection, tasks));
  if (!loaded.ok()) return Err("loading failed: " + loaded.error());

  auto counters = std::make_shared<Counters>();
  TaskHandler handler = [counters](ScheduledTask) {
    int64_t at = now_ns();
    int64_t unset = 0;
    counters->first_call_ns.compare_exchange_strong(unset, at);
    counters->last_call_ns.store(at);
    counters->calls.fetch_add(1);
    return done_at_once();
  };
  TaskManager manager = TaskManager::create(url);
  const auto started = Clock::now();
  start_task_daemon(runtime.executor(), manager, handler);
  const auto first_pass = started + kPassPeriod;  // no pass can begin earlier

  std::this_thread::sleep_until(first_pass);
  for (;;) {
    if (Clock::now() - started > kRoundLimit) return Err(std::string("round did not finish in time"));
    if (counters->calls.load() >= tasks) {
      auto left = runtime.block_on(
          [](std::shared_ptr<RedisConnection> c) -> Task<std::optional<Result<int64_t>>> {
            co_return co_await pending_members(std::move(c));
          }(connection));
      if (!left->ok()) return Err("polling failed: " + left->error());
      if (left->value() == 0) break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  const auto finished = Clock::now();

  const double first_pass_ns = static_cast<double>(first_pass.time_since_epoch().count());
  RoundFigures figures;
  figures.total_s = std::chrono::duration<double>(finished - first_pass).count();
  figures.claim_s = (static_cast<double>(counters->first_call_ns.load()) - first_pass_ns) / 1e9;
  figures.dispatch_s = static_cast<double>(counters->last_call_ns.load() - counters->first_call_ns.load()) / 1e9;
  figures.tasks_per_s = tasks / figures.total_s;
  return figures;
}

int main_impl(int argc, char** argv) {
  if (argc < 2) {
    report(std::string(kUsage));
    return 2;
  }
  const std::string base_url = argv[1];
  const int tasks = argc > 2 ? std::atoi(argv[2]) : kDefaultTasks;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : kDefaultRounds;

  // The daemon prints two lines per task; keep them out of the report.
  report_fd = ::dup(1);
  int null_fd = ::open("/dev/null", O_WRONLY);
  if (report_fd < 0 || null_fd < 0 || ::dup2(null_fd, 1) < 0) return 1;
  ::close(null_fd);

  auto runtime = Runtime::create();
  if (!runtime.ok()) {
    report("runtime: " + runtime.error() + "\n");
    return 1;
  }
  std::vector<RoundFigures> all;
  for (int round = 0; round < rounds; ++round) {
    const std::string url = base_url + "/" + std::to_string(round + 1);
    auto figures = run_round(*runtime.value(), url, tasks);
    if (!figures.ok()) {
      report("round " + std::to_string(round + 1) + ": " + figures.error() + "\n");
      return 1;
    }
    char line[200];
    std::snprintf(line, sizeof line,
                  "  round %d: %d tasks in %.3f s = %.0f tasks/s (claim pass %.3f s, handler calls %.3f s)\n",
                  round + 1, tasks, figures->total_s, figures->tasks_per_s, figures->claim_s, figures->dispatch_s);
    report(line);
    all.push_back(figures.value());
  }
  std::sort(all.begin(), all.end(),
            [](const RoundFigures& a, const RoundFigures& b) { return a.tasks_per_s < b.tasks_per_s; });
  const RoundFigures& median = all[all.size() / 2];
  char line[400];
  std::snprintf(line, sizeof line,
                "scheduler_dispatch: %.2fx the 5,000 tasks/s goal (median of %d rounds: %d due tasks claimed, "
                "handled and acknowledged in %.3f s from the first pass = %.0f tasks/s; claim pass %.3f s, "
                "handler calls spread over %.3f s; one daemon, one connection, loopback redis-server)\n",
                median.tasks_per_s / kGoalTasksPerSecond, rounds, tasks, median.total_s, median.tasks_per_s,
                median.claim_s, median.dispatch_s);
  report(line);
  return 0;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) { return orvane::main_impl(argc, argv); }
