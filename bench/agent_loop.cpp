// Native side of the agent-loop benchmark: runs a three-step tool conversation against the
// model server at <url>, first <runs> times one after another (CPU time of this process per
// model step), then <concurrent> runs at once (throughput).
// Prints "steps=<n> cpu_us_per_step=<x> sequential_runs_per_s=<y> concurrent_runs_per_s=<z>".
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "agent/agent.hpp"
#include "memory/in_memory_history.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"

using namespace orvane;

namespace {

class EchoTool : public Tool {
 public:
  std::string name() const override { return "lookup"; }
  std::string description() const override { return "Looks a thing up."; }
  Json schema() const override {
    return Json{{"type", "object"}, {"properties", Json{{"q", Json{{"type", "string"}}}}}, {"required", Json::array({"q"})}};
  }
  Task<Result<std::string, AgentError>> execute(Json arguments) override { co_return "result for " + arguments.dump(); }
};

// Sums user and system CPU time of the whole process, over all its threads, in seconds; whole
// seconds and microseconds are added separately, e.g. 1 s 200000 µs user plus 0 s 300000 µs system
// gives 1.5.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <chat url> <runs> <concurrent>\n", argv[0]);
    return 2;
  }
  const int runs = std::atoi(argv[2]);
  const int concurrent = std::atoi(argv[3]);
  auto runtime = std::move(Runtime::create().value());
  auto memory = std::make_shared<InMemoryHistory>();
  // One agent and one history store serve every run, sequential and concurrent alike; distinct
  // session names keep the runs' histories apart.
  Agent agent("bench", "You are terse.", LLMConfig::create("bench", "key", std::nullopt, argv[1]).value(), memory);
  agent.register_tool(std::make_unique<EchoTool>());

  // Blocks the calling thread on the runtime until one run ends; any failed run exits the process
  // with code 1, so no partial figures are printed.
  auto run_once = [&](const std::string& session) {
    auto result = runtime->block_on(agent.run_with_stream(session, "question", nullptr, 15));
    if (!result.ok()) {
      std::fprintf(stderr, "run failed: %s\n", result.error().display().c_str());
      std::exit(1);
    }
  };
  // Untimed first run, so connection setup and first-use costs stay out of the measured loop.
  run_once("warm-up");
  double cpu_start = cpu_seconds();
  auto wall_start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) run_once("seq-" + std::to_string(i));
  double cpu = cpu_seconds() - cpu_start;
  double sequential = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  wall_start = std::chrono::steady_clock::now();
  std::vector<std::thread> callers;
  // Each thread drives its own run through the shared runtime; i is captured by value so every
  // thread builds its own session name.
  for (int i = 0; i < concurrent; ++i) callers.emplace_back([&, i] { run_once("par-" + std::to_string(i)); });
  for (auto& caller : callers) caller.join();
  double parallel = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();

  // Counts three model steps per run, e.g. runs=10 gives 30 steps, and 0.06 s of CPU over them
  // prints cpu_us_per_step=2000.0.
  const int steps = runs * 3;
  std::printf("steps=%d cpu_us_per_step=%.1f sequential_runs_per_s=%.1f concurrent_runs_per_s=%.1f\n", steps,
              cpu / steps * 1e6, runs / sequential, concurrent / parallel);
  return 0;
}
