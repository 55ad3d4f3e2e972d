// RedisHistory throughput and latency. Driven by bench_redis_history.py, which starts the server,
// runs the redis-py peer with the same commands and prints the comparison; prints one JSON line
// per phase:
//   add          <adds> add_message calls one after another (RPUSH, EXPIRE when a TTL is given)
//   read         <reads> get_history calls of a <history> message session (LRANGE + parsing)
//   add_on_worker  the add loop as a task on the runtime's workers
//   add_100      <adds> add_message calls, 100 in flight on the store's one connection
//   read_100     <reads> get_history calls, 100 in flight
//
// Usage: bench_redis_history <redis-url> <ttl-seconds|none> <adds> <reads> <history>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "memory/redis_history.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "util/console.hpp"
#include "util/json.hpp"

namespace orvane {
namespace {

constexpr std::string_view kUsage =
    "usage: bench_redis_history <redis-url> <ttl-seconds|none> <adds> <reads> <history>\n";
constexpr std::string_view kAddSession = "bench-add";
constexpr std::string_view kReadSession = "bench-read";
constexpr int kInFlight = 100;
using Clock = std::chrono::steady_clock;

// The same texts the Python peer sends (see message_text in bench_redis_history.py).
Message bench_message(int index) {
  std::string text = "message " + std::to_string(index) + ": ";
  while (text.size() < 200) text += "the quick brown fox jumps over the lazy dog ";
  return index % 2 == 0 ? Message::user(std::move(text))
                        : Message{Role::Assistant, std::move(text), std::nullopt, std::nullopt};
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Json failure(const std::string& phase, const std::string& error) { return Json{{"phase", phase}, {"error", error}}; }

Task<Json> sequential_adds(std::shared_ptr<RedisHistory> store, int count) {
  if (auto cleared = co_await store->clear(std::string(kAddSession)); !cleared.ok()) co_return failure("add", cleared.error());
  std::vector<Message> messages;
  for (int i = 0; i < 16; ++i) messages.push_back(bench_message(i));
  auto started = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto added = co_await store->add_message(std::string(kAddSession), messages[static_cast<size_t>(i % 16)]);
    if (!added.ok()) co_return failure("add", added.error());
  }
  double seconds = seconds_since(started);
  co_return Json{{"phase", "add"}, {"operations", count}, {"ops_per_s", count / seconds}};
}

// The same loop as a task on the runtime's workers (how tool calls and jobs run), instead of on the
// thread inside block_on (how a Python call drives a run).
Task<Json> sequential_adds_on_worker(Runtime& runtime, std::shared_ptr<RedisHistory> store, int count) {
  auto joined = co_await spawn(runtime.executor(), sequential_adds(store, count)).join();
  if (!joined.ok()) co_return failure("add_on_worker", joined.error().text);
  Json result = std::move(joined).value();
  result["phase"] = "add_on_worker";
  co_return result;
}

Task<Json> sequential_reads(std::shared_ptr<RedisHistory> store, int count, size_t history) {
  auto started = Clock::now();
  size_t read = 0;
  for (int i = 0; i < count; ++i) {
    auto messages = co_await store->get_history(std::string(kReadSession));
    if (!messages.ok()) co_return failure("read", messages.error());
    read += messages->size();
  }
  double seconds = seconds_since(started);
  if (read != history * static_cast<size_t>(count)) co_return failure("read", "short history");
  co_return Json{{"phase", "read"}, {"operations", count}, {"ops_per_s", count / seconds}};
}

// One of the tasks keeping 100 operations in flight: `count` operations, each timed.
Task<std::vector<double>> timed_loop(std::shared_ptr<RedisHistory> store, bool reads, int task, int count) {
  std::vector<double> latencies;
  latencies.reserve(static_cast<size_t>(count));
  const Message message = bench_message(task);
  const std::string session = "bench-concurrent-" + std::to_string(task);
  for (int i = 0; i < count; ++i) {
    auto started = Clock::now();
    bool ok = false;
    if (reads) {
      ok = (co_await store->get_history(std::string(kReadSession))).ok();
    } else {
      ok = (co_await store->add_message(session, message)).ok();
    }
    if (!ok) co_return std::vector<double>{};
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - started).count());
  }
  co_return latencies;
}

double percentile(const std::vector<double>& sorted, double fraction) {
  return sorted[std::min(sorted.size() - 1, static_cast<size_t>(fraction * static_cast<double>(sorted.size())))];
}

Task<Json> concurrent(Runtime& runtime, std::shared_ptr<RedisHistory> store, bool reads, int operations) {
  const std::string phase = reads ? "read_100" : "add_100";
  const int per_task = std::max(1, operations / kInFlight);
  auto started = Clock::now();
  std::vector<JoinHandle<std::vector<double>>> handles;
  for (int task = 0; task < kInFlight; ++task) {
    handles.push_back(spawn(runtime.executor(), timed_loop(store, reads, task, per_task)));
  }
  std::vector<double> all;
  for (auto& handle : handles) {
    auto joined = co_await handle.join();
    if (!joined.ok() || joined.value().empty()) co_return failure(phase, "an operation failed");
    all.insert(all.end(), joined.value().begin(), joined.value().end());
  }
  double seconds = seconds_since(started);
  std::sort(all.begin(), all.end());
  co_return Json{{"phase", phase},
                 {"operations", all.size()},
                 {"ops_per_s", static_cast<double>(all.size()) / seconds},
                 {"p50_us", percentile(all, 0.50)},
                 {"p99_us", percentile(all, 0.99)}};
}

int run(int argc, char** argv) {
  if (argc != 6) {
    console::err(kUsage);
    return 2;
  }
  std::optional<uint64_t> ttl;
  if (std::string_view(argv[2]) != "none") ttl = std::strtoull(argv[2], nullptr, 10);
  const int adds = std::atoi(argv[3]);
  const int reads = std::atoi(argv[4]);
  const int history = std::atoi(argv[5]);
  // The runtime outlives the store: the store's connection lives on the runtime's workers.
  auto runtime = std::move(Runtime::create().value());
  auto store = RedisHistory::create(argv[1], ttl);
  if (!store.ok()) {
    console::err(store.error() + "\n");
    return 1;
  }

  std::vector<Message> session;
  for (int i = 0; i < history; ++i) session.push_back(bench_message(i));
  auto seeded = runtime->block_on([](std::shared_ptr<RedisHistory> store, std::vector<Message> session) -> Task<std::string> {
    auto written = co_await store->set_history(std::string(kReadSession), std::move(session));
    co_return written.ok() ? std::string() : written.error();
  }(store.value(), std::move(session)));
  if (!seeded.empty()) {
    console::err(seeded + "\n");
    return 1;
  }

  // Warm-up: the connection, the loops, the allocator.
  (void)runtime->block_on(sequential_adds(store.value(), 500));
  std::vector<Json> results = {
      runtime->block_on(sequential_adds(store.value(), adds)),
      runtime->block_on(sequential_reads(store.value(), reads, static_cast<size_t>(history))),
      runtime->block_on(sequential_adds_on_worker(*runtime, store.value(), adds)),
      runtime->block_on(concurrent(*runtime, store.value(), false, adds)),
      runtime->block_on(concurrent(*runtime, store.value(), true, reads * 10)),
  };
  for (const Json& result : results) console::out(dump_compact(result) + "\n");
  return 0;
}

}  // namespace
}  // namespace orvane

int main(int argc, char** argv) { return orvane::run(argc, argv); }
