// Character classes of the cl100k split pattern: letters (\p{L}), numbers (\p{N}), white space (\s) with
// CR and LF kept apart, and everything else. The class ranges are those of the reference tokenizer's regex
// engine (generated into char_class_ranges.inc), so scanners built on them split text exactly like it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/utf8.hpp"

namespace orvane {

enum class CharClass : uint8_t {
  kOther,    // none of the classes below, and every invalid UTF-8 byte
  kLetter,   // \p{L}
  kNumber,   // \p{N}
  kSpace,    // \s other than CR and LF
  kNewline,  // CR or LF
};

// A decoded character with its class.
struct ClassifiedChar {
  uint32_t length;  // bytes, 1 to 4
  CharClass char_class;
};

// Lookup table from code point to CharClass (two stages: 256-code-point blocks, identical blocks shared).
// Immutable once built; safe for concurrent use from multiple threads without synchronization.
class CharClassTable {
 public:
  // The process-wide table, built on first use (thread-safe).
  static const CharClassTable& instance();

  CharClass of(char32_t code_point) const {
    if (code_point > kMaxCodePoint) return CharClass::kOther;
    return blocks_[(size_t{block_of_[code_point >> 8]} << 8) | (code_point & 0xFF)];
  }

  // The classes of code points 0..127, for scanners' ASCII fast paths.
  const CharClass* ascii_classes() const { return blocks_.data(); }

  // Decodes and classifies the character at `text` (`available` >= 1 bytes readable).
  ClassifiedChar classify(const unsigned char* text, size_t available) const {
    if (text[0] < 0x80) return {1, blocks_[text[0]]};  // block 0 holds code points 0..255
    const Utf8Char decoded = decode_utf8(text, available);
    return {decoded.length, of(decoded.code_point)};
  }

 private:
  static constexpr char32_t kMaxCodePoint = 0x10FFFF;
  CharClassTable();

  std::array<uint16_t, (kMaxCodePoint >> 8) + 1> block_of_{};
  std::vector<CharClass> blocks_;
};

}  // namespace orvane
