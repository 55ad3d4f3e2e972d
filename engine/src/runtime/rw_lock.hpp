// AsyncRwLock: an asynchronous, fair (first come, first served) reader-writer lock.
//
// Waiting suspends the coroutine, never the thread. Many readers or one writer hold it at a
// time; a writer that waits keeps later readers out. `try_write` never waits. Safe for
// concurrent use from any number of threads. Guards release the lock when destroyed and must
// not outlive the lock. `RwLocked<T>` pairs the lock with the value it guards.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/suspend.hpp"

namespace orvane {

class AsyncRwLock {
 public:
  enum class Hold { Shared, Exclusive };

  // One hold of the lock, given back when destroyed; movable, not assignable.
  template <Hold hold>
  class Guard {
   public:
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release(hold);
    }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* lock) : lock_(lock) {}
    AsyncRwLock* lock_;
  };
  using ReadGuard = Guard<Hold::Shared>;
  using WriteGuard = Guard<Hold::Exclusive>;

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Waits until no writer holds or waits for the lock, then holds it shared.
  Task<ReadGuard> read();
  // Waits until nobody holds the lock and earlier waiters are served, then holds it exclusively.
  Task<WriteGuard> write();
  // Takes the lock exclusively if it is free right now; never waits.
  std::optional<WriteGuard> try_write();
  // Takes the lock shared if no writer holds or waits for it right now; never waits.
  std::optional<ReadGuard> try_read();

 private:
  struct Waiter {
    bool exclusive;
    Resume resume;
  };
  void release(Hold hold);
  void grant_waiters_locked();

  std::mutex mutex_;
  int readers_ = 0;
  bool writer_ = false;
  std::deque<Waiter> waiters_;
};

// A value guarded by an AsyncRwLock. Access goes through the guards' `get()`.
template <typename T>
class RwLocked {
 public:
  template <typename... Args>
  explicit RwLocked(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class Reader {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    Reader(AsyncRwLock::ReadGuard guard, const T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };
  class Writer {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    Writer(AsyncRwLock::WriteGuard guard, T* value) : guard_(std::move(guard)), value_(value) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  Task<Reader> read() { co_return Reader(co_await lock_.read(), &value_); }
  Task<Writer> write() { co_return Writer(co_await lock_.write(), &value_); }
  std::optional<Writer> try_write() {
    auto guard = lock_.try_write();
    if (!guard) return std::nullopt;
    return Writer(std::move(*guard), &value_);
  }
  std::optional<Reader> try_read() {
    auto guard = lock_.try_read();
    if (!guard) return std::nullopt;
    return Reader(std::move(*guard), &value_);
  }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace orvane
