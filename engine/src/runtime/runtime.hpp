// Runtime: a multi-threaded asynchronous executor (one worker per available CPU) plus a blocking pool.
//
// The process keeps a few of these (agent, retrieval, scheduler), each created on first use and
// never shut down. `block_on` drives a top-level coroutine to its end on the calling thread
// while the tasks it spawns run on the workers. Safe for concurrent use from any number of
// threads.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/result.hpp"

namespace orvane {

// Thrown by block_on when the calling thread is already driving asynchronous work.
class NestedBlockOnError : public std::logic_error {
 public:
  NestedBlockOnError()
      : std::logic_error("Cannot start a runtime from within a runtime. This happens because a "
                         "function (like `block_on`) attempted to block the current thread while "
                         "the thread is being used to drive asynchronous tasks.") {}
};

class Runtime {
 public:
  // Starts `worker_count` workers (0: one per CPU the process may use, see available_cpus). Fails with the system's text when threads
  // cannot be started.
  static Result<std::unique_ptr<Runtime>> create(size_t worker_count = 0);
  struct ConstructionToken {};
  explicit Runtime(ConstructionToken) {}
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return workers_.get_executor(); }
  BlockingPool& blocking_pool() { return blocking_; }
  size_t worker_count() const { return threads_.size(); }

  // The runtime whose work the current thread is doing (a worker, or a thread inside block_on).
  static Runtime* current();

  // Runs `work` to its end on the calling thread and returns its value; rethrows its exception.
  // Refuses (NestedBlockOnError) when this thread already drives asynchronous work (inside
  // block_on, or a worker). Waiting callers that must stay responsive use start_run
  // (run_handle.hpp) instead.
  template <typename T>
  T block_on(Task<T> work);

 private:
  // Drives `work` to its end on the calling thread (a per-call io_context, kept alive by every
  // thread that can still wake it) with this runtime current; rethrows its exception. The one
  // driver behind every block_on.
  void run_to_end(Task<void> work);

  template <typename T>
  static Task<void> store_result(Task<T> work, std::optional<T>& value) {
    value.emplace(co_await std::move(work));
  }

  asio::io_context workers_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keep_alive_;
  std::vector<std::thread> threads_;
  BlockingPool blocking_;
};

template <typename T>
T Runtime::block_on(Task<T> work) {
  if constexpr (std::is_void_v<T>) {
    run_to_end(std::move(work));
  } else {
    std::optional<T> value;
    run_to_end(store_result(std::move(work), value));
    return std::move(*value);
  }
}

}  // namespace orvane
