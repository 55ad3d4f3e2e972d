// The merge ranks of a byte-pair encoding: a flat open-addressing hash map from token bytes to rank, read from
// the tiktoken rank file format (one "base64(token bytes) rank" line per token).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvane {

// Token bytes -> rank. Immutable after parsing; safe for concurrent use from multiple threads.
class BpeRanks {
 public:
  static constexpr uint32_t kNoRank = UINT32_MAX;

  // Parses a tiktoken rank file. Ranks must be 0, 1, 2, ... in line order, tokens distinct and every single
  // byte a token (byte-pair merging starts from single bytes). Returns a message naming the line on failure.
  static Result<BpeRanks> parse_tiktoken(std::string_view text);

  // The rank of the token with exactly these bytes, or kNoRank.
  uint32_t rank_of(const unsigned char* bytes, size_t length) const {
    if (length == 2) return pair_ranks_[(size_t{bytes[0]} << 8) | bytes[1]];
    if (length == 1) return byte_ranks_[bytes[0]];
    if (length == 0 || length > max_length_) return kNoRank;
    return find(bytes, length);
  }
  uint32_t rank_of(std::string_view bytes) const {
    return rank_of(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  }

  // The bytes of the token with rank `rank` (< size()).
  std::string_view token_bytes(uint32_t rank) const {
    return std::string_view(blob_).substr(offsets_[rank], offsets_[rank + 1] - offsets_[rank]);
  }
  size_t size() const { return offsets_.size() - 1; }

 private:
  // One hash slot: the first (up to) eight token bytes zero-padded, so most keys compare in one step.
  struct Slot {
    uint64_t prefix = 0;
    uint32_t rank = kNoRank;
    uint32_t length = 0;
  };

  BpeRanks() = default;
  uint32_t find(const unsigned char* bytes, size_t length) const;
  void insert(uint32_t rank);

  std::string blob_;               // every token's bytes, in rank order
  std::vector<uint32_t> offsets_;  // token `r` is blob_[offsets_[r], offsets_[r + 1])
  std::vector<Slot> slots_;        // power-of-two size, load factor below one half; empty where tags_ is 0
  // One byte per slot, 0 for an empty one, else 8 bits of the key's hash: most lookups are of byte strings
  // that are no token (the merge tries every adjacent pair), and those end in this array, small enough to
  // stay in the core's cache, without touching the slots themselves.
  std::vector<uint8_t> tags_;
  size_t slot_mask_ = 0;
  size_t max_length_ = 0;
  std::vector<uint32_t> byte_ranks_;  // 256 entries
  std::vector<uint32_t> pair_ranks_;  // 65536 entries, indexed by first byte * 256 + second byte
};

}  // namespace orvane
