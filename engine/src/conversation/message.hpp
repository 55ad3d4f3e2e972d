// Message and Role: one conversation message and its JSON form, the same on the wire to the chat
// service and in stored histories. Plain values: copies are deep; safe to share read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "util/result.hpp"

namespace orvane {

enum class Role { System, User, Assistant, Tool };

// "system", "user", "assistant" or "tool".
std::string_view role_text(Role role);

struct Message {
  Role role = Role::User;
  std::optional<std::string> content;
  std::optional<Json> tool_calls;         // an array of tool-call objects on assistant turns
  std::optional<std::string> tool_call_id;  // on tool messages; may be empty

  static Message user(std::string text) { return Message{Role::User, std::move(text), std::nullopt, std::nullopt}; }
  static Message system(std::string text) { return Message{Role::System, std::move(text), std::nullopt, std::nullopt}; }
  static Message tool(std::string text, std::string call_id) {
    return Message{Role::Tool, std::move(text), std::nullopt, std::move(call_id)};
  }

  bool operator==(const Message&) const = default;
};

// Appends the compact JSON object of `message`: members in the order role, content, tool_calls,
// tool_call_id, each only when present.
void append_message_json(std::string& out, const Message& message);
std::string message_to_json(const Message& message);

// Reads a message from JSON text. "role" is required; a missing or null optional member leaves
// the field absent; unknown members are ignored; a member given twice is refused.
// Errors: "missing field `role`", "unknown variant `x`, expected one of ...",
// "duplicate field `content`", "invalid type: ..." or the JSON parser's text.
Result<Message> message_from_json(std::string_view text);

}  // namespace orvane
