// The rejection guardrail: when the chat service rejected a request because of a malformed tool
// call, tell the model so in a corrective user message and let the loop try again.
#pragma once

#include <cstdint>
#include <string>

#include "conversation/agent_error.hpp"
#include "memory/agent_memory.hpp"
#include "text/lower_case.hpp"  // the rejection text is shown to the model lower-cased

namespace orvane {

// Heals `turn_error` (stores the corrective message, counts the failure) or returns the error
// that ends the run: the turn's own error when it is not a healable validation rejection, Memory
// when the message cannot be stored, or the death-loop stop text on the third failure in a row.
Task<Result<void, AgentError>> heal_rejected_turn(const AgentError& turn_error, const std::string& session_id,
                                                  AgentMemory& memory, int32_t& consecutive_failures);

}  // namespace orvane
