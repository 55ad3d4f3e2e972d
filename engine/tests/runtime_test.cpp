#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/once_cell.hpp"
#include "runtime/runtime.hpp"
#include "runtime/rw_lock.hpp"
#include "runtime/semaphore.hpp"
#include "runtime/spawn.hpp"
#include "runtime/suspend.hpp"
#include "support/co_assert.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::test_runtime;

TEST(Runtime, BlockOnDrivesOnCallingThreadWhileSpawnedTasksRunOnWorkers) {
  Runtime& runtime = test_runtime();
  const auto caller = std::this_thread::get_id();
  auto [driver_thread, child_thread] = runtime.block_on([&]() -> Task<std::pair<std::thread::id, std::thread::id>> {
    auto child = spawn(runtime.executor(), []() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
    auto joined = co_await child.join();
    co_return std::make_pair(std::this_thread::get_id(), joined.value());
  }());
  EXPECT_EQ(driver_thread, caller);
  EXPECT_NE(child_thread, caller);
}

TEST(Runtime, BlockOnRethrowsAndRefusesNesting) {
  Runtime& runtime = test_runtime();
  EXPECT_THROW(runtime.block_on([]() -> Task<int> {
    throw std::runtime_error("boom");
    co_return 1;
  }()), std::runtime_error);
  // Inside block_on a second block_on is refused; a blocking-pool thread may block (it only
  // parks that thread).
  runtime.block_on([&]() -> Task<void> {
    EXPECT_THROW(runtime.block_on([]() -> Task<int> { co_return 1; }()), NestedBlockOnError);
    auto nested = co_await runtime.blocking_pool().run([&] { return runtime.block_on([]() -> Task<int> { co_return 5; }()); });
    EXPECT_EQ(nested.value(), 5);
  }());
  // After the refusals the thread can block again.
  EXPECT_EQ(runtime.block_on([]() -> Task<int> { co_return 7; }()), 7);
}

TEST(Runtime, JoinReportsPanicsAndWaitsInSpawnOrder) {
  Runtime& runtime = test_runtime();
  runtime.block_on([&]() -> Task<void> {
    auto failing = spawn(runtime.executor(), []() -> Task<int> {
      throw std::runtime_error("tool blew up");
      co_return 0;
    }());
    auto slow = spawn(runtime.executor(), []() -> Task<int> {
      co_await sleep_for(std::chrono::milliseconds(30));
      co_return 1;
    }());
    auto fast = spawn(runtime.executor(), []() -> Task<int> { co_return 2; }());
    auto failed = co_await failing.join();
    CO_ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind, TaskFailure::Kind::Panicked);
    EXPECT_EQ(failed.error().text, "tool blew up");
    EXPECT_EQ((co_await slow.join()).value(), 1);
    EXPECT_EQ((co_await fast.join()).value(), 2);
  }());
}

TEST(Runtime, BlockingPoolReturnsValuesAndTurnsExceptionsIntoErrors) {
  Runtime& runtime = test_runtime();
  runtime.block_on([&]() -> Task<void> {
    auto value = co_await runtime.blocking_pool().run([] { return std::string("done"); });
    EXPECT_EQ(value.value(), "done");
    auto failed = co_await runtime.blocking_pool().run([]() -> int { throw std::runtime_error("bad"); });
    CO_ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "task panicked: bad");
  }());
}

TEST(AsyncRwLock, TryWriteNeverWaitsAndFailsWhileReadHeld) {
  Runtime& runtime = test_runtime();
  RwLocked<int> locked(0);
  runtime.block_on([&]() -> Task<void> {
    {
      auto reader = co_await locked.read();
      EXPECT_FALSE(locked.try_write().has_value());
      auto second_reader = co_await locked.read();  // readers share
      EXPECT_EQ(*second_reader, 0);
    }
    auto writer = locked.try_write();
    CO_ASSERT_TRUE(writer.has_value());
    **writer = 5;
    EXPECT_FALSE(locked.try_read().has_value());
  }());
  EXPECT_EQ(*locked.try_read().value(), 5);
}

TEST(AsyncRwLock, WritersExcludeEachOtherUnderContention) {
  Runtime& runtime = test_runtime();
  RwLocked<std::pair<int, int>> locked(0, 0);  // both halves must always be equal to a reader
  std::atomic<int> torn_reads{0};
  runtime.block_on([&]() -> Task<void> {
    std::vector<JoinHandle<int>> tasks;
    for (int i = 0; i < 200; ++i) {
      // Coroutine lambdas take what they use as parameters: the closure dies before the task ends.
      tasks.push_back(spawn(runtime.executor(), [](RwLocked<std::pair<int, int>>& locked, std::atomic<int>& torn_reads, int i) -> Task<int> {
        if (i % 3 == 0) {
          auto reader = co_await locked.read();
          if (reader->first != reader->second) ++torn_reads;
        } else {
          auto writer = co_await locked.write();
          ++writer->first;
          co_await sleep_for(std::chrono::microseconds(50));  // hold across a suspension
          ++writer->second;
        }
        co_return i;
      }(locked, torn_reads, i)));
    }
    for (auto& task : tasks) EXPECT_TRUE((co_await task.join()).ok());
  }());
  EXPECT_EQ(torn_reads.load(), 0);
  auto reader = locked.try_read();
  EXPECT_EQ((*reader)->first, 133);
  EXPECT_EQ((*reader)->second, 133);
}

TEST(AsyncRwLock, QueuedWriterKeepsLaterReadersOut) {
  Runtime& runtime = test_runtime();
  RwLocked<int> locked(0);
  runtime.block_on([&]() -> Task<void> {
    auto first_reader = co_await locked.read();
    auto writer_task = spawn(runtime.executor(), [](RwLocked<int>& locked) -> Task<int> {
      auto writer = co_await locked.write();
      *writer = 1;
      co_return 0;
    }(locked));
    // Wait until the writer is queued: a new reader can no longer get in without waiting.
    while (locked.try_read().has_value()) co_await sleep_for(std::chrono::milliseconds(1));
    { auto release = std::move(first_reader); }
    EXPECT_TRUE((co_await writer_task.join()).ok());
    EXPECT_EQ(*co_await locked.read(), 1);
  }());
}

TEST(AsyncSemaphore, LimitsConcurrentHoldersAndFailsAfterClose) {
  Runtime& runtime = test_runtime();
  AsyncSemaphore semaphore(3);
  std::atomic<int> holders{0}, most{0};
  runtime.block_on([&]() -> Task<void> {
    std::vector<JoinHandle<int>> tasks;
    for (int i = 0; i < 60; ++i) {
      tasks.push_back(spawn(runtime.executor(), [](AsyncSemaphore& semaphore, std::atomic<int>& holders, std::atomic<int>& most) -> Task<int> {
        auto permit = co_await semaphore.acquire();
        if (!permit.ok()) co_return -1;
        int now = ++holders;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        co_await sleep_for(std::chrono::microseconds(200));
        --holders;
        co_return 0;
      }(semaphore, holders, most)));
    }
    for (auto& task : tasks) EXPECT_EQ((co_await task.join()).value(), 0);
    EXPECT_EQ(semaphore.available(), 3u);
    auto held = co_await semaphore.acquire();
    semaphore.close();
    auto refused = co_await semaphore.acquire();
    EXPECT_FALSE(refused.ok());
  }());
  EXPECT_EQ(most.load(), 3);
}

// A dispatched resume runs the parked coroutine inside the resumer's call when the resumer is on
// the coroutine's loop; one made from `enroll` itself still waits for a later turn of the loop.
TEST(Suspend, DispatchedResumeContinuesInsideTheResumersCall) {
  asio::io_context loop;
  std::vector<std::string> order;
  Resume parked;
  auto wait = [&](const char* name, bool resume_at_once) -> Task<void> {
    co_await suspend_cancellable<ResumeBy::Dispatch>([&](Resume resume) {
      if (resume_at_once) resume();
      else parked = std::move(resume);
    });
    order.push_back(name);
  };
  asio::co_spawn(loop, wait("parked resumed", false), asio::detached);
  asio::co_spawn(loop, wait("enroll resumed", true), asio::detached);
  asio::post(loop, [&] {
    order.push_back("resumer starts");
    parked();
    order.push_back("resumer ends");
  });
  loop.run();
  // Both coroutines park before the resumer runs; the one resumed from `enroll` comes after it.
  EXPECT_EQ(order, (std::vector<std::string>{"resumer starts", "parked resumed", "resumer ends", "enroll resumed"}));
}

// A free permit is taken in place: on a one-thread loop, a handler queued before the acquire
// has not run yet when the acquire returns. A missing permit is waited for, and close refuses.
TEST(AsyncSemaphore, TakesAFreePermitWithoutSuspending) {
  asio::io_context loop;
  AsyncSemaphore semaphore(1);
  bool queued_ran = false;
  std::vector<bool> ran_before_acquired;
  // A named lambda: the coroutine reads its captures after this statement, while the loop runs.
  auto body = [&]() -> Task<void> {
    asio::post(loop, [&] { queued_ran = true; });
    auto first = co_await semaphore.acquire();
    ran_before_acquired.push_back(queued_ran);
    EXPECT_TRUE(first.ok());
    EXPECT_FALSE(semaphore.try_acquire().has_value());  // none free: acquire would wait
    asio::post(loop, [&] { auto released = std::move(first); });
    auto second = co_await semaphore.acquire();  // waits for the release above
    EXPECT_TRUE(second.ok());
    semaphore.close();
    auto refused = semaphore.try_acquire();
    EXPECT_TRUE(refused.has_value() && !refused->ok());
  };
  asio::co_spawn(loop, body(), asio::detached);
  loop.run();
  EXPECT_EQ(ran_before_acquired, std::vector<bool>{false});
  EXPECT_TRUE(queued_ran);
}

TEST(OnceCell, ConcurrentCallersShareOneAttemptAndFailuresAreRetried) {
  Runtime& runtime = test_runtime();
  OnceCell<int> cell;
  std::atomic<int> attempts{0};
  auto failing_init = [&]() -> Task<Result<int>> {
    ++attempts;
    co_return Err(std::string("refused"));
  };
  auto slow_init = [&]() -> Task<Result<int>> {
    ++attempts;
    co_await sleep_for(std::chrono::milliseconds(20));
    co_return 42;
  };
  runtime.block_on([&]() -> Task<void> {
    auto failed = co_await cell.get_or_try_init(failing_init);
    EXPECT_EQ(failed.error(), "refused");
    EXPECT_FALSE(cell.get().has_value());
    std::vector<JoinHandle<int>> callers;
    for (int i = 0; i < 10; ++i) {
      callers.push_back(spawn(runtime.executor(), [](OnceCell<int>& cell, decltype(slow_init)& init) -> Task<int> {
        co_return (co_await cell.get_or_try_init(init)).value();
      }(cell, slow_init)));
    }
    for (auto& caller : callers) EXPECT_EQ((co_await caller.join()).value(), 42);
  }());
  EXPECT_EQ(attempts.load(), 2);  // one failure, then exactly one successful attempt for ten callers
  cell.reset_if(41);
  EXPECT_EQ(cell.get(), 42);
  cell.reset_if(42);
  EXPECT_FALSE(cell.get().has_value());
}

}  // namespace
}  // namespace orvane
