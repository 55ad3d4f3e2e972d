#include "runtime/blocking_pool.hpp"

#include <system_error>
#include <thread>


namespace orvane {

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>()), max_threads_(max_threads), idle_timeout_(idle_timeout) {}

Status BlockingPool::submit(std::function<void()> job) {
  std::unique_lock lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (state_->idle >= state_->jobs.size() || state_->threads >= max_threads_) {
    lock.unlock();
    state_->wake.notify_one();
    return {};
  }
  try {
    std::thread(thread_main, state_, idle_timeout_).detach();
    ++state_->threads;
  } catch (const std::system_error& error) {
    if (state_->threads == 0) {
      state_->jobs.pop_back();
      return Err(std::string(error.what()));
    }
    // Existing threads will get to the job.
  }
  return {};
}

void BlockingPool::thread_main(std::shared_ptr<State> state, std::chrono::milliseconds idle_timeout) {
  // Not marked as driving asynchronous work: a job may block on a run of its own (a Python tool
  // that runs another agent), since the pool grows while its threads wait.
  std::unique_lock lock(state->mutex);
  while (true) {
    if (state->jobs.empty()) {
      ++state->idle;
      bool woke = state->wake.wait_for(lock, idle_timeout, [&] { return !state->jobs.empty(); });
      --state->idle;
      if (!woke) {
        --state->threads;
        return;
      }
    }
    std::function<void()> job = std::move(state->jobs.front());
    state->jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // release captured state before taking the lock again
    lock.lock();
  }
}

}  // namespace orvane
