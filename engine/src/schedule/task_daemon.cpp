// The daemon: the endless one-second loop, the job that finishes one due task, and the renewal
// that keeps a running task's claim fresh.
#include "schedule/task_daemon.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

// What a job records when the handler breaks its contract by throwing instead of returning an
// error text.
constexpr std::string_view kHandlerThrew = "Task handler failed abnormally: {}";

constexpr auto kPassPeriod = std::chrono::seconds(1);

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

// Renews one claim each period until stopped. The timer and the flag are touched only on the
// strand, so stop() may come from any thread and ends the wait at once.
class ClaimKeeper : public std::enable_shared_from_this<ClaimKeeper> {
 public:
  ClaimKeeper(const Executor& executor, TaskManager manager, std::string raw_text,
              std::chrono::steady_clock::duration period)
      : strand_(asio::make_strand(executor)),
        timer_(strand_),
        manager_(std::move(manager)),
        raw_text_(std::move(raw_text)),
        period_(period) {}

  void start() { spawn_detached(strand_, keep(shared_from_this())); }

  void stop() {
    asio::post(strand_, [self = shared_from_this()] {
      self->stopped_ = true;
      self->timer_.cancel();
    });
  }

 private:
  static Task<void> keep(std::shared_ptr<ClaimKeeper> self) {
    while (!self->stopped_) {
      self->timer_.expires_after(self->period_);
      asio::error_code cancelled;
      co_await self->timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
      if (self->stopped_) co_return;
      co_await self->manager_.renew_claim(self->raw_text_);
    }
  }

  asio::strand<Executor> strand_;
  asio::steady_timer timer_;
  TaskManager manager_;
  std::string raw_text_;
  std::chrono::steady_clock::duration period_;
  bool stopped_ = false;
};

// Waits for the handler's outcome, renewing the claim meanwhile, then acknowledges (whatever the
// outcome) and records it. The handler is held so that its state outlives the pending operation.
Task<void> run_job(TaskManager manager, DueTask due, Task<Status> pending, SharedHandler handler,
                   ClaimRenewal renewal) {
  std::shared_ptr<ClaimKeeper> keeper;
  if (!due.raw_text.empty()) {  // only stored claims age; an in-process one lives with its process
    keeper = std::make_shared<ClaimKeeper>(co_await asio::this_coro::executor, manager, due.raw_text, renewal.period);
    keeper->start();
  }
  Status outcome;
  std::exception_ptr thrown;
  try {
    outcome = co_await std::move(pending);
  } catch (...) {
    thrown = std::current_exception();
  }
  if (thrown) outcome = Err(fill_template(kHandlerThrew, {exception_text(thrown)}));
  if (keeper) keeper->stop();
  co_await manager.ack_task(due.raw_text);
  TaskStatus status = outcome.ok() ? TaskStatus::completed() : TaskStatus::failed(std::move(outcome.error()));
  co_await manager.update_status(due.task, std::move(status));
  (void)handler;
}

Task<void> run_loop(TaskManager manager, SharedHandler handler, Executor executor, ClaimRenewal renewal) {
  console::out("[Daemon] Background task manager started.\n");
  for (;;) {
    co_await sleep_for(kPassPeriod);
    std::vector<DueTask> due;
    try {
      due = co_await manager.get_due_tasks();
    } catch (...) {
      continue;  // a failed pass never ends the loop; the next one tries again
    }
    for (DueTask& item : due) {
      console::out(fill_template("[Daemon] Task triggered: {}\n", {item.task.id}));
      std::optional<Task<Status>> pending;
      try {
        pending.emplace((*handler)(item.task));
      } catch (...) {
        pending.emplace(failed_at_once(fill_template(kHandlerThrew, {exception_text(std::current_exception())})));
      }
      spawn_detached(executor, run_job(manager, std::move(item), std::move(*pending), handler, renewal));
    }
  }
}

}  // namespace

void start_task_daemon(Executor executor, TaskManager manager, TaskHandler handler, ClaimRenewal renewal) {
  auto shared = std::make_shared<const TaskHandler>(std::move(handler));
  spawn_detached(executor, run_loop(std::move(manager), std::move(shared), executor, renewal));
}

Status start_task_daemon(TaskManager manager, TaskHandler handler) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) return Err(std::string("No runtime is current for the caller"));
  start_task_daemon(runtime->executor(), std::move(manager), std::move(handler));
  return Status{};
}

}  // namespace orvane
