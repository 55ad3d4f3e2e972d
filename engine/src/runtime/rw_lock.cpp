/*
 * Coroutines take the lock through read() or write(), which take it at once when it is free and
 * otherwise park a Resume in waiters_. A guard's destruction calls release(), which passes the
 * lock to queued waiters in arrival order through grant_waiters_locked(). The granting side
 * updates readers_ or writer_ before resuming, so a resumed coroutine already holds the lock.
 * Readers join only while waiters_ is empty, so a queued writer keeps later readers out.
 */
#include "runtime/rw_lock.hpp"

namespace orvane {

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() {
  {
    std::lock_guard lock(mutex_);
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      co_return ReadGuard(this);
    }
  }
  // The waker grants the shared hold before resuming us.
  co_await suspend([this](Resume resume) {
    std::lock_guard lock(mutex_);
    // The check is repeated under the mutex because the lock may have been released between the
    // first check and the suspension; a waiter queued after that last release would never be
    // granted.
    if (!writer_ && waiters_.empty()) {
      ++readers_;
      resume();
      return;
    }
    waiters_.push_back(Waiter{false, std::move(resume)});
  });
  co_return ReadGuard(this);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  co_await suspend([this](Resume resume) {
    std::lock_guard lock(mutex_);
    if (!writer_ && readers_ == 0 && waiters_.empty()) {
      writer_ = true;
      resume();
      return;
    }
    waiters_.push_back(Waiter{true, std::move(resume)});
  });
  co_return WriteGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !waiters_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(mutex_);
  if (writer_ || !waiters_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

void AsyncRwLock::release(Hold hold) {
  std::lock_guard lock(mutex_);
  if (hold == Hold::Exclusive) writer_ = false;
  else --readers_;
  grant_waiters_locked();
}

void AsyncRwLock::grant_waiters_locked() {
  if (writer_) return;
  while (!waiters_.empty()) {
    // Grants the run of readers at the front, then stops at a writer until readers_ reaches zero.
    // Example: after a writer releases with queue [R, R, W, R], both readers are granted; W waits
    // for both to release, and the last R waits behind W.
    Waiter& next = waiters_.front();
    if (next.exclusive) {
      if (readers_ > 0) return;
      writer_ = true;
      Resume resume = std::move(next.resume);
      waiters_.pop_front();
      // One writer excludes everyone else, so granting stops here.
      resume();
      return;
    }
    ++readers_;
    Resume resume = std::move(next.resume);
    waiters_.pop_front();
    resume();
  }
}

}  // namespace orvane
