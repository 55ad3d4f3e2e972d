// Tool calls left without a result. A run that ends while its tools run (Ctrl-C, a cancelled task,
// a store that failed mid-batch) leaves the assistant turn stored and some of its calls unanswered.
// Chat services refuse a conversation in which a tool call has no result, which would spoil the
// session for every later run; requests therefore carry a cancelled result for each missing one.
// The stored session is left as it is: nothing is written on behalf of a run that has ended.
#pragma once

#include <string_view>
#include <vector>

#include "conversation/message.hpp"

namespace orvane {

// The result of a tool call whose task was cancelled before it finished.
inline constexpr std::string_view kToolCallCancelled =
    "ERROR: Thread was cancelled during tool execution (Task Cancelled).";

// Adds, right after the tool messages that follow each assistant turn with tool calls, a tool
// message (kToolCallCancelled) for every call of that turn, in call order, whose id none of them
// answers. Returns whether it added any; `history` is untouched otherwise.
bool answer_unanswered_tool_calls(std::vector<Message>& history);

}  // namespace orvane
