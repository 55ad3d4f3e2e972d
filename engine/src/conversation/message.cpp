/*
 * Writes a Message as compact JSON and reads one back with its checks. Writing appends members
 * straight into a caller's string, so the request builder can write many messages into one body.
 * Reading parses with a callback that refuses a repeated known member, then checks each field's
 * type and reports every failure as text through Result.
 */
#include "conversation/message.hpp"

#include <array>
#include <stdexcept>

#include "util/json_escape.hpp"

namespace orvane {
namespace {

// Indexed by the Role value, so the order must stay System, User, Assistant, Tool as in the enum;
// the reader also turns a found index back into a Role.
constexpr std::array<std::string_view, 4> kRoleTexts = {"system", "user", "assistant", "tool"};
// Bit i of the duplicate mask stands for entry i, so this list must stay shorter than the bit
// width of an unsigned.
constexpr std::array<std::string_view, 4> kMessageFields = {"role", "content", "tool_calls", "tool_call_id"};

// Raised from the parser callback to stop at a repeated member of the message object.
struct DuplicateField : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// How a JSON value is named in "invalid type" errors, for example "integer `5`".
std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Absent and null both give an empty optional; any other non-string, such as 5, fails as "invalid
// type: integer `5`, expected a string".
Result<std::optional<std::string>> read_optional_text(const Json& object, const char* key) {
  auto member = object.find(key);
  if (member == object.end() || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) return Err("invalid type: " + describe_json(*member) + ", expected a string");
  return std::optional<std::string>(member->get<std::string>());
}

}  // namespace

std::string_view role_text(Role role) { return kRoleTexts[static_cast<size_t>(role)]; }

void append_message_json(std::string& out, const Message& message) {
  out.append("{\"role\":\"").append(role_text(message.role)).push_back('"');
  if (message.content) {
    out.append(",\"content\":");
    append_json_string(out, *message.content);
  }
  if (message.tool_calls) {
    out.append(",\"tool_calls\":");
    out.append(dump_compact(*message.tool_calls));
  }
  if (message.tool_call_id) {
    out.append(",\"tool_call_id\":");
    append_json_string(out, *message.tool_call_id);
  }
  out.push_back('}');
}

std::string message_to_json(const Message& message) {
  std::string out;
  // A starting size for the role and content; tool calls and an id make the string grow as needed.
  out.reserve(32 + (message.content ? message.content->size() : 0));
  append_message_json(out, message);
  return out;
}

Result<Message> message_from_json(std::string_view text) {
  Json object;
  try {
    unsigned seen = 0;  // bit per known field, for duplicate detection
    object = parse_json_limited(text, [&seen](int depth, Json::parse_event_t event, Json& parsed) {
      // Depth 1 keys are the message object's own members; keys inside nested values such as
      // tool_calls are not counted.
      if (depth == 1 && event == Json::parse_event_t::key && parsed.is_string()) {
        const auto& key = parsed.get_ref<const std::string&>();
        for (size_t i = 0; i < kMessageFields.size(); ++i) {
          if (key != kMessageFields[i]) continue;
          // For {"content":"a","content":"b"} the second key finds bit 1 already set and stops the
          // parse; repeats of unknown keys pass.
          if (seen & (1u << i)) throw DuplicateField("duplicate field `" + key + "`");
          seen |= 1u << i;
        }
      }
      return true;
    });
  } catch (const DuplicateField& duplicate) {
    return Err(std::string(duplicate.what()));
  } catch (const Json::exception& error) {
    return Err(json_error_text(error));
  }
  // A top-level array, for example, reports "invalid type: sequence, expected struct Message".
  if (!object.is_object()) return Err("invalid type: " + describe_json(object) + ", expected struct Message");

  Message message;
  auto role = object.find("role");
  if (role == object.end()) return Err("missing field `role`");
  if (!role->is_string()) return Err("invalid type: " + describe_json(*role) + ", expected a role");
  const auto& role_name = role->get_ref<const std::string&>();
  size_t role_index = 0;
  while (role_index < kRoleTexts.size() && kRoleTexts[role_index] != role_name) ++role_index;
  // No match leaves the index at 4, one past the last role.
  if (role_index == kRoleTexts.size()) {
    return Err("unknown variant `" + role_name + "`, expected one of `system`, `user`, `assistant`, `tool`");
  }
  message.role = static_cast<Role>(role_index);

  auto content = read_optional_text(object, "content");
  if (!content.ok()) return Err(std::move(content).error());
  message.content = std::move(content).value();

  // Any non-null tool_calls value is kept as parsed, with no check of its type.
  if (auto calls = object.find("tool_calls"); calls != object.end() && !calls->is_null()) {
    message.tool_calls = std::move(*calls);
  }

  auto call_id = read_optional_text(object, "tool_call_id");
  if (!call_id.ok()) return Err(std::move(call_id).error());
  message.tool_call_id = std::move(call_id).value();
  return message;
}

}  // namespace orvane
