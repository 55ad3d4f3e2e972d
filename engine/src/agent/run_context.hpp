// RunContext: what the caller of a run lends to that run's tool calls, opaque to the agent loop.
// A binding uses it to tell its tools where the run came from (for example the event loop a
// Python caller awaits the run on, where that run's `async def` tools are awaited).
#pragma once

#include <memory>

namespace orvane {

class RunContext {
 public:
  RunContext() = default;
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;
  virtual ~RunContext() = default;
};

// Shared by the run and every tool call it starts; null when the caller lends nothing.
using SharedRunContext = std::shared_ptr<RunContext>;

}  // namespace orvane
