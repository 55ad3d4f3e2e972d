// AsyncSemaphore: an asynchronous counting semaphore with first-come-first-served waiters.
//
// `acquire` suspends the coroutine (never the thread) until a permit is free and returns an
// owning Permit that gives the permit back when destroyed; permits may outlive the handle that
// made them because they share the semaphore's state. After `close`, waiting and later
// acquisitions fail. Safe for concurrent use from any number of threads.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/suspend.hpp"
#include "util/result.hpp"

namespace orvane {

class AsyncSemaphore {
  struct State;

 public:
  class Permit {
   public:
    Permit(Permit&& other) noexcept : state_(std::move(other.state_)) {}
    Permit& operator=(Permit&& other) noexcept;
    ~Permit();

   private:
    friend class AsyncSemaphore;
    explicit Permit(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  explicit AsyncSemaphore(size_t permits);

  // A permit, or an error once the semaphore is closed. Takes a free permit without suspending.
  Task<Result<Permit>> acquire();
  // A permit or the closed error if either is due right now; nothing when acquire would wait.
  std::optional<Result<Permit>> try_acquire();
  // Fails every waiting and later acquisition.
  void close();
  size_t available() const;

 private:
  struct Waiter {
    Resume resume;
    std::shared_ptr<bool> granted;
  };
  struct State {
    mutable std::mutex mutex;
    size_t available = 0;
    bool closed = false;
    std::deque<Waiter> waiters;
    void release();
  };
  std::shared_ptr<State> state_;
};

}  // namespace orvane
