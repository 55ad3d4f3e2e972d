/*
 * Builds the text of chat-completions stream events for scripted replies. Each builder wraps a
 * JSON object in an SSE data line through sse_data. tool_fragment assembles the partial tool-call
 * objects that tool_chunk and tool_call_chunk send.
 */
#include "support/sse.hpp"

namespace orvane::testing {

std::string sse_data(const Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

std::string content_chunk(const std::string& text) {
  return sse_data(Json{{"choices", Json::array({Json{{"index", 0}, {"delta", Json{{"content", text}}}}})}});
}

std::string finish_chunk(const std::string& reason) {
  return sse_data(Json{{"choices", Json::array({Json{{"index", 0}, {"delta", Json::object()}, {"finish_reason", reason}}})}});
}

// Each absent part is left out, and the function object is added only when it has a name or
// arguments. A fragment given only index 2 serialises as {"index":2}.
Json tool_fragment(std::optional<int> index, std::optional<std::string> id, std::optional<std::string> name,
                   std::optional<std::string> arguments) {
  Json fragment = Json::object();
  if (index) fragment["index"] = *index;
  if (id) fragment["id"] = *id;
  Json function = Json::object();
  if (name) function["name"] = *name;
  if (arguments) function["arguments"] = *arguments;
  if (!function.empty()) fragment["function"] = function;
  return fragment;
}

std::string tool_chunk(std::vector<Json> fragments) {
  // Unlike content and finish chunks, this choice carries no index field.
  return sse_data(Json{{"choices", Json::array({Json{{"delta", Json{{"tool_calls", fragments}}}}})}});
}

std::string tool_call_chunk(int index, const std::string& id, const std::string& name, const std::string& arguments) {
  return tool_chunk({tool_fragment(index, id, name, arguments)});
}

Json tool_call_object(const std::string& id, const std::string& name, const std::string& arguments) {
  return Json{{"id", id}, {"type", "function"}, {"function", Json{{"name", name}, {"arguments", arguments}}}};
}

}  // namespace orvane::testing
