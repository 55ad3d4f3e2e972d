// Trimming a history to a token budget: the oldest messages go first, a leading system message
// stays. Pure functions over a message list; the stores apply them (AgentMemory::prune_by_tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "conversation/message.hpp"
#include "util/result.hpp"

namespace orvane {

// Number of tokens in a text. Must be safe to call from the thread that prunes.
using TokenCounter = std::function<size_t(std::string_view)>;
// Builds the counter for one pruning pass, or says why it cannot.
using TokenCounterFactory = std::function<Result<TokenCounter>()>;

// The counter pruning uses: the cl100k_base encoding with special tokens allowed. Fails with
// the tokenizer's own text when it cannot be built.
Result<TokenCounter> pruning_token_counter();

// Tokens of one message: its content plus the compact JSON text of its tool calls, each only
// when present. Role and tool_call_id are not counted; no fixed overhead is added.
uint64_t message_token_count(const Message& message, const TokenCounter& count_tokens);

// Removes messages from `history` until its token count is at most `budget` or nothing more may
// go. A system message standing first is kept and the messages after it go oldest first;
// otherwise the first message goes (so a system message further back is protected once it has
// become first). Every message is counted once, so the cost is linear in the history.
//
// When that removed anything, tool messages that would now stand first (after the protected
// system message, if any) are removed too: their assistant call is gone, and chat services refuse
// a history whose first non-system message answers a call they never saw. A history within the
// budget is returned whole.
std::vector<Message> prune_to_budget(std::vector<Message> history, uint64_t budget,
                                     const TokenCounter& count_tokens);

// Removes the tool messages that stand first in `history`, after a leading system message if
// there is one. Used again when messages appended during a pruning pass join its result.
void drop_leading_tool_messages(std::vector<Message>& history);

}  // namespace orvane
