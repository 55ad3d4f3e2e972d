/*
 * Decides whether a failed model turn is a tool-call validation rejection that a corrective
 * message can fix. When it is, the function stores the lower-cased error text inside a user
 * warning and counts the failure toward the stop after three in a row. Any other rejection is
 * returned unchanged.
 */
#include "agent/guardrail.hpp"

#include <array>
#include <cstdint>

#include "text/lower_case.hpp"
#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kGuardrailLine = "[API GUARDRAIL] LLM Provider rejected the malformed tool call! Self-Healing activated.\n";
constexpr std::string_view kWarning = "SYSTEM WARNING: Your last tool call was rejected by the API server! Details: {}. Please fix the parameter types (e.g., use integer instead of string) and try again.";
constexpr std::string_view kValidationDeathLoop = "Critical Error: LLM hit API validation errors 3 times in a row. Death loop prevented.";
// Rejections no corrective message can fix: credentials, quota and rate limits, a request that is
// already too long (each correction makes it longer), and a model that does not exist.
constexpr std::array<std::string_view, 12> kNeverHealed = {
    "api_key", "unauthorized", "insufficient_quota", "rate_limit",
    "context_length_exceeded", "exceed_context_size", "maximum context length", "too many tokens", "reduce the length",
    "model_not_found", "does not exist", "invalid model"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Expects text that is already lower-cased, which makes matching case-insensitive; for example,
// "Invalid Argument" matches through "invalid" plus "argument".
bool is_validation_rejection(std::string_view lowered) {
  return contains(lowered, "tool_use_failed") || (contains(lowered, "invalid") && contains(lowered, "argument")) ||
         contains(lowered, "validation failed") || contains(lowered, "invalid_request_error");
}

}  // namespace

Task<Result<void, AgentError>> heal_rejected_turn(const AgentError& turn_error, const std::string& session_id,
                                                  AgentMemory& memory, int32_t& consecutive_failures) {
  std::string lowered = lower_case(turn_error.display());
  bool healable = is_validation_rejection(lowered);
  // Any never-healed marker overrides a validation match; for example, "invalid_request_error ...
  // context_length_exceeded" is returned as the turn's own error.
  for (auto marker : kNeverHealed) healable = healable && !contains(lowered, marker);
  if (!healable) co_return Err(turn_error);

  console::out(kGuardrailLine);
  // The warning is stored before counting, so even the failure that stops the run leaves its
  // message in the history.
  auto stored = co_await memory.add_message(session_id, Message::user(fill_template(kWarning, lowered)));
  if (!stored.ok()) co_return Err(AgentError::memory(std::move(stored).error()));
  // Starting from 0, a third healed rejection with no reset between takes the counter to 3 and
  // stops the run. run_tool_call_batch resets the counter after a batch with no ERROR result.
  if (++consecutive_failures > 2) co_return Err(AgentError::internal(std::string(kValidationDeathLoop)));
  co_return Result<void, AgentError>();
}

}  // namespace orvane
