// The non-template parts of runs (run_handle.hpp): the event queue and cancellation.
#include "runtime/run_handle.hpp"

namespace orvane {

// Never checks capacity, so pushing never waits; holding the run back is left to wait_for_room().
// Waiters are notified after the lock is released.
void RunEvents::push_fragment(std::string fragment) {
  {
    std::lock_guard lock(mutex_);
    fragments_.push_back(std::move(fragment));
  }
  ready_.notify_all();
  wake();
}

void RunEvents::set_waker(std::function<void()> wake) {
  bool ready = false;
  {
    std::lock_guard lock(mutex_);
    waker_ = std::move(wake);
    ready = !fragments_.empty() || finished_;
  }
  // A fragment or the end that arrived before the waker was set would otherwise go unreported,
  // since no later push may follow.
  if (ready) this->wake();
}

void RunEvents::wake() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    // The waker is copied under the lock and called unlocked, so a waker that calls take() or
    // set_waker() does not deadlock on the non-recursive mutex_.
    waker = waker_;
  }
  if (waker) waker();
}

Task<void> RunEvents::wait_for_room() {
  while (full()) {
    co_await suspend_cancellable([this](Resume resume) {
      std::unique_lock lock(mutex_);
      // Room is checked again under the lock: a take() between full() and here found no
      // room_waiter_ to resume, so parking now would never be woken.
      if (fragments_.size() < capacity_) {
        lock.unlock();
        resume();
      } else {
        room_waiter_ = std::move(resume);
      }
    });
  }
}

bool RunEvents::full() const {
  std::lock_guard lock(mutex_);
  return fragments_.size() >= capacity_;
}

size_t RunEvents::buffered() const {
  std::lock_guard lock(mutex_);
  return fragments_.size();
}

bool RunEvents::held_back() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(room_waiter_);
}

RunEvents::Batch RunEvents::take_locked(Resume& room_made) {
  // Every take empties the queue, so a parked run always has room afterwards. Example: capacity
  // 64, 64 buffered; the take returns all 64 and hands back the run's resumption.
  room_made = std::exchange(room_waiter_, nullptr);
  Batch batch;
  batch.fragments.assign(std::make_move_iterator(fragments_.begin()), std::make_move_iterator(fragments_.end()));
  fragments_.clear();
  batch.finished = finished_;
  return batch;
}

RunEvents::Batch RunEvents::wait_for(std::chrono::milliseconds timeout) {
  Resume room_made;
  Batch batch;
  {
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wakeups; on timeout the batch may be empty with
    // finished false.
    ready_.wait_for(lock, timeout, [this] { return !fragments_.empty() || finished_; });
    batch = take_locked(room_made);
  }
  // The run is resumed only after mutex_ is released, so a resumed run that runs at once can take
  // the mutex again.
  if (room_made) room_made();
  return batch;
}

RunEvents::Batch RunEvents::take() {
  Resume room_made;
  Batch batch;
  {
    std::lock_guard lock(mutex_);
    batch = take_locked(room_made);
  }
  if (room_made) room_made();
  return batch;
}

void RunEvents::mark_finished() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
  wake();
}

void RunEvents::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || cancel_requested_) return;
    cancel_requested_ = true;
  }
  // The signal belongs to the coroutine's strand: emitting anywhere else would race with it.
  asio::post(strand_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      // The run may have ended between cancel() and this handler; the captured shared pointer
      // keeps the object alive until the handler runs.
      if (self->finished_) return;
    }
    self->cancellation_.emit(asio::cancellation_type::terminal);
  });
}

bool RunEvents::cancel_requested() const {
  std::lock_guard lock(mutex_);
  return cancel_requested_;
}

}  // namespace orvane
