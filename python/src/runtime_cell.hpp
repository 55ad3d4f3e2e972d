// RuntimeCell: one of the binding's process-wide runtimes (engine, retrieval, scheduler), made on
// first use and never shut down. Each binding file keeps its own cell as SHARED_RUNTIME.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "runtime/runtime.hpp"

namespace orvane::py {

// The failure text of the engine and retrieval runtimes (the scheduler's has its own).
inline constexpr const char* kEngineRuntimeFailure =
    "Critical error: the async runtime could not be created, the engine cannot start: ";

// Safe for concurrent use from any number of threads; call it without the interpreter lock (the
// first call starts threads and may wait for another caller doing so).
class RuntimeCell {
 public:
  // `failure_text` prefixes the system's error when the runtime cannot be built.
  explicit RuntimeCell(std::string failure_text) : failure_text_(std::move(failure_text)) {}
  RuntimeCell(const RuntimeCell&) = delete;
  RuntimeCell& operator=(const RuntimeCell&) = delete;

  // The runtime, built on the first call. Throws Panic (the binding's panic exception) with the
  // failure text and the system's error when it cannot be built; the cell then stays empty and
  // the next call tries again.
  Runtime& get();

 private:
  std::string failure_text_;
  std::atomic<Runtime*> runtime_{nullptr};  // never freed: its threads end with the process
  std::mutex once_;
};

}  // namespace orvane::py
