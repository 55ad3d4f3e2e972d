#include "text/utf8_lossy.hpp"

#include <cstdint>

namespace orvane {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid sequence starting at `i`, or 0 with `invalid_length` set to the length of
// the maximal invalid subpart to replace.
size_t valid_sequence_length(std::string_view s, size_t i, size_t& invalid_length) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t lead = byte(i);
  if (lead < 0x80) return 1;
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
  else {
    invalid_length = 1;
    return 0;
  }
  size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) break;
    uint8_t next = byte(i + k);
    uint8_t lo = k == 1 ? low : 0x80, hi = k == 1 ? high : 0xBF;
    if (next < lo || next > hi) break;
  }
  if (k > need) return need + 1;
  invalid_length = k;
  return 0;
}

uint32_t decode_at(std::string_view s, size_t i, size_t length) {
  auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(s[i + k])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t invalid = 0;
    size_t length = valid_sequence_length(bytes, i, invalid);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (size_t i = 0; i < bytes.size();) {
    size_t invalid = 0;
    size_t length = valid_sequence_length(bytes, i, invalid);
    if (length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += invalid;
    }
  }
  return out;
}

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: walk whole characters forward.
  size_t start = 0;
  while (start < text.size()) {
    size_t invalid = 0;
    size_t length = valid_sequence_length(text, start, invalid);
    if (length == 0 || !is_white_space(decode_at(text, start, length))) break;
    start += length;
  }
  // Trailing: step back over continuation bytes to the start of the last character.
  size_t end = text.size();
  while (end > start) {
    size_t lead = end - 1;
    while (lead > start && (static_cast<uint8_t>(text[lead]) & 0xC0) == 0x80 && end - lead < 4) --lead;
    size_t invalid = 0;
    size_t length = valid_sequence_length(text, lead, invalid);
    if (length == 0 || lead + length != end || !is_white_space(decode_at(text, lead, length))) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

}  // namespace orvane
