// One runtime (two workers) shared by the C++ tests.
#pragma once

#include "runtime/runtime.hpp"

namespace orvane::testing {

Runtime& test_runtime();

}  // namespace orvane::testing
