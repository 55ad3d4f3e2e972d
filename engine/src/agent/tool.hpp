// Tool: something the model may call by name with a JSON argument value, getting back text.
// The agent loop knows tools only through this interface; the pool (pool.hpp) owns them.
#pragma once

#include <string>

#include "agent/run_context.hpp"
#include "conversation/agent_error.hpp"
#include "runtime/asio.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvane {

// A callable tool. Implementations must be safe for concurrent access from multiple threads
// without any external synchronization: `execute` may run on several threads at once for the
// same object, and the accessors may be called from any thread meanwhile.
class Tool {
 public:
  Tool() = default;
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;
  virtual ~Tool() = default;

  // The name the model calls the tool by; unique within one agent (case-sensitive).
  virtual std::string name() const = 0;
  // Free text shown to the model.
  virtual std::string description() const = 0;
  // The JSON-schema object of the argument value (the "parameters" the model is shown).
  virtual Json schema() const = 0;

  // Runs the tool on the already parsed `arguments` (any JSON value, usually an object).
  // Returns the result text on success, or the AgentError that stopped it. The caller keeps
  // the tool alive until the returned task has finished.
  virtual Task<Result<std::string, AgentError>> execute(Json arguments) = 0;

  // As execute, for a call made by a run whose caller lent `context` (may be null). Tools that
  // need nothing from the caller keep this default.
  virtual Task<Result<std::string, AgentError>> execute_in_run(Json arguments,
                                                               [[maybe_unused]] SharedRunContext context) {
    return execute(std::move(arguments));
  }
};

}  // namespace orvane
