// The cl100k_base split pattern as a hand-written scanner over UTF-8. The pattern, as the reference tokenizer
// compiles it (alternatives tried in order, the first that matches wins):
//
//   '(?i:[sdmt]|ll|ve|re)|[^\r\n\p{L}\p{N}]?+\p{L}++|\p{N}{1,3}+| ?[^\s\p{L}\p{N}]++[\r\n]*+|\s++$|\s*[\r\n]|\s+(?!\S)|\s
//
// A regex engine would try each alternative in turn; the scanner decides from the first two characters which
// alternative applies and measures it in one pass. Byte-pair merging happens only inside the pieces it yields.
#pragma once

#include <cstddef>
#include <string_view>

#include "text/char_class.hpp"

namespace orvane {

// Finds the pieces of the cl100k split pattern. Stateless apart from an immutable class table; safe for
// concurrent use from multiple threads.
class Cl100kSplitter {
 public:
  explicit Cl100kSplitter(const CharClassTable& classes = CharClassTable::instance()) : classes_(classes) {}

  // Returns the byte offset where the piece starting at `start` (< text.size()) ends. `text` is one segment
  // between special tokens: its end is the pattern's end of input (`$`, and the look-ahead of `(?!\S)`).
  // Invalid UTF-8 bytes are single characters of no class, so every piece is at least one byte long.
  size_t piece_end(std::string_view text, size_t start) const;

  // Calls `on_piece(std::string_view)` for each piece of `text`, in order.
  template <typename OnPiece>
  void for_each_piece(std::string_view text, OnPiece&& on_piece) const {
    for (size_t start = 0; start < text.size();) {
      const size_t end = piece_end(text, start);
      on_piece(text.substr(start, end - start));
      start = end;
    }
  }

 private:
  size_t skip_class(const unsigned char* text, size_t size, size_t position, CharClass wanted) const;

  const CharClassTable& classes_;
};

}  // namespace orvane
