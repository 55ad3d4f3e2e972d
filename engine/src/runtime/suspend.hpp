// Suspending a coroutine until another thread says "go on": the building block of the
// asynchronous lock, semaphore, join handles and blocking-pool hand-offs.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <system_error>
#include <utility>

#include "runtime/asio.hpp"

namespace orvane {

// A resumption callback: call it exactly once, from any thread, to resume the suspended
// coroutine on its own executor.
using Resume = std::function<void()>;

// How a Resume hands the coroutine back to its executor.
enum class ResumeBy {
  // asio::post: the coroutine always continues as a new handler, possibly on another thread.
  Post,
  // asio::defer: when the resuming thread already runs the coroutine's executor, the coroutine
  // continues on that thread after the current handler instead of waking a second thread. For
  // hand-offs between handlers on the same workers, where a cross-thread wake-up would cost
  // more than the work.
  Defer,
  // asio::dispatch (suspend_cancellable only): on a thread already running the coroutine's
  // executor, the coroutine continues inside the Resume call, before the resumer goes on; a Resume
  // called from `enroll` itself posts. For resumers that hold no locks when they call Resume,
  // where a queued hand-off would make the workers wake one another.
  Dispatch,
};

// Suspends the calling coroutine and hands `enroll` a Resume for it. `enroll` runs before the
// coroutine is parked and may call the Resume at once (the coroutine then continues via a post
// or defer, as `resume_by` says).
// `enroll` must capture only references or pointers: GCC 12 can destroy a temporary inside a
// co_await expression twice, which is harmless only for trivially destructible closures.
template <ResumeBy resume_by = ResumeBy::Post, typename Enroll>
Task<void> suspend(Enroll enroll) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [enroll = std::move(enroll)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        auto parked = std::make_shared<decltype(handler)>(std::move(handler));
        enroll(Resume([parked, executor]() {
          auto continuation = [parked]() mutable { std::move(*parked)(); };
          if constexpr (resume_by == ResumeBy::Defer) asio::defer(executor, std::move(continuation));
          else asio::post(executor, std::move(continuation));
        }));
      },
      asio::use_awaitable);
}

// As suspend, for waits that may be abandoned: when the coroutine's task is cancelled (see
// run_handle.hpp) while parked here, it resumes at once by throwing asio::system_error
// (operation_aborted), and the Resume handed to `enroll` turns into a no-op. Use it only where
// the waker touches nothing in the coroutine's frame (shared state, not references into it).
template <ResumeBy resume_by = ResumeBy::Post, typename Enroll>
Task<void> suspend_cancellable(Enroll enroll) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::error_code)>(
      [enroll = std::move(enroll)](auto handler) mutable {
        using Handler = decltype(handler);
        // Whichever comes first, the waker or the cancellation, resumes the coroutine.
        struct Parked {
          explicit Parked(Handler parked) : handler(std::move(parked)) {}
          std::atomic<bool> fired{false};
          std::atomic<std::thread::id> enrolling{std::this_thread::get_id()};
          Handler handler;
        };
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto executor = asio::get_associated_executor(handler);
        auto parked = std::make_shared<Parked>(std::move(handler));
        if (slot.is_connected()) {
          // Weak: the slot lives in the coroutine's own state, which must not keep itself alive.
          slot.assign([executor, weak = std::weak_ptr<Parked>(parked)](asio::cancellation_type) {
            auto target = weak.lock();
            if (!target || target->fired.exchange(true)) return;
            asio::post(executor, [target]() { std::move(target->handler)(asio::error::operation_aborted); });
          });
        }
        enroll(Resume([executor, parked]() {
          if (parked->fired.exchange(true)) return;
          auto continuation = [parked]() { std::move(parked->handler)(std::error_code()); };
          if constexpr (resume_by == ResumeBy::Dispatch) {
            if (parked->enrolling.load() != std::this_thread::get_id()) {
              asio::dispatch(executor, std::move(continuation));
              return;
            }
          }
          if constexpr (resume_by == ResumeBy::Defer) asio::defer(executor, std::move(continuation));
          else asio::post(executor, std::move(continuation));
        }));
        parked->enrolling.store(std::thread::id());
      },
      asio::use_awaitable);
}

}  // namespace orvane
