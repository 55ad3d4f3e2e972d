// AgentError: the closed set of error kinds the agent runtime and the chat client report, each
// displayed through a fixed template. A plain value; safe to copy and share.
#pragma once

#include <string>

namespace orvane {

class AgentError {
 public:
  enum class Kind { ApiConnection, InvalidJson, Memory, ToolExecution, ToolNotFound, Mcp, Internal };

  static AgentError api_connection(std::string text) { return {Kind::ApiConnection, std::move(text)}; }
  static AgentError invalid_json(std::string text) { return {Kind::InvalidJson, std::move(text)}; }
  static AgentError memory(std::string text) { return {Kind::Memory, std::move(text)}; }
  static AgentError tool_execution(std::string text) { return {Kind::ToolExecution, std::move(text)}; }
  static AgentError tool_not_found(std::string name) { return {Kind::ToolNotFound, std::move(name)}; }
  static AgentError mcp(std::string text) { return {Kind::Mcp, std::move(text)}; }
  static AgentError internal(std::string text) { return {Kind::Internal, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The payload: a cause's text, a tool name or a description, depending on the kind.
  const std::string& payload() const { return payload_; }
  // The kind's template with the payload in place of its `{}`.
  std::string display() const;

 private:
  AgentError(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

}  // namespace orvane
