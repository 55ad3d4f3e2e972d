// Runs that someone waits for: a top-level coroutine started as a cancellable task on a runtime's
// workers, and the events it reports to its waiter.
//
// The waiter (a blocked thread, or an event loop) drains RunEvents: the streamed text fragments
// in order, then the end, after which RunHandle::take_outcome gives the coroutine's value. Nothing
// is driven on the waiter's thread, so it may be any thread that is not a runtime worker, and it
// can stop waiting at any moment. cancel() abandons the run: its coroutine stops at its next wait
// (a wait made with suspend_cancellable ends at once: an HTTP transfer is closed, the join of a
// spawned task is given up and that task finishes detached) and starts no further operation.
//
// RunEvents and RunHandle are safe to use from any number of threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/suspend.hpp"

namespace orvane {

// What a run reports to its waiter, and the waiter's handle to cancel it.
class RunEvents : public std::enable_shared_from_this<RunEvents> {
 public:
  struct Batch {
    std::vector<std::string> fragments;  // in the order the run streamed them
    bool finished = false;               // the run has ended; no fragment follows these
  };

  // Fragments a run holds for its waiter before wait_for_room() holds the run back.
  static constexpr size_t kDefaultCapacity = 64;

  explicit RunEvents(Executor strand, size_t capacity = kDefaultCapacity)
      : strand_(std::move(strand)), capacity_(capacity < 1 ? 1 : capacity) {}
  RunEvents(const RunEvents&) = delete;
  RunEvents& operator=(const RunEvents&) = delete;
  virtual ~RunEvents() = default;

  // Called by the run for each streamed fragment; never waits, even past the capacity.
  void push_fragment(std::string fragment);
  // Awaited by the run between fragments: returns once fewer than capacity() fragments wait to be
  // taken, suspending the run's coroutine until the waiter takes some. A cancelled run resumes at
  // once with operation_aborted, as at any cancellable wait.
  Task<void> wait_for_room();
  // True while capacity() or more fragments wait to be taken.
  bool full() const;
  // Fragments waiting to be taken now.
  size_t buffered() const;
  // True while the run is suspended in wait_for_room().
  bool held_back() const;
  size_t capacity() const { return capacity_; }

  // Waits until fragments or the end are ready or `timeout` has passed, and takes what is ready
  // (possibly nothing).
  Batch wait_for(std::chrono::milliseconds timeout);
  // Takes what is ready now.
  Batch take();

  // Asks the run to stop (see the file comment). Returns at once; the end is still reported.
  // Does nothing once the run has ended or after a first call.
  void cancel();
  bool cancel_requested() const;

  // Sets what to call, on the run's thread and without locks held, whenever a fragment or the end
  // becomes ready, for waiters that cannot block (an event loop). Called at once if something is
  // ready already. Must not block, and must tolerate spurious calls.
  void set_waker(std::function<void()> wake);

  // The executor (a strand of the runtime's workers) the run's coroutine runs on.
  const Executor& strand() const { return strand_; }
  asio::cancellation_signal& cancellation() { return cancellation_; }

 protected:
  // Records the end; called once, on the strand, after the outcome has been stored.
  void mark_finished();

 private:
  // Takes everything ready; hands back the resumption of a run waiting for room, if any, to be
  // called once the lock is released.
  Batch take_locked(Resume& room_made);
  void wake();

  Executor strand_;
  asio::cancellation_signal cancellation_;  // emitted only on the strand
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  const size_t capacity_;
  std::deque<std::string> fragments_;
  Resume room_waiter_;  // the run, suspended in wait_for_room()
  bool finished_ = false;
  bool cancel_requested_ = false;
  std::function<void()> waker_;  // set once, before or while the run goes on
};

namespace detail {

template <typename T>
class RunState : public RunEvents {
 public:
  using RunEvents::RunEvents;

  void finish(std::exception_ptr failure, std::optional<T> value) {
    {
      std::lock_guard lock(outcome_mutex_);
      failure_ = std::move(failure);
      value_ = std::move(value);
    }
    mark_finished();
  }

  T take_outcome() {
    std::lock_guard lock(outcome_mutex_);
    if (failure_) std::rethrow_exception(failure_);
    if (!value_) throw std::logic_error("the run's outcome was taken before the run ended");
    T value = std::move(*value_);
    value_.reset();
    return value;
  }

 private:
  std::mutex outcome_mutex_;
  std::exception_ptr failure_;
  std::optional<T> value_;
};

// The run's completion handler; reports an abandoned run if destroyed without being called (the
// coroutine was destroyed while parked), so a waiter never waits forever.
template <typename T>
class RunCompletion {
 public:
  explicit RunCompletion(std::shared_ptr<RunState<T>> state) : state_(std::move(state)) {}
  RunCompletion(RunCompletion&&) noexcept = default;
  RunCompletion& operator=(RunCompletion&&) = delete;
  ~RunCompletion() {
    if (state_) state_->finish(std::make_exception_ptr(std::runtime_error("the run was abandoned")), std::nullopt);
  }
  void operator()(std::exception_ptr failure, T value) {
    auto state = std::move(state_);
    if (failure) state->finish(std::move(failure), std::nullopt);
    else state->finish(nullptr, std::move(value));
  }

 private:
  std::shared_ptr<RunState<T>> state_;
};

}  // namespace detail

// A run's outcome side; movable, shares the run with whoever holds its events.
template <typename T>
class RunHandle {
 public:
  explicit RunHandle(std::shared_ptr<detail::RunState<T>> state) : state_(std::move(state)) {}

  RunEvents& events() const { return *state_; }
  void cancel() const { state_->cancel(); }
  // The coroutine's value, or its exception rethrown (asio::system_error with operation_aborted
  // for a cancelled run). Only after the events reported the end; only once.
  T take_outcome() const { return state_->take_outcome(); }

 private:
  std::shared_ptr<detail::RunState<T>> state_;
};

// Starts `make_work(events)` (a function returning the run's Task<T>) on a new strand of
// `executor`. The run may report fragments through the RunEvents it is given, which outlives
// the coroutine.
template <typename T, typename MakeWork>
RunHandle<T> start_run(Executor executor, MakeWork make_work) {
  static_assert(!std::is_void_v<T>, "a run yields a value");
  auto state = std::make_shared<detail::RunState<T>>(Executor(asio::make_strand(executor)));
  Task<T> work = make_work(static_cast<RunEvents&>(*state));
  asio::co_spawn(state->strand(), std::move(work),
                 asio::bind_cancellation_slot(state->cancellation().slot(), detail::RunCompletion<T>(state)));
  return RunHandle<T>(std::move(state));
}

}  // namespace orvane
