/*
 * Builds each registered tool's function-calling schema and keeps the schema list and the
 * name-to-tool map in step. Registering a name first erases every schema naming it, then appends
 * the new one. Execution looks the tool up by exact name and hands over the run's context.
 */
#include "agent/tool_pool.hpp"

#include <algorithm>
#include <utility>

namespace orvane {
namespace {

constexpr const char* kFunctionKey = "function";
constexpr const char* kNameKey = "name";
constexpr const char* kDescriptionKey = "description";
constexpr const char* kParametersKey = "parameters";
constexpr const char* kTypeKey = "type";
constexpr const char* kFunctionType = "function";

}  // namespace

// Exact byte comparison, so "Search" and "search" are different tools.
bool schema_names_tool(const Json& schema, std::string_view name) {
  if (!schema.is_object()) return false;
  auto function = schema.find(kFunctionKey);
  if (function == schema.end() || !function->is_object()) return false;
  auto found = function->find(kNameKey);
  return found != function->end() && found->is_string() && found->get_ref<const std::string&>() == name;
}

Json function_calling_schema(const std::string& name, const std::string& description, const Json& parameters) {
  Json function = Json::object();
  function[kNameKey] = name;
  function[kDescriptionKey] = description;
  function[kParametersKey] = parameters;
  Json schema = Json::object();
  schema[kTypeKey] = kFunctionType;
  schema[kFunctionKey] = std::move(function);
  return schema;
}

void ToolPool::register_tool(std::unique_ptr<Tool> tool) {
  std::string name = tool->name();
  Json schema = function_calling_schema(name, tool->description(), tool->schema());
  // Erases every match, not only the first, so each name keeps at most one schema.
  std::erase_if(schemas_, [&](const Json& existing) { return schema_names_tool(existing, name); });
  schemas_.push_back(std::move(schema));
  // Assigning destroys the tool previously registered under this name.
  tools_[std::move(name)] = std::move(tool);
}

// Returned by value, so a run keeps the list it took even after later registrations.
std::vector<Json> ToolPool::get_tool_schemas() const { return schemas_; }

Task<Result<std::string, AgentError>> ToolPool::execute_tool(std::string name, Json arguments,
                                                             SharedRunContext context) const {
  auto found = tools_.find(name);
  if (found == tools_.end()) co_return Err(AgentError::tool_not_found(std::move(name)));
  // The tool's own success or error is passed through unchanged.
  co_return co_await found->second->execute_in_run(std::move(arguments), std::move(context));
}

}  // namespace orvane
