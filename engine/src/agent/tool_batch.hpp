// The tool-call batch of one assistant turn: every call starts as its own task on the runtime's
// workers before any is awaited; results are stored as tool messages in call order (not
// completion order), every failure as an "ERROR:" text the model can read and correct.
#pragma once

#include <cstdint>
#include <string>

#include "conversation/agent_error.hpp"
#include "memory/agent_memory.hpp"
#include "agent/tool_pool.hpp"

namespace orvane {

// Runs the calls of `tool_calls` (the assistant message's array), appends one tool message per
// call and updates `consecutive_failures` (+1 when any result starts with "ERROR:", else reset).
// Fails with Memory when an append fails, or with the death-loop stop text on the third failing
// batch in a row.
Task<Result<void, AgentError>> run_tool_call_batch(const Json& tool_calls, SharedToolPool pool,
                                                   const std::string& session_id, AgentMemory& memory,
                                                   int32_t& consecutive_failures, const SharedRunContext& context = nullptr);

// `tool_calls` as the assistant message is stored: a call whose arguments text is not valid JSON
// keeps "{}" instead, so later requests never carry text the service cannot parse (a reply cut
// off inside the arguments would otherwise spoil the session for good). The batch still runs on
// the text as received and shows it to the model with the parse error.
Json storable_tool_calls(const Json& tool_calls);

// One call: parses the arguments, checks the name, and runs the tool under the pool's read lock.
// Always yields a text; failures are "ERROR: ..." texts (unparseable arguments are quoted in it,
// cut to 1000 characters).
Task<std::string> execute_tool_call(std::string arguments_text, std::string name, SharedToolPool pool,
                                    SharedRunContext context = nullptr);

}  // namespace orvane
