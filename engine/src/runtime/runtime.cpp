#include "runtime/runtime.hpp"

#include <algorithm>
#include <exception>
#include <latch>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "runtime/available_cpus.hpp"
#include "runtime/thread_context.hpp"

namespace orvane {
namespace {
thread_local Runtime* current_runtime = nullptr;
thread_local std::optional<AsyncContextScope> block_on_scope;

// An executor of block_on's own io_context that shares ownership of it. A thread that resumes
// the driven coroutine posts to the context and then signals the waiting driver after letting
// go of the context's lock; the driver may already have finished by then. Every holder of this
// executor (a waker, a socket, a timer, a strand) keeps the context alive until it is done, so
// the last of them, not the driver, destroys it.
template <typename Inner>
class SharedContextExecutor {
 public:
  SharedContextExecutor(std::shared_ptr<asio::io_context> context, Inner inner) noexcept
      : context_(std::move(context)), inner_(std::move(inner)) {}

  template <typename Function>
  void execute(Function&& function) const {
    // The posted handler may own this very executor and run (and be destroyed) before the
    // wake-up that follows the hand-off; the copy outlives the whole call.
    std::shared_ptr<asio::io_context> keep = context_;
    asio::execution::execute(inner_, std::forward<Function>(function));
  }

  template <typename Property>
  auto query(const Property& property) const -> decltype(asio::query(std::declval<const Inner&>(), property)) {
    return asio::query(inner_, property);
  }

  template <typename Property>
  auto require(const Property& property) const
      -> SharedContextExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), property))>> {
    return {context_, asio::require(inner_, property)};
  }

  template <typename Property>
  auto prefer(const Property& property) const
      -> SharedContextExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), property))>> {
    return {context_, asio::prefer(inner_, property)};
  }

  friend bool operator==(const SharedContextExecutor& a, const SharedContextExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const SharedContextExecutor& a, const SharedContextExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  std::shared_ptr<asio::io_context> context_;
  Inner inner_;
};
}  // namespace

Result<std::unique_ptr<Runtime>> Runtime::create(size_t worker_count) {
  if (worker_count == 0) worker_count = available_cpus();
  auto runtime = std::make_unique<Runtime>(ConstructionToken{});
  runtime->keep_alive_.emplace(asio::make_work_guard(runtime->workers_));
  // Every worker sets up its thread state before create() returns: the runtime is ready when it
  // is handed out, and no worker allocates its thread-local state later, when memory may be short
  // (the C library aborts the process if that allocation fails).
  std::latch started(static_cast<std::ptrdiff_t>(worker_count));
  try {
    for (size_t i = 0; i < worker_count; ++i) {
      Runtime* self = runtime.get();
      runtime->threads_.emplace_back([self, &started] {
        current_runtime = self;
        AsyncContextScope async_context;
        started.count_down();
        self->workers_.run();
      });
    }
  } catch (const std::system_error& error) {
    started.count_down(static_cast<std::ptrdiff_t>(worker_count - runtime->threads_.size()));
    started.wait();
    return Err(std::string(error.what()));
  }
  started.wait();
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
  auto driver = std::make_shared<asio::io_context>(1);
  SharedContextExecutor executor(driver, driver->get_executor());
  // Keeps run() going while the coroutine waits on other threads (locks, spawned tasks, I/O).
  auto guard = asio::make_work_guard(*driver);
  std::exception_ptr failure;
  asio::co_spawn(executor, std::move(work), [&](std::exception_ptr error) {
    failure = error;
    guard.reset();
  });
  driver->run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace orvane
