// OnceCell<T>: a value set once by the first successful asynchronous initialisation.
//
// Concurrent first callers wait for the one attempt in progress instead of making their own;
// a failed attempt leaves the cell empty, so the next caller tries again. `reset_if` empties the
// cell while it still holds a given value (used to replace a broken connection). Safe for
// concurrent use from any number of threads.
#pragma once

#include <mutex>
#include <optional>

#include "runtime/semaphore.hpp"
#include "util/result.hpp"

namespace orvane {

template <typename T>
class OnceCell {
 public:
  OnceCell() : init_gate_(1) {}

  // The value if set.
  std::optional<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // The value, initialising it with `init()` (an awaitable of Result<T>) if the cell is empty.
  template <typename Init>
  Task<Result<T>> get_or_try_init(Init init) {
    if (auto value = get()) co_return std::move(*value);
    auto permit = co_await init_gate_.acquire();
    if (!permit.ok()) co_return Err(std::string("initialisation gate closed"));
    if (auto value = get()) co_return std::move(*value);
    Result<T> made = co_await init();
    if (made.ok()) {
      std::lock_guard lock(mutex_);
      value_ = made.value();
    }
    co_return made;
  }

  // Empties the cell if it still holds `expected` (so two callers that saw the same broken value
  // do not discard a fresh one).
  void reset_if(const T& expected) {
    std::lock_guard lock(mutex_);
    if (value_ && *value_ == expected) value_.reset();
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  AsyncSemaphore init_gate_;
};

}  // namespace orvane
