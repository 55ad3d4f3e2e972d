/*
 * Finds the first C0, DEL or C1 control in UTF-8 text and turns a find into an error naming the
 * field and the code point.
 */
#include "util/control_characters.hpp"

#include <cstdio>
#include <string>

#include "text/utf8.hpp"

namespace orvane {

std::optional<char32_t> first_control_character(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const Utf8Char character = decode_utf8(text, at);
    const char32_t code = character.code_point;
    // Invalid bytes decode to kInvalidCodePoint, which lies above both ranges, so they are stepped
    // over one byte at a time rather than reported.
    if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) return code;
    at += character.length;
  }
  return std::nullopt;
}

Status refuse_control_characters(std::string_view field, std::string_view text) {
  const std::optional<char32_t> found = first_control_character(text);
  if (!found) return {};
  char code[16];
  std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*found));
  return Err(std::string(field) + " must not contain control characters (found " + code + ")");
}

}  // namespace orvane
