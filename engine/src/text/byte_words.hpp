// Reading short byte strings as little-endian 64-bit words without calling memcpy for odd lengths: the
// loads overlap inside the string and shifts drop the duplicate bytes, so nothing past its end is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace orvane {

inline uint64_t load_word(const unsigned char* bytes) {
  uint64_t word;
  std::memcpy(&word, bytes, 8);
  return word;
}

// The first min(length, 8) bytes as a word, zero-padded (length may be 0).
inline uint64_t load_padded_word(const unsigned char* bytes, size_t length) {
  if (length >= 8) return load_word(bytes);
  if (length >= 4) {
    uint32_t low, high;
    std::memcpy(&low, bytes, 4);
    std::memcpy(&high, bytes + length - 4, 4);
    return uint64_t{low} | (uint64_t{high} << ((length - 4) * 8));
  }
  if (length == 0) return 0;
  return uint64_t{bytes[0]} | (uint64_t{bytes[length / 2]} << (length / 2 * 8)) |
         (uint64_t{bytes[length - 1]} << ((length - 1) * 8));
}

// Bytes [at, at + 8) of a string of `length` > at bytes, zero-padded past its end; `length` must be >= 8.
inline uint64_t load_word_at(const unsigned char* bytes, size_t length, size_t at) {
  if (at + 8 <= length) return load_word(bytes + at);
  return load_word(bytes + length - 8) >> ((at + 8 - length) * 8);
}

}  // namespace orvane
