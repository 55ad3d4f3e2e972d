// A small direct-mapped memo of recent pieces and their token counts, one per thread. Natural text repeats
// its words and code its identifiers, so most pieces are found here instead of being looked up in the
// (much larger, cache-unfriendly) rank table and merged again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "text/byte_words.hpp"

namespace orvane {

// Not thread-safe: use one per thread (see for_this_thread()). Entries belong to one tokenizer, named by
// `owner`; asking on behalf of another owner empties the memo first.
class PieceCountCache {
 public:
  static constexpr size_t kMaxPieceLength = 23;
  static constexpr size_t kNotFound = SIZE_MAX;

  // This thread's memo, created on first use.
  static PieceCountCache& for_this_thread() {
    thread_local std::unique_ptr<PieceCountCache> cache = std::make_unique<PieceCountCache>();
    return *cache;
  }

  // Prepares the memo for lookups on behalf of `owner` (a tokenizer's unique id).
  void claim(uint64_t owner) {
    if (owner_ == owner) return;
    owner_ = owner;
    for (Entry& entry : entries_) entry.length = 0;
  }

  // The remembered count of `piece` (1..kMaxPieceLength bytes), or kNotFound. A following remember()
  // stores the count of this same piece.
  size_t find(const unsigned char* piece, size_t length) {
    probe_.length = static_cast<uint32_t>(length);
    probe_.words[0] = load_padded_word(piece, length);
    probe_.words[1] = length > 8 ? load_word_at(piece, length, 8) : 0;
    probe_.words[2] = length > 16 ? load_word_at(piece, length, 16) : 0;
    uint64_t h = (probe_.words[0] + length) * 0x9E3779B97F4A7C15ULL;
    h = (h ^ probe_.words[1] ^ (h >> 31)) * 0xBF58476D1CE4E5B9ULL;
    h = (h ^ probe_.words[2] ^ (h >> 29)) * 0x94D049BB133111EBULL;
    probe_slot_ = (h ^ (h >> 32)) & (kEntries - 1);
    const Entry& entry = entries_[probe_slot_];
    const bool same = entry.words[0] == probe_.words[0] && entry.words[1] == probe_.words[1] &&
                      entry.words[2] == probe_.words[2] && entry.length == probe_.length;
    return same ? entry.count : kNotFound;
  }

  // Remembers `count` for the piece of the last find().
  void remember(size_t count) {
    probe_.count = static_cast<uint32_t>(count);
    entries_[probe_slot_] = probe_;
  }

 private:
  static constexpr size_t kEntries = 16384;  // 512 KiB per thread

  // A piece of up to 23 bytes as three zero-padded words and its length (equal words and length mean equal
  // pieces), with its token count: 32 bytes.
  struct Entry {
    uint64_t words[3] = {0, 0, 0};
    uint32_t length = 0;  // 0: empty entry
    uint32_t count = 0;
  };

  Entry probe_;  // the piece of the last find()
  size_t probe_slot_ = 0;
  uint64_t owner_ = 0;
  std::array<Entry, kEntries> entries_{};
};

}  // namespace orvane
