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
    for (Entry& entry : entries_) entry.key.length = 0;
  }

  // The remembered count of `piece` (1..kMaxPieceLength bytes), or kNotFound; `slot` receives the entry's
  // index for a following remember().
  size_t find(const unsigned char* piece, size_t length, size_t& slot) {
    key_ = Key::of(piece, length);
    slot = key_.hash() & (kEntries - 1);
    const Entry& entry = entries_[slot];
    return entry.key == key_ ? entry.count : kNotFound;
  }

  // Remembers the count of the piece last passed to find().
  void remember(size_t slot, size_t count) {
    entries_[slot].key = key_;
    entries_[slot].count = count;
  }

 private:
  static constexpr size_t kEntries = 4096;

  // A piece of up to 23 bytes as three zero-padded words and its length; equal keys mean equal pieces.
  struct Key {
    uint64_t words[3] = {0, 0, 0};
    uint64_t length = 0;  // 0: empty entry

    static Key of(const unsigned char* piece, size_t length) {
      Key key;
      key.length = length;
      key.words[0] = load_padded_word(piece, length);
      if (length > 8) key.words[1] = load_word_at(piece, length, 8);
      if (length > 16) key.words[2] = load_word_at(piece, length, 16);
      return key;
    }
    uint64_t hash() const {
      uint64_t h = (words[0] + length) * 0x9E3779B97F4A7C15ULL;
      h = (h ^ words[1] ^ (h >> 31)) * 0xBF58476D1CE4E5B9ULL;
      h = (h ^ words[2] ^ (h >> 29)) * 0x94D049BB133111EBULL;
      return h ^ (h >> 32);
    }
    bool operator==(const Key&) const = default;
  };
  struct Entry {
    Key key;
    uint64_t count = 0;
  };

  Key key_;  // the piece of the last find()
  uint64_t owner_ = 0;
  std::array<Entry, kEntries> entries_{};
};

}  // namespace orvane
