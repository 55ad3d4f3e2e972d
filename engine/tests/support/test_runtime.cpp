#include "support/test_runtime.hpp"

namespace orvane::testing {

Runtime& test_runtime() {
  static std::unique_ptr<Runtime> runtime = std::move(Runtime::create(2).value());
  return *runtime;
}

}  // namespace orvane::testing
