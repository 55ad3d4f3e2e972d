// BlockingPool: threads for work that blocks (Python calls under the interpreter lock, file or
// CPU-heavy work), so the runtime's workers never block.
//
// Threads are started on demand up to a limit and end after staying idle for a while; jobs run
// in submission order as threads free up. Safe for concurrent use from any number of threads.
// The pool lives for the process (runtimes are never shut down), so its threads are detached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/suspend.hpp"
#include "util/result.hpp"

namespace orvane {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 512,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. Returns an error only when no thread exists and none can be started.
  Status submit(std::function<void()> job);

  // Runs `work()` on the pool and resumes the caller with its result; an exception thrown by the
  // work becomes the error text "task panicked: {what}".
  template <typename Work>
  auto run(Work work) -> Task<Result<decltype(work())>>;


 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    size_t threads = 0;
    size_t idle = 0;
  };
  static void thread_main(std::shared_ptr<State> state, std::chrono::milliseconds idle_timeout);

  std::shared_ptr<State> state_;
  size_t max_threads_;
  std::chrono::milliseconds idle_timeout_;
};

template <typename Work>
auto BlockingPool::run(Work work) -> Task<Result<decltype(work())>> {
  using Value = decltype(work());
  std::optional<Result<Value>> outcome;
  Status submitted;
  co_await suspend([&](Resume resume) {
    // Once queued, the job may finish and resume this coroutine on another worker before submit
    // returns here, ending this frame: only touch `submitted` when nothing was queued.
    Status queued = submit([&outcome, work = std::move(work), resume]() mutable {
      try {
        outcome.emplace(work());
      } catch (const std::exception& error) {
        outcome.emplace(Err(std::string("task panicked: ") + error.what()));
      } catch (...) {
        outcome.emplace(Err(std::string("task panicked: unknown exception")));
      }
      resume();
    });
    if (!queued.ok()) {
      submitted = std::move(queued);
      resume();
    }
  });
  if (!submitted.ok()) co_return Err(std::string("task cancelled: ") + submitted.error());
  co_return std::move(*outcome);
}

}  // namespace orvane
