/*
 * Holds AgentMemory's non-virtual token pruning. prune_by_tokens passes the default counter
 * factory to prune_with_counter, whose base version reads the history, builds a counter, trims the
 * history and writes it back.
 */
#include "memory/agent_memory.hpp"

#include <string_view>
#include <utility>

namespace orvane {
namespace {

constexpr std::string_view kTokenizerInitErrorPrefix = "Could not initialize the tokenizer: ";

}  // namespace

std::string tokenizer_init_error(const std::string& reason) {
  std::string text(kTokenizerInitErrorPrefix);
  text += reason;
  return text;
}

Task<Status> AgentMemory::prune_by_tokens(std::string session_id, uint64_t budget) {
  co_return co_await prune_with_counter(std::move(session_id), budget, pruning_token_counter);
}

Task<Status> AgentMemory::prune_with_counter(std::string session_id, uint64_t budget,
                                             TokenCounterFactory make_counter) {
  auto history = co_await get_history(session_id);
  if (!history) co_return Err(std::move(history).error());
  // Returns before make_counter runs, so an empty session never builds a tokenizer and writes
  // nothing.
  if (history->empty()) co_return Status();
  auto counter = make_counter();
  if (!counter) co_return Err(tokenizer_init_error(counter.error()));
  // get_history took a copy of session_id, so it can still be moved into the final write here.
  auto pruned = prune_to_budget(std::move(history).value(), budget, *counter);
  co_return co_await set_history(std::move(session_id), std::move(pruned));
}

}  // namespace orvane
