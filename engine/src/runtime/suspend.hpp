// Suspending a coroutine until another thread says "go on": the building block of the
// asynchronous lock, semaphore, join handles and blocking-pool hand-offs.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "runtime/asio.hpp"

namespace orvane {

// A resumption callback: call it exactly once, from any thread, to resume the suspended
// coroutine on its own executor.
using Resume = std::function<void()>;

// Suspends the calling coroutine and hands `enroll` a Resume for it. `enroll` runs before the
// coroutine is parked and may call the Resume at once (the coroutine then continues via a post).
// `enroll` must capture only references or pointers: GCC 12 can destroy a temporary inside a
// co_await expression twice, which is harmless only for trivially destructible closures.
template <typename Enroll>
Task<void> suspend(Enroll enroll) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [enroll = std::move(enroll)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto parked = std::make_shared<decltype(handler)>(std::move(handler));
        enroll(Resume([parked, executor]() {
          asio::post(executor, [parked]() mutable { std::move(*parked)(); });
        }));
      },
      asio::use_awaitable);
}

}  // namespace orvane
