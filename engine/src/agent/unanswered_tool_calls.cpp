#include "agent/unanswered_tool_calls.hpp"

#include <algorithm>
#include <string>

namespace orvane {
namespace {

// The ids of the calls of the assistant turn at `turn` that the tool messages after it leave
// unanswered, in call order; `end` is set past those tool messages.
std::vector<std::string> unanswered_ids(const std::vector<Message>& history, size_t turn, size_t& end) {
  end = turn + 1;
  while (end < history.size() && history[end].role == Role::Tool) ++end;
  std::vector<std::string> missing;
  const Json& calls = *history[turn].tool_calls;
  if (!calls.is_array()) return missing;
  for (const Json& call : calls) {
    if (!call.is_object()) continue;
    auto id = call.find("id");
    if (id == call.end() || !id->is_string()) continue;
    const std::string& text = id->get_ref<const std::string&>();
    const bool answered = std::any_of(history.begin() + static_cast<std::ptrdiff_t>(turn) + 1,
                                      history.begin() + static_cast<std::ptrdiff_t>(end),
                                      [&](const Message& result) { return result.tool_call_id == text; });
    if (!answered && std::find(missing.begin(), missing.end(), text) == missing.end()) missing.push_back(text);
  }
  return missing;
}

bool calls_tools(const Message& message) { return message.role == Role::Assistant && message.tool_calls; }

}  // namespace

bool answer_unanswered_tool_calls(std::vector<Message>& history) {
  // Most histories have nothing missing: look first, copy only when something is.
  size_t first = history.size();
  for (size_t turn = 0, end = 0; turn < history.size(); ++turn) {
    if (calls_tools(history[turn]) && !unanswered_ids(history, turn, end).empty()) {
      first = turn;
      break;
    }
  }
  if (first == history.size()) return false;

  std::vector<Message> answered(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(first));
  answered.reserve(history.size() + 1);
  for (size_t turn = first; turn < history.size();) {
    if (!calls_tools(history[turn])) {
      answered.push_back(std::move(history[turn++]));
      continue;
    }
    size_t end = 0;
    std::vector<std::string> missing = unanswered_ids(history, turn, end);
    for (; turn < end; ++turn) answered.push_back(std::move(history[turn]));
    for (std::string& id : missing) answered.push_back(Message::tool(std::string(kToolCallCancelled), std::move(id)));
  }
  history = std::move(answered);
  return true;
}

}  // namespace orvane
