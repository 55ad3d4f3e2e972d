// UTF-8 decoding for scanners that must survive invalid input: a malformed or truncated sequence, an
// overlong form or an encoded surrogate decodes as one invalid byte, so a scan always moves forward.
// Encoding a code point lives here too, so every reader and writer of UTF-8 shares one home.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane {

// One decoded character: its code point (kInvalidCodePoint for a byte that starts no valid sequence) and
// the number of bytes it occupies (1 to 4).
struct Utf8Char {
  static constexpr char32_t kInvalidCodePoint = 0xFFFFFFFF;
  char32_t code_point;
  uint32_t length;
};

// True for the bytes 0x80-0xBF, which never start a character.
inline bool is_utf8_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes the character at `text`, of which `available` (at least 1) bytes may be read.
inline Utf8Char decode_utf8(const unsigned char* text, size_t available) {
  const unsigned char lead = text[0];
  if (lead < 0x80) return {lead, 1};
  constexpr Utf8Char kInvalid{Utf8Char::kInvalidCodePoint, 1};
  if (lead < 0xC2) return kInvalid;  // a stray continuation byte or an overlong two-byte form
  if (lead < 0xE0) {
    if (available < 2 || !is_utf8_continuation(text[1])) return kInvalid;
    return {(char32_t(lead & 0x1F) << 6) | (text[1] & 0x3F), 2};
  }
  if (lead < 0xF0) {
    if (available < 3 || !is_utf8_continuation(text[1]) || !is_utf8_continuation(text[2])) return kInvalid;
    if (lead == 0xE0 && text[1] < 0xA0) return kInvalid;   // overlong
    if (lead == 0xED && text[1] >= 0xA0) return kInvalid;  // surrogate
    return {(char32_t(lead & 0x0F) << 12) | (char32_t(text[1] & 0x3F) << 6) | (text[2] & 0x3F), 3};
  }
  if (lead < 0xF5) {
    if (available < 4 || !is_utf8_continuation(text[1]) || !is_utf8_continuation(text[2]) ||
        !is_utf8_continuation(text[3])) {
      return kInvalid;
    }
    if (lead == 0xF0 && text[1] < 0x90) return kInvalid;   // overlong
    if (lead == 0xF4 && text[1] >= 0x90) return kInvalid;  // beyond U+10FFFF
    return {(char32_t(lead & 0x07) << 18) | (char32_t(text[1] & 0x3F) << 12) | (char32_t(text[2] & 0x3F) << 6) |
                (text[3] & 0x3F),
            4};
  }
  return kInvalid;
}

// The same for a character inside `text` at byte `at` (before its end).
inline Utf8Char decode_utf8(std::string_view text, size_t at) {
  return decode_utf8(reinterpret_cast<const unsigned char*>(text.data()) + at, text.size() - at);
}

// Appends `code_point` (at most U+10FFFF) encoded as UTF-8.
inline void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// The first `max_characters` characters of the well-formed UTF-8 `text` (all of it when shorter),
// for excerpts that must not cut a character in two.
inline std::string_view utf8_prefix(std::string_view text, size_t max_characters) {
  size_t at = 0;
  for (size_t seen = 0; at < text.size(); ++at) {
    if (!is_utf8_continuation(static_cast<unsigned char>(text[at])) && seen++ == max_characters) break;
  }
  return text.substr(0, at);
}

}  // namespace orvane
