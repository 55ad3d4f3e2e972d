/*
 * Keeps every session's history in one map guarded by an asynchronous reader-writer lock: reads
 * take it shared, while appends, rewrites and clears take it exclusively. Each session has a
 * generation drawn from a shared counter, set when the session is created or its list replaced,
 * but not on an append. Pruning copies the list under the shared lock and counts tokens with no
 * lock held. It then retakes the lock exclusively and commits only if the generation still
 * matches.
 */
#include "memory/in_memory_history.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

namespace orvane {

Task<Status> InMemoryHistory::add_message(std::string session_id, Message message) {
  auto sessions = co_await sessions_.write();
  auto [entry, created] = sessions->by_id.try_emplace(std::move(session_id));
  // Appends leave the generation alone, so a pruning pass in flight still sees its snapshot as the
  // stored prefix.
  if (created) entry->second.generation = ++sessions->last_generation;
  entry->second.messages.push_back(std::move(message));
  co_return Status();
}

Task<Result<bool>> InMemoryHistory::add_system_message_if_absent(std::string session_id, Message message) {
  auto sessions = co_await sessions_.write();
  auto [entry, created] = sessions->by_id.try_emplace(std::move(session_id));
  if (created) entry->second.generation = ++sessions->last_generation;
  auto& messages = entry->second.messages;
  // A system message anywhere in the list counts, not only one standing first.
  if (std::any_of(messages.begin(), messages.end(), [](const Message& m) { return m.role == Role::System; })) {
    co_return false;
  }
  messages.push_back(std::move(message));
  co_return true;
}

Task<Result<std::vector<Message>>> InMemoryHistory::get_history(std::string session_id) {
  auto sessions = co_await sessions_.read();
  auto found = sessions->by_id.find(session_id);
  if (found == sessions->by_id.end()) co_return std::vector<Message>{};
  co_return found->second.messages;
}

Task<Status> InMemoryHistory::set_history(std::string session_id, std::vector<Message> messages) {
  auto sessions = co_await sessions_.write();
  // operator[] creates a missing session; the new generation makes any pass that read earlier
  // start again.
  Session& session = sessions->by_id[std::move(session_id)];
  session.messages = std::move(messages);
  session.generation = ++sessions->last_generation;
  co_return Status();
}

Task<Status> InMemoryHistory::clear(std::string session_id) {
  auto sessions = co_await sessions_.write();
  sessions->by_id.erase(session_id);
  co_return Status();
}

Task<Result<std::vector<std::string>>> InMemoryHistory::get_active_sessions() {
  auto sessions = co_await sessions_.read();
  std::vector<std::string> ids;
  ids.reserve(sessions->by_id.size());
  for (const auto& [id, session] : sessions->by_id) ids.push_back(id);
  co_return ids;
}

Task<Status> InMemoryHistory::prune_with_counter(std::string session_id, uint64_t budget,
                                                 TokenCounterFactory make_counter) {
  std::optional<TokenCounter> counter;  // built once, on the first non-empty read
  for (;;) {
    std::vector<Message> snapshot;
    uint64_t generation = 0;
    {
      auto sessions = co_await sessions_.read();
      auto found = sessions->by_id.find(session_id);
      // Nothing to prune, so the counter factory is never called.
      if (found == sessions->by_id.end() || found->second.messages.empty()) co_return Status();
      snapshot = found->second.messages;
      generation = found->second.generation;
    }
    if (!counter) {
      auto made = make_counter();
      if (!made) co_return Err(tokenizer_init_error(made.error()));
      counter.emplace(std::move(made).value());
    }
    const size_t read_size = snapshot.size();
    auto pruned = prune_to_budget(std::move(snapshot), budget, *counter);

    auto sessions = co_await sessions_.write();
    auto found = sessions->by_id.find(session_id);
    // The session was cleared or replaced since the read: retry on a fresh snapshot, with no
    // attempt limit.
    if (found == sessions->by_id.end() || found->second.generation != generation) continue;
    // Only appends happened since the read: keep them after the pruned list.
    auto& stored = found->second.messages;
    // Example: 5 read, pruned to 3, 7 stored now: the 2 appended follow, giving 5; leading tool
    // answers among them go only if pruning removed something.
    if (stored.size() > read_size) {
      const bool removed = pruned.size() < read_size;
      pruned.insert(pruned.end(), std::make_move_iterator(stored.begin() + static_cast<ptrdiff_t>(read_size)),
                    std::make_move_iterator(stored.end()));
      if (removed) drop_leading_tool_messages(pruned);
    }
    stored = std::move(pruned);
    // A new generation makes other passes that read before this commit retry.
    found->second.generation = ++sessions->last_generation;
    co_return Status();
  }
}

}  // namespace orvane
