#include "text/utf8_lossy.hpp"

#include <cstdint>
#include <cstring>

#include "text/utf8.hpp"

namespace orvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the maximal invalid subpart at `i`, where no valid character starts: the lead
// byte and the continuation bytes that fit its ranges, up to the first one that does not.
size_t invalid_subpart_length(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t lead = byte(i);
  size_t need;
  uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) need = 1;
  else if (lead == 0xE0) need = 2, low = 0xA0;
  else if (lead >= 0xE1 && lead <= 0xEC) need = 2;
  else if (lead == 0xED) need = 2, high = 0x9F;
  else if (lead >= 0xEE && lead <= 0xEF) need = 2;
  else if (lead == 0xF0) need = 3, low = 0x90;
  else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
  else if (lead == 0xF4) need = 3, high = 0x8F;
  else return 1;
  size_t k = 1;
  for (; k <= need && i + k < s.size(); ++k) {
    const uint8_t next = byte(i + k);
    if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) break;
  }
  return k;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    // Network text is mostly ASCII: skip it eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    const Utf8Char character = decode_utf8(bytes, i);
    if (character.code_point == Utf8Char::kInvalidCodePoint) return false;
    i += character.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    const Utf8Char character = decode_utf8(bytes, i);
    if (character.code_point != Utf8Char::kInvalidCodePoint) {
      out.append(bytes.substr(i, character.length));
      i += character.length;
    } else {
      out.append(kReplacement);
      i += invalid_subpart_length(bytes, i);
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk whole characters forward.
  size_t start = 0;
  while (start < text.size()) {
    const Utf8Char character = decode_utf8(text, start);
    if (!is_white_space(character.code_point)) break;
    start += character.length;
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  size_t end = text.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && is_utf8_continuation(static_cast<uint8_t>(text[lead])) && end - lead < 4) --lead;
    const Utf8Char character = decode_utf8(text, lead);
    if (lead + character.length != end || !is_white_space(character.code_point)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace orvane
