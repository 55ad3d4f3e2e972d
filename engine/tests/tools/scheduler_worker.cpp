// Test tool: a second process running one task daemon on a Redis queue, so tests can show that
// daemons in separate processes hand out each task once. Its handler succeeds at once; the
// daemon's own console lines ("[Daemon] Task triggered: ...", "[TaskManager] Task ... completed.")
// on standard output are what the test reads. Runs until it is killed.
//
//   scheduler_worker <redis-url>
#include <unistd.h>

#include <string_view>

#include "runtime/runtime.hpp"
#include "schedule/task_daemon.hpp"
#include "schedule/task_manager.hpp"
#include "util/console.hpp"

namespace {

constexpr std::string_view kUsage = "usage: scheduler_worker <redis-url>\n";
constexpr std::string_view kNoRuntime = "scheduler_worker: cannot start the runtime\n";

orvane::Task<orvane::Status> succeed() { co_return orvane::Status{}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    orvane::console::err(kUsage);
    return 2;
  }
  auto runtime = orvane::Runtime::create(2);
  if (!runtime.ok()) {
    orvane::console::err(kNoRuntime);
    return 1;
  }
  orvane::TaskManager manager = orvane::TaskManager::create(std::string(argv[1]));
  orvane::start_task_daemon(runtime.value()->executor(), manager, [](orvane::ScheduledTask) { return succeed(); });
  for (;;) ::pause();
}
