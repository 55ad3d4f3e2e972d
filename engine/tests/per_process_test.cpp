// PerProcess across fork(): the child makes its own value even while a parent thread was making
// one (holding the lock) at the fork, and the parent keeps its own.
#include "runtime/per_process.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(PerProcess, AForkedChildMakesItsOwnValueWhileAParentThreadHoldsTheLock) {
  PerProcess<int> cell;
  std::mutex mutex;
  std::condition_variable changed;
  bool making = false;
  bool may_finish = false;

  // A parent thread is inside the making (holding the cell's lock) when the fork happens.
  std::thread maker([&] {
    cell.get([&] {
      std::unique_lock lock(mutex);
      making = true;
      changed.notify_all();
      changed.wait(lock, [&] { return may_finish; });
      return std::make_unique<int>(1);
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return making; });
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(10);  // a deadlocked child dies of SIGALRM instead of hanging the test
    const int value = cell.get([] { return std::make_unique<int>(2); });
    const bool kept = &cell.get([] { return std::make_unique<int>(3); }) == &cell.get([] { return std::unique_ptr<int>(); });
    ::_exit(value == 2 && kept ? 0 : 1);
  }
  {
    std::lock_guard lock(mutex);
    may_finish = true;
  }
  changed.notify_all();
  maker.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(cell.get([] { return std::make_unique<int>(4); }), 1);  // the parent's value stays
}

}  // namespace
}  // namespace orvane
