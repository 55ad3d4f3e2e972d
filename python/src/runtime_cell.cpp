// The lazily built process-wide runtimes of the binding (runtime_cell.hpp).
#include "runtime_cell.hpp"

#include "py.hpp"

namespace orvane::py {

Runtime& RuntimeCell::get() {
  if (Runtime* ready = runtime_.load(std::memory_order_acquire)) return *ready;
  std::lock_guard once(once_);
  if (Runtime* ready = runtime_.load(std::memory_order_acquire)) return *ready;
  Result<std::unique_ptr<Runtime>> made = Runtime::create();
  if (!made.ok()) throw Panic(failure_text_ + made.error());
  Runtime* runtime = made.value().release();
  runtime_.store(runtime, std::memory_order_release);
  return *runtime;
}

}  // namespace orvane::py
