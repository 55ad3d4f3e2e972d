#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <system_error>

#include "runtime/available_cpus.hpp"
#include "runtime/thread_context.hpp"

namespace orvane {
namespace {
thread_local Runtime* current_runtime = nullptr;
thread_local std::optional<AsyncContextScope> block_on_scope;
}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(size_t worker_count) {
  if (worker_count == 0) worker_count = available_cpus();
  auto runtime = std::make_unique<Runtime>(ConstructionToken{});
  runtime->keep_alive_.emplace(asio::make_work_guard(runtime->workers_));
  try {
    for (size_t i = 0; i < worker_count; ++i) {
      Runtime* self = runtime.get();
      runtime->threads_.emplace_back([self] {
        current_runtime = self;
        AsyncContextScope async_context;
        self->workers_.run();
      });
    }
  } catch (const std::system_error& error) {
    return Err(std::string(error.what()));
  }
  return runtime;
}

Runtime::~Runtime() {
  keep_alive_.reset();
  workers_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

Runtime* Runtime::current() { return current_runtime; }

void Runtime::run_to_end(Task<void> work) {
  if (in_async_context()) throw NestedBlockOnError();
  block_on_scope.emplace();
  current_runtime = this;
  struct Leave {
    ~Leave() {
      block_on_scope.reset();
      current_runtime = nullptr;
    }
  } leave;
  asio::io_context driver(1);
  // Keeps run() going while the coroutine waits on other threads (locks, spawned tasks, I/O).
  auto guard = asio::make_work_guard(driver);
  std::exception_ptr failure;
  asio::co_spawn(driver, std::move(work), [&](std::exception_ptr error) {
    failure = error;
    guard.reset();
  });
  driver.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane
