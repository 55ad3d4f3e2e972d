#include "support/test_runtime.hpp"

namespace orvane::testing {

Runtime& test_runtime() {
  // Lives for the process, as the binding's runtimes do: a detached blocking-pool thread may still
  // be handing its last result to the workers while the process exits.
  static Runtime* const runtime = Runtime::create(2).value().release();
  return *runtime;
}

}  // namespace orvane::testing
