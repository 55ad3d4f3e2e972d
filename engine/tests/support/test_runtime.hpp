// One runtime (two workers) shared by the C++ tests, and `run` to drive a task to its end on it.
#pragma once

#include <optional>
#include <utility>

#include "runtime/runtime.hpp"

namespace orvane::testing {

Runtime& test_runtime();

// The task's value travels in an optional because block_on needs a default-constructible
// value type, which Result is not.
template <typename T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return co_await std::move(task);
}

template <typename T>
T run(Task<T> task) {
  return std::move(*test_runtime().block_on(as_optional(std::move(task))));
}

}  // namespace orvane::testing
