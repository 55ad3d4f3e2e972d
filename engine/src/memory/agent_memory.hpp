// AgentMemory: the conversation store interface the agent loop and the Python binding use, one
// history (oldest message first) per session identifier. Stores: in_memory_history.hpp and redis_history.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "conversation/message.hpp"
#include "memory/pruning.hpp"
#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace orvane {

// A store of session histories. Implementations are safe for concurrent access from multiple
// threads and tasks without any external synchronization; a store is shared through a
// std::shared_ptr by every agent and Python object using it. Session identifiers are arbitrary
// texts compared byte for byte (the empty text included). Every operation returns its value or
// an error carrying a message text.
class AgentMemory {
 public:
  AgentMemory() = default;
  AgentMemory(const AgentMemory&) = delete;
  AgentMemory& operator=(const AgentMemory&) = delete;
  virtual ~AgentMemory() = default;

  // Appends `message` at the end of the session's history, creating the session if needed.
  virtual Task<Status> add_message(std::string session_id, Message message) = 0;
  // Appends `message` (a system message) unless the session's history already holds a message
  // whose role is system; the check and the append are one atomic step against every other
  // operation on the store, so any number of concurrent callers (first runs of a new session)
  // add it once. Yields whether it was appended; fails with add_message's error texts.
  virtual Task<Result<bool>> add_system_message_if_absent(std::string session_id, Message message) = 0;
  // A copy of the session's history; empty for an unknown session (which is not created).
  virtual Task<Result<std::vector<Message>>> get_history(std::string session_id) = 0;
  // Replaces the session's history with `messages`, creating the session if needed.
  virtual Task<Status> set_history(std::string session_id, std::vector<Message> messages) = 0;
  // Removes the session; an unknown session is not an error.
  virtual Task<Status> clear(std::string session_id) = 0;
  // The identifiers of the stored sessions, in no particular order.
  virtual Task<Result<std::vector<std::string>>> get_active_sessions() = 0;

  // Trims the session to `budget` tokens of the cl100k_base encoding (see prune_to_budget).
  // An empty or unknown session succeeds without writing. Fails with get_history's error, with
  // "Could not initialize the tokenizer: {}", or with set_history's error; otherwise the pruned
  // history is written back, also when nothing was removed.
  Task<Status> prune_by_tokens(std::string session_id, uint64_t budget);

  // prune_by_tokens with the token counter built by `make_counter` (only once the history is
  // known to be non-empty). The default reads with get_history and writes back with
  // set_history, holding nothing in between, so a message another run appends meanwhile is
  // lost; a store that can keep such messages overrides this with the same result otherwise.
  virtual Task<Status> prune_with_counter(std::string session_id, uint64_t budget,
                                          TokenCounterFactory make_counter);
};

// The error text for a counter that could not be built: "Could not initialize the tokenizer: "
// followed by the tokenizer's reason.
std::string tokenizer_init_error(const std::string& reason);

}  // namespace orvane
