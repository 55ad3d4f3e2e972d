// Reading a store back in tests, failing the test (not throwing) when a read fails.
#pragma once

#include <string>
#include <vector>

#include "memory/agent_memory.hpp"

namespace orvane::testing {

// The session's history (empty after a failed read).
std::vector<Message> history(AgentMemory& store, const std::string& id);
// The listed sessions, sorted (empty after a failed read).
std::vector<std::string> sorted_sessions(AgentMemory& store);
// Each message as its stored JSON text, so that a mismatch shows the messages readably.
std::vector<std::string> json_texts(const std::vector<Message>& messages);

}  // namespace orvane::testing
