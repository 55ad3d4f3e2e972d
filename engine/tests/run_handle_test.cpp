/*
 * Exercises start_run and RunHandle. A run is a task started on an executor that pushes text
 * fragments into its RunEvents queue while a waiter takes them in batches; a batch is marked
 * finished once the task has ended, after which take_outcome gives the value or throws. The tests
 * cover fragment order, cancelling during a join or during an uncancellable blocking-pool wait,
 * back-pressure through wait_for_room at kDefaultCapacity, and cancelling after the end. PolledRun
 * drives a run on a private io_context so the queue can be inspected each time the run parks.
 */
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/run_handle.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::test_runtime;
using namespace std::chrono_literals;

// An upper bound only a hung run reaches; passing tests end long before it.
constexpr auto kGenerousWait = 10s;

// Drains the run's events on this thread until its end; returns the fragments in order.
std::vector<std::string> drain(RunEvents& events) {
  std::vector<std::string> fragments;
  const auto deadline = std::chrono::steady_clock::now() + kGenerousWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // Short waits let the deadline be checked even when no fragment arrives; the finishing batch's
    // own fragments are kept.
    RunEvents::Batch batch = events.wait_for(50ms);
    fragments.insert(fragments.end(), batch.fragments.begin(), batch.fragments.end());
    if (batch.finished) return fragments;
  }
  ADD_FAILURE() << "the run did not end";
  return fragments;
}

// True only when take throws system_error with operation_aborted, the error a cancelled run's
// outcome carries. A normal return gives false, and any other exception propagates.
bool is_aborted(const std::function<void()>& take) {
  try {
    take();
  } catch (const std::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  }
  return false;
}

// A task that waits (off the workers) until `gate` opens, then yields `value`. Pointers only: a
// temporary with a destructor inside co_await is destroyed twice by GCC 12 (see suspend.hpp).
Task<int> gated(const std::shared_future<void>* gate, int value) {
  // The wait runs on a blocking-pool thread, so it parks that thread rather than a runtime worker.
  Result<int> waited = co_await test_runtime().blocking_pool().run([gate, value] {
    gate->wait();
    return value;
  });
  co_return waited.value();
}

TEST(RunHandle, StreamsFragmentsInOrderThenTheValue) {
  // The factory calls a coroutine at once and passes &events as a parameter, so the pointer lives
  // in the coroutine frame rather than in the short-lived closure.
  RunHandle<int> run = start_run<int>(test_runtime().executor(), [](RunEvents& events) -> Task<int> {
    return [](RunEvents* out) -> Task<int> {
      for (const char* piece : {"one", " two", " three"}) {
        out->push_fragment(piece);
        // Sleeping between pushes lets the fragments reach the waiter over several batches; the
        // order must still hold.
        co_await sleep_for(1ms);
      }
      co_return 42;
    }(&events);
  });
  EXPECT_EQ(drain(run.events()), (std::vector<std::string>{"one", " two", " three"}));
  EXPECT_EQ(run.take_outcome(), 42);
}

TEST(RunHandle, CancelGivesUpAJoinAndTheTaskFinishesDetached) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::promise<int> child_done;
  std::future<int> child_result = child_done.get_future();
  std::atomic<bool> joined{false};
  // The run spawns a child and joins it. Cancelling abandons the join, so the run ends aborted
  // while the child carries on detached, sets 7 once the gate opens, and joined is never set.
  RunHandle<int> run = start_run<int>(test_runtime().executor(), [&](RunEvents&) -> Task<int> {
    return [](const std::shared_future<void>* gate, std::promise<int>* done, std::atomic<bool>* joined) -> Task<int> {
      auto child = spawn(test_runtime().executor(),
                         [](const std::shared_future<void>* gate, std::promise<int>* done) -> Task<int> {
                           int value = co_await gated(gate, 7);
                           done->set_value(value);
                           co_return value;
                         }(gate, done));
      auto value = co_await child.join();
      *joined = true;
      co_return value.value();
    }(&gate, &child_done, &joined);
  });
  // 20 ms without an end shows the run is held at the gate.
  EXPECT_FALSE(run.events().wait_for(20ms).finished);
  run.cancel();
  drain(run.events());  // ends while the child still waits on its gate
  EXPECT_TRUE(is_aborted([&] { run.take_outcome(); }));
  open.set_value();
  ASSERT_EQ(child_result.wait_for(kGenerousWait), std::future_status::ready);
  EXPECT_EQ(child_result.get(), 7);
  EXPECT_FALSE(joined);
}

TEST(RunHandle, CancelledRunStopsAtItsNextAwaitAfterAnUncancellableWait) {
  std::promise<void> open;
  std::shared_future<void> gate = open.get_future().share();
  std::atomic<bool> continued{false};
  RunHandle<int> run = start_run<int>(test_runtime().executor(), [&](RunEvents& events) -> Task<int> {
    return [](const std::shared_future<void>* gate, std::atomic<bool>* continued, RunEvents* out) -> Task<int> {
      out->push_fragment("waiting");
      int value = co_await gated(gate, 1);  // the blocking pool's hand-off cannot be abandoned
      // This is the first cancellable await after the pool hand-off; the earlier cancel takes
      // effect here, so continued stays false.
      co_await sleep_for(0ms);
      *continued = true;
      co_return value;
    }(&gate, &continued, &events);
  });
  EXPECT_EQ(run.events().wait_for(kGenerousWait).fragments, std::vector<std::string>{"waiting"});
  run.cancel();
  EXPECT_FALSE(run.events().wait_for(20ms).finished);  // still parked in the pool hand-off
  open.set_value();
  drain(run.events());
  EXPECT_TRUE(is_aborted([&] { run.take_outcome(); }));
  EXPECT_FALSE(continued);
}

// Pushes `count` numbered fragments, waiting for room after each; counts those pushed.
Task<int> paced_producer(RunEvents* out, int count, std::atomic<int>* pushed) {
  // After each push the producer waits for room, so it parks as soon as the queue is full.
  for (int n = 0; n < count; ++n) {
    out->push_fragment(std::to_string(n));
    ++*pushed;
    co_await out->wait_for_room();
  }
  co_return count;
}

// A run on a private single-threaded context: once poll() returns, the run is parked.
struct PolledRun {
  // One-threaded context: poll runs only ready handlers and never blocks, so after settle the run
  // is parked on a full queue or finished.
  asio::io_context context;
  std::atomic<int> pushed{0};
  RunHandle<int> run;

  explicit PolledRun(int count)
      : run(start_run<int>(context.get_executor(),
                           [this, count](RunEvents& events) { return paced_producer(&events, count, &pushed); })) {}
  void settle() {
    // restart is needed because a context whose poll ran out of work is left stopped and would run
    // nothing more.
    context.restart();
    context.poll();
  }
};

TEST(RunHandle, AFullQueueHoldsTheRunBackUntilTheWaiterTakes) {
  const int capacity = static_cast<int>(RunEvents::kDefaultCapacity);
  // Three and a half queues' worth: with a capacity of 8, the total is 28, giving three full
  // batches of 8 and then a final batch of 4 marked finished.
  const int total = capacity * 3 + capacity / 2;
  PolledRun producer(total);
  std::vector<std::string> taken;
  while (true) {
    producer.settle();
    const int unread = static_cast<int>(producer.run.events().buffered());
    ASSERT_LE(unread, capacity);
    if (producer.pushed < total) {
      // Parked with a full queue, not a fragment further.
      EXPECT_EQ(unread, capacity);
      // The run pushed exactly the room it had after the last take and not one fragment more.
      EXPECT_EQ(producer.pushed, static_cast<int>(taken.size()) + capacity);
      EXPECT_TRUE(producer.run.events().full());
      EXPECT_TRUE(producer.run.events().held_back());
    }
    RunEvents::Batch batch = producer.run.events().take();
    taken.insert(taken.end(), batch.fragments.begin(), batch.fragments.end());
    if (batch.finished) break;
  }
  std::vector<std::string> expected;
  for (int n = 0; n < total; ++n) expected.push_back(std::to_string(n));
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(producer.run.take_outcome(), total);
}

TEST(RunHandle, CancellingARunHeldBackByAFullQueueEndsIt) {
  const int capacity = static_cast<int>(RunEvents::kDefaultCapacity);
  PolledRun producer(capacity * 2);
  producer.settle();
  // After the first settle the run is parked with a full queue.
  ASSERT_EQ(producer.pushed, capacity);
  producer.run.cancel();
  // Cancelling ends the parked run without another push: the waiter gets the capacity fragments
  // already queued, a finished mark, and an aborted outcome.
  producer.settle();
  RunEvents::Batch batch = producer.run.events().take();
  EXPECT_TRUE(batch.finished);
  EXPECT_EQ(batch.fragments.size(), static_cast<size_t>(capacity));
  EXPECT_EQ(producer.pushed, capacity);
  EXPECT_TRUE(is_aborted([&] { producer.run.take_outcome(); }));
}

TEST(RunHandle, AWaiterOnAnotherThreadDrainsAPacedRunInOrder) {
  // Twenty queues' worth, produced on runtime workers and drained on this thread, forces many
  // refills across threads.
  const int total = static_cast<int>(RunEvents::kDefaultCapacity) * 20;
  std::atomic<int> pushed{0};
  RunHandle<int> run = start_run<int>(test_runtime().executor(), [&](RunEvents& events) {
    return paced_producer(&events, total, &pushed);
  });
  std::vector<std::string> fragments = drain(run.events());
  ASSERT_EQ(fragments.size(), static_cast<size_t>(total));
  for (int n = 0; n < total; ++n) EXPECT_EQ(fragments[n], std::to_string(n));
  EXPECT_EQ(run.take_outcome(), total);
}

TEST(RunHandle, CancelAfterTheEndChangesNothing) {
  RunHandle<int> run = start_run<int>(test_runtime().executor(), [](RunEvents&) -> Task<int> {
    return []() -> Task<int> { co_return 3; }();
  });
  drain(run.events());
  run.cancel();
  // A cancel after the run has ended is not recorded and leaves the outcome of 3 in place.
  EXPECT_FALSE(run.events().cancel_requested());
  EXPECT_EQ(run.take_outcome(), 3);
}

}  // namespace
}  // namespace orvane
