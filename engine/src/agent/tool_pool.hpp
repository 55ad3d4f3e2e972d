// ToolPool: an agent's tools by name, with the function-calling schema of each in registration
// order, the form the chat service receives as its "tools" list.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "conversation/agent_error.hpp"
#include "runtime/asio.hpp"
#include "runtime/rw_lock.hpp"
#include "agent/tool.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace orvane {

// The function-calling schema object of one tool:
// {"function":{"description":…,"name":…,"parameters":…},"type":"function"}. A generic JSON
// value, so its keys are written in ascending order.
Json function_calling_schema(const std::string& name, const std::string& description, const Json& parameters);

// True when `schema`'s "function"."name" is a JSON string equal to `name` byte for byte; a
// schema whose name is missing or of another JSON type names no tool.
bool schema_names_tool(const Json& schema, std::string_view name);

// The registered tools of one agent. Not synchronized itself: an agent shares it as a
// SharedToolPool, taking the write lock to register and read locks to look up and execute.
// Invariant: every name in `tools_` has exactly one schema in `schemas_` naming it.
class ToolPool {
 public:
  ToolPool() = default;
  ToolPool(const ToolPool&) = delete;
  ToolPool& operator=(const ToolPool&) = delete;

  // Takes ownership of `tool` (not null). A tool already registered under the same name is destroyed and
  // its schema leaves the list; the new schema goes to the end. Schemas whose name is missing
  // or not a JSON string are left alone.
  void register_tool(std::unique_ptr<Tool> tool);

  // A copy of the schema list, in registration order.
  std::vector<Json> get_tool_schemas() const;

  // Runs the tool registered under exactly `name` and returns its outcome unchanged; fails with
  // ToolNotFound carrying `name` when there is none. The caller holds the pool (and its read
  // lock, when shared) until the task has finished: the tool runs inside it.
  // `context` is the run's (run_context.hpp), handed to the tool.
  Task<Result<std::string, AgentError>> execute_tool(std::string name, Json arguments,
                                                     SharedRunContext context = nullptr) const;

 private:
  std::vector<Json> schemas_;
  std::unordered_map<std::string, std::unique_ptr<Tool>> tools_;
};

// How an agent and its running tool calls hold one pool.
using SharedToolPool = std::shared_ptr<RwLocked<ToolPool>>;

}  // namespace orvane
