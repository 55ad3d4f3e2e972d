// RuntimeCell: one of the binding's process-wide runtimes (engine, retrieval, scheduler), made on
// first use and never shut down. Each binding file keeps its own cell as SHARED_RUNTIME. A forked
// child, where the parent's worker threads do not exist, builds its own on first use.
#pragma once

#include <string>

#include "runtime/per_process.hpp"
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
  // Never freed: the runtimes' threads end with the process.
  PerProcess<Runtime>* runtimes_ = std::make_unique<PerProcess<Runtime>>().release();
};

}  // namespace orvane::py
