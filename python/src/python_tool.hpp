// PythonTool: a Python function registered as an agent tool. The model's arguments become the
// function's keyword arguments; its result's str() is the tool's text. An `async def` function's
// coroutine is awaited on the caller's event loop when the run was awaited on one (CallerLoop),
// otherwise on a private loop per call.
#pragma once

#include <string>

#include "agent/tool.hpp"
#include "caller_loop.hpp"
#include "py.hpp"
#include "tool_schema.hpp"

namespace orvane::py {

// Safe for concurrent use from multiple threads: calls run on the blocking pool of the runtime
// driving the agent, each under the interpreter lock, and the object itself is immutable. May be
// destroyed on a thread without the interpreter lock (the function's reference is then released
// once the lock is next held).
class PythonTool final : public Tool {
 public:
  // Takes a new reference to `function`; needs the interpreter lock.
  PythonTool(ToolDescription description, PyObject* function);

  std::string name() const override { return description_.name; }
  std::string description() const override { return description_.description; }
  Json schema() const override { return description_.parameters; }

  // Fails with ToolExecution errors carrying the texts below for the model to read.
  Task<Result<std::string, AgentError>> execute(Json arguments) override;
  Task<Result<std::string, AgentError>> execute_in_run(Json arguments, SharedRunContext context) override;

 private:
  ToolDescription description_;
  DetachedRef function_;
};

// Calls `function` with the JSON object `arguments_json` as keyword arguments and returns str()
// of its result, or the failure text. A coroutine it returns is awaited on `caller_loop` (may be
// null: then on a private loop). Takes the interpreter lock itself.
Result<std::string> call_tool_function(PyObject* function, const std::string& arguments_json,
                                       CallerLoop* caller_loop = nullptr);

}  // namespace orvane::py
