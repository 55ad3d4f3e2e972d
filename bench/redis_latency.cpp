// Latency of PING round trips over one multiplexed RedisConnection, with a given number of
// operations in flight at once. Driven by bench_redis_latency.py, which starts the server and
// measures the peers; prints one JSON line per concurrency level.
//
// Usage: bench_redis_latency <redis-url> <operations> <concurrency>...
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/redis_connection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "util/console.hpp"
#include "util/json.hpp"

namespace orvane {
namespace {

constexpr std::string_view kUsage = "usage: bench_redis_latency <redis-url> <operations> <concurrency>...\n";
using Clock = std::chrono::steady_clock;

// Issues `count` PINGs one after another and records each round trip in microseconds.
Task<std::vector<double>> ping_loop(std::shared_ptr<RedisConnection> connection, int count) {
  std::vector<double> latencies;
  latencies.reserve(count);
  for (int i = 0; i < count; ++i) {
    auto started = Clock::now();
    auto reply = co_await connection->command({"PING"});
    auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - started).count();
    if (!reply.ok() || !reply->is_status()) co_return std::vector<double>{};
    latencies.push_back(elapsed);
  }
  co_return latencies;
}

double percentile(std::vector<double>& sorted, double fraction) {
  size_t index = std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())));
  return sorted[index];
}

Task<Json> measure(Runtime& runtime, std::shared_ptr<RedisConnection> connection, int operations, int concurrency) {
  const int per_task = std::max(1, operations / concurrency);
  auto started = Clock::now();
  std::vector<JoinHandle<std::vector<double>>> handles;
  for (int task = 0; task < concurrency; ++task) {
    handles.push_back(spawn(runtime.executor(), ping_loop(connection, per_task)));
  }
  std::vector<double> all;
  bool failed = false;
  for (auto& handle : handles) {
    auto joined = co_await handle.join();
    if (!joined.ok() || joined.value().empty()) {
      failed = true;
      continue;
    }
    all.insert(all.end(), joined.value().begin(), joined.value().end());
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  if (failed || all.empty()) co_return Json{{"error", "a PING failed"}};
  std::sort(all.begin(), all.end());
  co_return Json{{"concurrency", concurrency},
                 {"operations", all.size()},
                 {"p50_us", percentile(all, 0.50)},
                 {"p99_us", percentile(all, 0.99)},
                 {"ops_per_s", static_cast<double>(all.size()) / seconds}};
}

int run(int argc, char** argv) {
  if (argc < 4) {
    console::err(kUsage);
    return 2;
  }
  auto info = parse_redis_url(argv[1]);
  if (!info.ok()) {
    console::err(info.error() + "\n");
    return 1;
  }
  const int operations = std::atoi(argv[2]);
  auto runtime = std::move(Runtime::create().value());
  auto opened = runtime->block_on([&]() -> Task<std::optional<Result<std::shared_ptr<RedisConnection>>>> {
    co_return co_await RedisConnection::open(info.value());
  }());
  if (!opened->ok()) {
    console::err(opened->error() + "\n");
    return 1;
  }
  auto connection = opened->value();
  // Warm-up: the loops, the allocator and the server's client buffers.
  runtime->block_on(measure(*runtime, connection, 2000, 10));
  for (int i = 3; i < argc; ++i) {
    Json figures = runtime->block_on(measure(*runtime, connection, operations, std::atoi(argv[i])));
    console::out(dump_compact(figures) + "\n");
  }
  return 0;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) { return orvane::run(argc, argv); }
