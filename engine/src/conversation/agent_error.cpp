/*
 * Turns an AgentError into its display text: template_of picks, for each kind, the fixed text
 * placed before and after the payload, and display joins the three parts. Only ToolNotFound has
 * text after the payload, closing the quote around the tool name.
 */
#include "conversation/agent_error.hpp"

#include <string_view>

namespace orvane {
namespace {

struct Template {
  std::string_view before;
  std::string_view after;
};

Template template_of(AgentError::Kind kind) {
  switch (kind) {
    case AgentError::Kind::ApiConnection:
      return {"Could not contact the LLM API or the connection was lost: ", ""};
    case AgentError::Kind::InvalidJson:
      return {"The LLM returned invalid JSON or the data schema did not match: ", ""};
    case AgentError::Kind::Memory:
      return {"System or memory layer error: ", ""};
    case AgentError::Kind::ToolExecution:
      return {"An error occurred while executing the tool: ", ""};
    case AgentError::Kind::ToolNotFound:
      return {"Critical: the LLM attempted to call a non-existent tool named '", "'!"};
    case AgentError::Kind::Mcp:
      return {"Communication error with the MCP server: ", ""};
    case AgentError::Kind::Internal:
      return {"Unexpected internal system error: ", ""};
  }
  // Reached only for a value outside the named kinds; the empty parts make display return the bare
  // payload.
  return {"", ""};
}

}  // namespace

std::string AgentError::display() const {
  Template parts = template_of(kind_);
  std::string text;
  // Reserving the exact joined size lets the three appends run without regrowing.
  text.reserve(parts.before.size() + payload_.size() + parts.after.size());
  text.append(parts.before).append(payload_).append(parts.after);
  return text;
}

}  // namespace orvane
