// Spawning tasks onto a runtime's workers and joining them later.
//
// `spawn` starts the task at once and returns a JoinHandle; awaiting `join()` yields the task's
// value, or a TaskFailure when the task threw (panicked) or was destroyed before finishing
// (cancelled). Dropping the handle detaches the task, which then runs to its end unobserved.
// Handles are movable, not copyable; one coroutine joins a handle once.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/asio.hpp"
#include "runtime/suspend.hpp"
#include "util/result.hpp"

namespace orvane {

struct TaskFailure {
  enum class Kind { Cancelled, Panicked };
  Kind kind;
  std::string text;
};

template <typename T>
class JoinHandle {
 public:
  struct State {
    std::mutex mutex;
    std::optional<Result<T, TaskFailure>> outcome;
    Resume waiter;

    void finish(Result<T, TaskFailure> result) {
      Resume wake;
      {
        std::lock_guard lock(mutex);
        if (outcome) return;
        outcome.emplace(std::move(result));
        wake = std::move(waiter);
      }
      if (wake) wake();
    }
  };

  explicit JoinHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

  // Waits for the task's end. A cancelled run gives up waiting (the task goes on, detached).
  Task<Result<T, TaskFailure>> join() {
    State* state = state_.get();  // see suspend.hpp: no owning captures in co_await lambdas
    co_await suspend_cancellable([state](Resume resume) {
      std::lock_guard lock(state->mutex);
      if (state->outcome) {
        resume();
      } else {
        state->waiter = std::move(resume);
      }
    });
    std::lock_guard lock(state_->mutex);
    co_return std::move(*state_->outcome);
  }

 private:
  std::shared_ptr<State> state_;
};

namespace detail {

// Completion handler of a spawned task; reports "cancelled" if destroyed without being called.
template <typename T>
class JoinCompletion {
 public:
  explicit JoinCompletion(std::shared_ptr<typename JoinHandle<T>::State> state) : state_(std::move(state)) {}
  JoinCompletion(JoinCompletion&&) noexcept = default;
  JoinCompletion& operator=(JoinCompletion&&) = delete;
  ~JoinCompletion() {
    if (state_) state_->finish(Err(TaskFailure{TaskFailure::Kind::Cancelled, "task was cancelled"}));
  }
  void operator()(std::exception_ptr error, T value) {
    auto state = std::move(state_);
    if (!error) {
      state->finish(std::move(value));
      return;
    }
    std::string text = "unknown exception";
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& thrown) {
      text = thrown.what();
    } catch (...) {
    }
    state->finish(Err(TaskFailure{TaskFailure::Kind::Panicked, std::move(text)}));
  }

 private:
  std::shared_ptr<typename JoinHandle<T>::State> state_;
};

}  // namespace detail

// Starts `task` on `executor` now.
template <typename T>
JoinHandle<T> spawn(Executor executor, Task<T> task) {
  auto state = std::make_shared<typename JoinHandle<T>::State>();
  asio::co_spawn(executor, std::move(task), detail::JoinCompletion<T>(state));
  return JoinHandle<T>(state);
}

// Starts `task` on `executor` now and forgets it; an exception it throws is swallowed.
inline void spawn_detached(Executor executor, Task<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr) {});
}

// Suspends the calling coroutine for `duration` without blocking its thread.
inline Task<void> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace orvane
