/*
 * Implements Agent's tool registration against a pool that is created on first use, and the run
 * loop. A run loads the session history, adds the system prompt when no System message is present,
 * and stores the user input. It then repeats these steps: reload history, pass it through
 * answer_unanswered_tool_calls, stream a model turn, and store that turn. The run returns the
 * turn's text, or else runs its tool calls as a batch. A rejected turn goes to heal_rejected_turn
 * before the loop continues; the guardrail and the tool batch share consecutive_failures.
 */
#include "agent/agent.hpp"

#include <algorithm>

#include "agent/guardrail.hpp"
#include "agent/tool_batch.hpp"
#include "agent/unanswered_tool_calls.hpp"
#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kToolsLocked =
    "[SYSTEM WARNING] Agent tools are locked (a background task might be running). Cannot add new tool: ";
constexpr std::string_view kStepLimit = "Agent reached the step limit (max_steps={}).";
constexpr std::string_view kMissingPool = "Agent called a tool but the tool pool is not defined.";

}  // namespace

Agent::Agent(std::string name, std::string system_prompt, LLMConfig config, std::shared_ptr<AgentMemory> memory,
             LLMClientOptions client_options)
    : name_(std::move(name)),
      system_prompt_(std::move(system_prompt)),
      client_(std::move(config), client_options),
      memory_(std::move(memory)) {}

// Copies the shared pointer under the mutex, so a caller keeps the pool alive without holding
// tools_mutex_.
SharedToolPool Agent::tool_pool() const {
  std::lock_guard lock(tools_mutex_);
  return tools_;
}

void Agent::register_tool(std::unique_ptr<Tool> tool) {
  SharedToolPool pool;
  {
    std::lock_guard lock(tools_mutex_);
    // Created on the first registration; later registrations and runs share this one pool.
    if (!tools_) tools_ = std::make_shared<RwLocked<ToolPool>>();
    pool = tools_;
  }
  // try_write does not wait. If the write lock is not granted (for example while a tool call holds
  // a read lock), the tool is reported and dropped rather than blocking.
  if (auto writer = pool->try_write()) {
    (*writer)->register_tool(std::move(tool));
    return;
  }
  // The tool is still owned here, because it is moved only when the write lock was taken; it is
  // destroyed on return.
  console::err(std::string(kToolsLocked) + tool->name() + "\n");
}

Task<Result<std::string, AgentError>> Agent::run_with_stream(std::string session_id, std::string user_input,
                                                             const StreamCallback* callback, uint64_t max_steps,
                                                             SharedRunContext context, StreamPace* pace) const {
  AgentMemory& memory = *memory_;
  auto loaded = co_await memory.get_history(session_id);
  if (!loaded.ok()) co_return Err(AgentError::memory(std::move(loaded).error()));
  bool has_system = std::any_of(loaded->begin(), loaded->end(), [](const Message& m) { return m.role == Role::System; });
  // An empty system prompt is never stored.
  if (!has_system && !system_prompt_.empty()) {
    // Other first runs of this session may be at this point too: the store adds it once.
    auto stored = co_await memory.add_system_message_if_absent(session_id, Message::system(system_prompt_));
    if (!stored.ok()) co_return Err(AgentError::memory(std::move(stored).error()));
  }
  auto stored_input = co_await memory.add_message(session_id, Message::user(std::move(user_input)));
  if (!stored_input.ok()) co_return Err(AgentError::memory(std::move(stored_input).error()));

  // The tools offered during this run: those registered when it started.
  SharedToolPool pool = tool_pool();
  // Stays empty when no tool was ever registered, and the schema list is fixed for the whole run
  // even if tools are registered later.
  std::optional<std::vector<Json>> schemas;
  if (pool) {
    auto reader = co_await pool->read();
    schemas = reader->get_tool_schemas();
  }

  int32_t consecutive_failures = 0;
  // steps counts every model request, including rejected ones that were healed; with max_steps 0
  // the first pass fails with the step-limit error.
  for (uint64_t steps = 0;; ++steps) {
    if (steps >= max_steps) {
      co_return Err(AgentError::internal(fill_template(kStepLimit, std::to_string(max_steps))));
    }
    auto history = co_await memory.get_history(session_id);
    if (!history.ok()) co_return Err(AgentError::memory(std::move(history).error()));
    answer_unanswered_tool_calls(*history);
    auto turn = co_await client_.send_stream_request(*history, schemas, callback, pace);
    if (!turn.ok()) {
      // A healed rejection stores no assistant turn. The corrective message it stored shows up in
      // the next reloaded history.
      auto healed = co_await heal_rejected_turn(turn.error(), session_id, memory, consecutive_failures);
      if (!healed.ok()) co_return Err(std::move(healed).error());
      continue;
    }
    Message assistant = std::move(turn).value();
    Message stored_assistant = assistant;
    // The stored copy gets arguments that parse, while assistant keeps the raw text so the batch
    // can quote it in its parse error.
    if (assistant.tool_calls) stored_assistant.tool_calls = storable_tool_calls(*assistant.tool_calls);
    auto stored = co_await memory.add_message(session_id, std::move(stored_assistant));
    if (!stored.ok()) co_return Err(AgentError::memory(std::move(stored).error()));
    // A turn without tool calls ends the run; absent content yields an empty string.
    if (!assistant.tool_calls) co_return assistant.content.value_or(std::string());
    // Checked only after the assistant turn is stored, so that turn remains in memory.
    if (!pool) co_return Err(AgentError::internal(std::string(kMissingPool)));
    auto batch = co_await run_tool_call_batch(*assistant.tool_calls, pool, session_id, memory, consecutive_failures,
                                             context);
    // On success the loop continues with the tool messages now in the history.
    if (!batch.ok()) co_return Err(std::move(batch).error());
  }
}

}  // namespace orvane
