#include "agent/guardrail.hpp"

#include <array>
#include <cstdint>

#include "text/utf8.hpp"
#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kGuardrailLine = "[API GUARDRAIL] LLM Provider rejected the malformed tool call! Self-Healing activated.\n";
constexpr std::string_view kWarning = "SYSTEM WARNING: Your last tool call was rejected by the API server! Details: {}. Please fix the parameter types (e.g., use integer instead of string) and try again.";
constexpr std::string_view kValidationDeathLoop = "Critical Error: LLM hit API validation errors 3 times in a row. Death loop prevented.";
constexpr std::array<std::string_view, 4> kNeverHealed = {"api_key", "unauthorized", "insufficient_quota", "rate_limit"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool is_validation_rejection(std::string_view lowered) {
  return contains(lowered, "tool_use_failed") || (contains(lowered, "invalid") && contains(lowered, "argument")) ||
         contains(lowered, "validation failed") || contains(lowered, "invalid_request_error");
}

// Lower case of one code point for the scripts whose case mapping is a fixed offset (Latin,
// Greek, Cyrillic); other characters are returned unchanged.
char32_t lower_code_point(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x178 && c != 0x17F) {
    bool even_upper = (c < 0x138) || (c > 0x148 && c < 0x178);
    if (even_upper ? (c % 2 == 0) : (c % 2 == 1)) return c + 1;
    return c;
  }
  if (c == 0x178) return 0xFF;
  if ((c >= 0x391 && c <= 0x3A9 && c != 0x3A2)) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char character = decode_utf8(text, i);
    if (character.code_point == Utf8Char::kInvalidCodePoint) {
      out.push_back(text[i]);  // a stray byte stays as it is
    } else {
      append_utf8(out, lower_code_point(character.code_point));
    }
    i += character.length;
  }
  return out;
}

Task<Result<void, AgentError>> heal_rejected_turn(const AgentError& turn_error, const std::string& session_id,
                                                  AgentMemory& memory, int32_t& consecutive_failures) {
  std::string lowered = lower_case(turn_error.display());
  bool healable = is_validation_rejection(lowered);
  for (auto marker : kNeverHealed) healable = healable && !contains(lowered, marker);
  if (!healable) co_return Err(turn_error);

  console::out(kGuardrailLine);
  auto stored = co_await memory.add_message(session_id, Message::user(fill_template(kWarning, lowered)));
  if (!stored.ok()) co_return Err(AgentError::memory(std::move(stored).error()));
  if (++consecutive_failures > 2) co_return Err(AgentError::internal(std::string(kValidationDeathLoop)));
  co_return Result<void, AgentError>();
}

}  // namespace orvane
