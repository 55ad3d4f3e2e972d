// The lazily built process-wide runtimes of the binding (runtime_cell.hpp).
#include "runtime_cell.hpp"

#include "py.hpp"

namespace orvane::py {

Runtime& RuntimeCell::get() {
  return runtimes_->get([this] {
    Result<std::unique_ptr<Runtime>> made = Runtime::create();
    if (!made.ok()) throw Panic(failure_text_ + made.error());
    return std::move(made).value();
  });
}

}  // namespace orvane::py
