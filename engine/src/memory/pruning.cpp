#include "memory/pruning.hpp"

#include <iterator>
#include <utility>

#include "util/json.hpp"

namespace orvane {
namespace {

bool is_system(const Message& message) { return message.role == Role::System; }

}  // namespace

uint64_t message_token_count(const Message& message, const TokenCounter& count_tokens) {
  uint64_t count = 0;
  if (message.content) count += count_tokens(*message.content);
  if (message.tool_calls) count += count_tokens(dump_compact(*message.tool_calls));
  return count;
}

std::vector<Message> prune_to_budget(std::vector<Message> history, uint64_t budget,
                                     const TokenCounter& count_tokens) {
  const size_t size = history.size();
  std::vector<uint64_t> counts(size);
  uint64_t total = 0;
  for (size_t i = 0; i < size; ++i) {
    counts[i] = message_token_count(history[i], count_tokens);
    total += counts[i];
  }

  // Removal is always from the front of what is left, so the survivors are an optional
  // protected system message followed by a tail of the history.
  size_t first = 0;
  while (total > budget && first < size && !is_system(history[first])) total -= counts[first++];
  std::vector<Message> kept;
  bool removed = first > 0;
  if (first < size && is_system(history[first])) {
    size_t rest = first + 1;
    while (total > budget && rest < size) total -= counts[rest++];
    removed = removed || rest > first + 1;
    kept.reserve(1 + size - rest);
    kept.push_back(std::move(history[first]));
    kept.insert(kept.end(), std::make_move_iterator(history.begin() + static_cast<ptrdiff_t>(rest)),
                std::make_move_iterator(history.end()));
  } else {
    kept.assign(std::make_move_iterator(history.begin() + static_cast<ptrdiff_t>(first)),
                std::make_move_iterator(history.end()));
  }
  // A history within budget stays whole: only removal can orphan a tool answer.
  if (removed) drop_leading_tool_messages(kept);
  return kept;
}

void drop_leading_tool_messages(std::vector<Message>& history) {
  const size_t start = (!history.empty() && is_system(history.front())) ? 1 : 0;
  size_t end = start;
  while (end < history.size() && history[end].role == Role::Tool) ++end;
  if (end == start) return;
  history.erase(history.begin() + static_cast<ptrdiff_t>(start), history.begin() + static_cast<ptrdiff_t>(end));
  // With no leading system message, one may have moved up to the front; tool answers right
  // after it are just as orphaned.
  if (start == 0 && !history.empty() && is_system(history.front())) drop_leading_tool_messages(history);
}

}  // namespace orvane
