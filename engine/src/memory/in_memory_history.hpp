// InMemoryHistory: the in-process conversation store, a map from session identifier to history
// that lives only as long as the store (nothing expires, no size limit).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "memory/agent_memory.hpp"
#include "runtime/rw_lock.hpp"

namespace orvane {

// The in-process AgentMemory. Safe for concurrent access from multiple threads and tasks
// without any external synchronization: one asynchronous reader-writer lock guards the map
// (appends, rewrites and clears take it exclusively, reads shared), each operation holding it
// only for its own duration. No operation fails.
class InMemoryHistory final : public AgentMemory {
 public:
  InMemoryHistory() = default;

  Task<Status> add_message(std::string session_id, Message message) override;
  Task<Result<bool>> add_system_message_if_absent(std::string session_id, Message message) override;
  Task<Result<std::vector<Message>>> get_history(std::string session_id) override;
  // An empty list keeps the session listed, with an empty history.
  Task<Status> set_history(std::string session_id, std::vector<Message> messages) override;
  Task<Status> clear(std::string session_id) override;
  Task<Result<std::vector<std::string>>> get_active_sessions() override;

  // Prunes without holding the lock while tokens are counted, and keeps the messages appended
  // to the session meanwhile: they follow the pruned list. If the session was rewritten or
  // cleared meanwhile, the pass starts again on what is stored now.
  Task<Status> prune_with_counter(std::string session_id, uint64_t budget,
                                  TokenCounterFactory make_counter) override;

 private:
  struct Session {
    std::vector<Message> messages;
    // Changes whenever the list is replaced (or the session is created anew), never on an
    // append, so a pruning pass can tell whether what it read is still the stored prefix.
    uint64_t generation = 0;
  };
  struct Sessions {
    std::unordered_map<std::string, Session> by_id;
    uint64_t last_generation = 0;
  };

  RwLocked<Sessions> sessions_;
};

}  // namespace orvane
