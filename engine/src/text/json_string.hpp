// Lexing JSON strings straight from the bytes, for the readers that skip the DOM (chat stream chunks,
// stored messages, embedding replies): one loop that finds the closing quote eight bytes at a time,
// checks escapes and surrogate pairs, and, where asked, the UTF-8 of the body. Decoding the body is a
// separate step, so a reader that only needs to skip a string never copies it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/utf8.hpp"

namespace orvane {

// Why a string did not lex. Where the lexer stopped tells the place (see lex_json_string).
enum class JsonStringError : uint8_t {
  kNone,
  kEndOfText,         // the text ends inside the string
  kControlCharacter,  // an unescaped byte below 0x20
  kInvalidEscape,     // a backslash followed by another letter, or a \u with a non-hex digit
  kLoneSurrogate,     // a \u surrogate escape that is not a high-low pair
  kInvalidUtf8,       // (only when checked) a byte that starts no valid UTF-8 sequence
};

namespace json_string_detail {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Nonzero when some byte of `word` is zero; its lowest set bit marks the first such byte.
constexpr uint64_t zero_bytes(uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// Nonzero when some byte of `word` ends a plain run inside a string: a quote, a backslash, a control
// character, or (when UTF-8 is checked) a non-ASCII byte. The lowest set bit marks the first one.
template <bool kCheckUtf8>
inline uint64_t special_bytes(uint64_t word) {
  uint64_t special = ((word - 0x20 * kOnes) & ~word & kHighBits) | zero_bytes(word ^ ('"' * kOnes)) |
                     zero_bytes(word ^ ('\\' * kOnes));
  if constexpr (kCheckUtf8) special |= word & kHighBits;
  return special;
}

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at `at`; stops at the end of text or at the first non-hex digit.
inline JsonStringError read_hex4(const char*& at, const char* end, uint32_t& unit) {
  if (end - at >= 4) {  // the usual case, in one step: a -1 of any digit makes the union negative
    const int digits[4] = {hex_value(at[0]), hex_value(at[1]), hex_value(at[2]), hex_value(at[3])};
    if ((digits[0] | digits[1] | digits[2] | digits[3]) >= 0) {
      unit = static_cast<uint32_t>((digits[0] << 12) | (digits[1] << 8) | (digits[2] << 4) | digits[3]);
      at += 4;
      return JsonStringError::kNone;
    }
  }
  unit = 0;
  for (int i = 0; i < 4; ++i, ++at) {
    if (at == end) return JsonStringError::kEndOfText;
    const int digit = hex_value(*at);
    if (digit < 0) return JsonStringError::kInvalidEscape;
    unit = unit * 16 + static_cast<uint32_t>(digit);
  }
  return JsonStringError::kNone;
}

// At the letter after a backslash.
inline JsonStringError lex_escape(const char*& at, const char* end) {
  if (at == end) return JsonStringError::kEndOfText;
  switch (*at) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      ++at;
      return JsonStringError::kNone;
    case 'u': break;
    default: return JsonStringError::kInvalidEscape;
  }
  ++at;
  uint32_t unit = 0;
  if (auto error = read_hex4(at, end, unit); error != JsonStringError::kNone) return error;
  if (unit >= 0xDC00 && unit <= 0xDFFF) return JsonStringError::kLoneSurrogate;
  if (unit < 0xD800 || unit > 0xDBFF) return JsonStringError::kNone;
  if (end - at < 2 || at[0] != '\\' || at[1] != 'u') return JsonStringError::kLoneSurrogate;
  at += 2;
  if (auto error = read_hex4(at, end, unit); error != JsonStringError::kNone) return error;
  if (unit < 0xDC00 || unit > 0xDFFF) return JsonStringError::kLoneSurrogate;
  return JsonStringError::kNone;
}

}  // namespace json_string_detail

// Lexes the JSON string whose body starts at `at` (just after its opening quote) and runs at most to
// `end`. On success `at` is just after the closing quote, `body` holds the raw text between the
// quotes, and `escaped` is set when that holds escapes (then decode it with
// append_decoded_json_string; otherwise the body is the value); `escaped` is never cleared. On
// failure `at` marks the place of the error: the end of the text, the control character, the escape
// letter or hex digit that is wrong, just after the \uXXXX whose pair is missing or wrong, or the
// first byte of the invalid UTF-8. With kCheckUtf8 false, bytes from 0x80 up pass unchecked (for
// readers that checked the whole text before). Always inlined: it is the readers' inner loop, and a
// call per string costs the chat stream decoder measurably.
template <bool kCheckUtf8>
[[gnu::always_inline]] inline JsonStringError lex_json_string(const char*& at, const char* end, std::string_view& body,
                                                             bool& escaped) {
  using namespace json_string_detail;
  const char* const start = at;
  while (true) {
    while (end - at >= 8) {
      uint64_t word;
      std::memcpy(&word, at, sizeof word);
      const uint64_t special = special_bytes<kCheckUtf8>(word);
      if (special != 0) {
        if constexpr (std::endian::native == std::endian::little) at += std::countr_zero(special) / 8;
        break;
      }
      at += 8;
    }
    if (at == end) return JsonStringError::kEndOfText;
    const auto byte = static_cast<unsigned char>(*at);
    if (byte == '"') {
      body = std::string_view(start, static_cast<size_t>(at - start));
      ++at;
      return JsonStringError::kNone;
    }
    if (byte < 0x20) return JsonStringError::kControlCharacter;
    if (byte == '\\') {
      escaped = true;
      ++at;
      if (auto error = lex_escape(at, end); error != JsonStringError::kNone) return error;
    } else if (kCheckUtf8 && byte >= 0x80) {
      const Utf8Char character = decode_utf8(reinterpret_cast<const unsigned char*>(at), static_cast<size_t>(end - at));
      if (character.code_point == Utf8Char::kInvalidCodePoint) return JsonStringError::kInvalidUtf8;
      at += character.length;
    } else {
      ++at;
    }
  }
}

// Appends the value of a body that lex_json_string accepted: escapes resolved, \uXXXX pairs joined
// into one character, written as UTF-8.
void append_decoded_json_string(std::string& out, std::string_view body);

// The value of a lexed string appended to `out`: its body as it is, or decoded when it holds escapes.
inline void append_json_string_value(std::string& out, std::string_view body, bool escaped) {
  if (escaped) {
    append_decoded_json_string(out, body);
  } else {
    out.append(body);
  }
}

}  // namespace orvane
