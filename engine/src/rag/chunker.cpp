#include "rag/chunker.hpp"

#include <algorithm>

#include "text/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane {
namespace {

// A UTF-8 character has at most three continuation bytes; stepping over more means the text is
// not UTF-8, and the steps stay bounded anyway.
constexpr std::size_t kMaxContinuationBytes = 3;

bool is_continuation(char byte) { return is_utf8_continuation(static_cast<unsigned char>(byte)); }

// The byte length of the character at `at` (which is before the end of `text`). A byte that
// does not start a well-formed sequence counts as a character of its own.
std::size_t character_length(std::string_view text, std::size_t at) { return decode_utf8(text, at).length; }

// Moves a cut that falls inside a character forward to the next character start, not past `end`.
std::size_t boundary_forward(std::string_view text, std::size_t at, std::size_t end) {
  for (std::size_t steps = 0; at < end && steps < kMaxContinuationBytes && is_continuation(text[at]); ++steps) ++at;
  return at;
}

// Moves a cut that falls inside a character back to that character's start, not before `begin`.
std::size_t boundary_backward(std::string_view text, std::size_t at, std::size_t begin) {
  for (std::size_t steps = 0; at > begin && steps < kMaxContinuationBytes && is_continuation(text[at]); ++steps) --at;
  return at;
}

// The pieces of a text cut at every occurrence of a separator (which belongs to no piece; empty
// pieces are kept), or into single characters when the separator is empty. Pieces are byte
// ranges of the text; nothing is copied.
class PieceCursor {
 public:
  // `first_hit` is where the separator first occurs (the caller found it while choosing).
  PieceCursor(std::string_view text, std::string_view separator, std::size_t first_hit)
      : text_(text), separator_(separator), next_hit_(first_hit) {}

  // Sets [begin, end) to the next piece; false after the last one.
  bool next(std::size_t& begin, std::size_t& end) {
    if (done_) return false;
    begin = position_;
    if (separator_.empty()) {
      if (position_ == text_.size()) return false;
      end = position_ + character_length(text_, position_);
      position_ = end;
      return true;
    }
    if (next_hit_ == std::string_view::npos) {
      end = text_.size();
      done_ = true;
      return true;
    }
    end = next_hit_;
    position_ = next_hit_ + separator_.size();
    next_hit_ = text_.find(separator_, position_);
    return true;
  }

 private:
  std::string_view text_;
  std::string_view separator_;
  std::size_t next_hit_;
  std::size_t position_ = 0;
  bool done_ = false;
};

}  // namespace

Result<std::vector<Chunk>> RecursiveChunker::chunk(const Document& document) const {
  std::vector<std::string> texts;
  split_recursive(document.content, kSeparators, texts);
  std::vector<Chunk> chunks;
  chunks.reserve(texts.size());
  for (std::string& text : texts) {
    chunks.push_back(Chunk{new_uuid_v4(), document.id, std::move(text), std::nullopt});
  }
  return chunks;
}

void RecursiveChunker::split_recursive(std::string_view text, std::span<const std::string_view> separators,
                                       std::vector<std::string>& output) const {
  if (text.size() <= chunk_size_) {
    output.emplace_back(text);
    return;
  }

  std::string_view separator;
  std::size_t first_hit = std::string_view::npos;
  for (std::string_view candidate : separators) {
    if (candidate.empty()) break;
    first_hit = text.find(candidate);
    if (first_hit != std::string_view::npos) {
      separator = candidate;
      break;
    }
  }
  const bool can_recurse = separators.size() >= 2;
  const std::span<const std::string_view> deeper = can_recurse ? separators.subspan(1) : separators;

  // Consecutive pieces are separated in the text by exactly one separator, and an overlap tail is
  // the end of the previous chunk, so the current chunk is always the byte range
  // text[current_begin, current_end): it is copied out only when emitted.
  std::size_t current_begin = 0;
  std::size_t current_end = 0;
  auto emit = [&](std::size_t begin, std::size_t end) { output.emplace_back(text.substr(begin, end - begin)); };

  PieceCursor pieces(text, separator, first_hit);
  std::size_t piece_begin = 0;
  std::size_t piece_end = 0;
  bool have_piece = pieces.next(piece_begin, piece_end);
  while (have_piece) {
    const std::size_t piece_length = piece_end - piece_begin;
    if (current_end > current_begin) {
      const std::size_t current_length = current_end - current_begin;
      if (current_length + separator.size() + piece_length <= chunk_size_) {
        current_end = piece_end;
        have_piece = pieces.next(piece_begin, piece_end);
        continue;
      }
      emit(current_begin, current_end);
      if (chunk_overlap_ > 0) {
        const std::size_t tail_begin =
            boundary_forward(text, current_end - std::min(chunk_overlap_, current_length), current_end);
        if (tail_begin < current_end && (current_end - tail_begin) + separator.size() + piece_length <= chunk_size_) {
          current_begin = tail_begin;
          current_end = piece_end;
          have_piece = pieces.next(piece_begin, piece_end);
          continue;
        }
      }
      // No tail, or one that cannot take the piece: retrying against the same tail would never
      // fit, so the tail is dropped and the piece starts afresh.
      current_begin = current_end;
    }

    if (piece_length > chunk_size_) {
      if (can_recurse) {
        split_recursive(text.substr(piece_begin, piece_length), deeper, output);
        have_piece = pieces.next(piece_begin, piece_end);
        continue;
      }
      // Out of separators: a plain byte cut, kept on a character boundary. A character longer
      // than chunk_size is emitted whole, since nothing shorter is valid text.
      std::size_t cut = boundary_backward(text, piece_begin + chunk_size_, piece_begin);
      if (cut == piece_begin) cut = piece_begin + character_length(text.substr(0, piece_end), piece_begin);
      emit(piece_begin, cut);
      piece_begin = cut;  // the rest is the next piece
      continue;
    }

    current_begin = piece_begin;
    current_end = piece_end;
    have_piece = pieces.next(piece_begin, piece_end);
  }
  if (current_end > current_begin) emit(current_begin, current_end);
}

}  // namespace orvane
