// Splitting a document into chunks: the Chunker interface and RecursiveChunker, which cuts a text
// at paragraph, line, sentence and word boundaries (then characters) into pieces of at most
// chunk_size bytes, repeating the last chunk_overlap bytes of each chunk at the start of the next.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rag/records.hpp"
#include "util/result.hpp"

namespace orvane {

// Turns a document into chunks. Implementations are stateless: safe to share between threads.
class Chunker {
 public:
  virtual ~Chunker() = default;

  // The chunks of `document`, in text order, each with a fresh id, the document's id and no
  // embedding; or an error text.
  virtual Result<std::vector<Chunk>> chunk(const Document& document) const = 0;
};

// Recursive splitter with byte lengths (UTF-8). Immutable after construction: safe to share
// between threads. Never fails. Every chunk is a piece of the text, so it is valid UTF-8 when the
// text is; cuts inside a character move to the character's boundary.
class RecursiveChunker final : public Chunker {
 public:
  // Paragraph, line, sentence, word, then single characters.
  static constexpr std::array<std::string_view, 5> kSeparators = {"\n\n", "\n", ". ", " ", ""};

  RecursiveChunker(std::size_t chunk_size, std::size_t chunk_overlap)
      : chunk_size_(chunk_size), chunk_overlap_(chunk_overlap) {}

  Result<std::vector<Chunk>> chunk(const Document& document) const override;

  // Appends the chunk texts of `text` to `output` (never clears it), splitting at the first of
  // `separators` that is empty or occurs in `text`, and recursing with the list minus its first
  // entry for pieces longer than chunk_size. A text of at most chunk_size bytes is one chunk.
  void split_recursive(std::string_view text, std::span<const std::string_view> separators,
                       std::vector<std::string>& output) const;

  std::size_t chunk_size() const { return chunk_size_; }
  std::size_t chunk_overlap() const { return chunk_overlap_; }

 private:
  std::size_t chunk_size_;
  std::size_t chunk_overlap_;
};

}  // namespace orvane
