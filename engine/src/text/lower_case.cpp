/*
 * Lower-cases text one code point at a time. ASCII letters shift by 32, and any other code point
 * is mapped by the last table run starting at or below it. lower_case decodes, maps and re-encodes
 * each UTF-8 character.
 */
#include "text/lower_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "text/utf8.hpp"

namespace orvane {
namespace {

struct LowerCaseRun {
  char32_t first;
  char32_t last;
  uint32_t stride;  // 1, or 2 where upper and lower case alternate
  int32_t delta;
};

#include "text/lower_case_table.inc"

}  // namespace

char32_t simple_lower_case(char32_t code_point) {
  if (code_point < 0x80) return (code_point >= 'A' && code_point <= 'Z') ? code_point + 32 : code_point;
  // The comparator makes upper_bound return the first run starting above code_point, so the run
  // before it is the only candidate.
  auto after = std::upper_bound(std::begin(kLowerCaseRuns), std::end(kLowerCaseRuns), code_point,
                                [](char32_t c, const LowerCaseRun& run) { return c < run.first; });
  if (after == std::begin(kLowerCaseRuns)) return code_point;
  const LowerCaseRun& run = *std::prev(after);
  // In a run with first 0x100 and stride 2, 0x101 leaves remainder 1 and maps to itself.
  if (code_point > run.last || (code_point - run.first) % run.stride != 0) return code_point;
  return static_cast<char32_t>(static_cast<int64_t>(code_point) + run.delta);
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const Utf8Char character = decode_utf8(text, i);
    if (character.code_point == Utf8Char::kInvalidCodePoint) {
      out.push_back(text[i]);  // a stray byte stays as it is
    } else {
      append_utf8(out, simple_lower_case(character.code_point));
    }
    i += character.length;
  }
  return out;
}

}  // namespace orvane
