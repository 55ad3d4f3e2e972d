// Parsing of tiktoken rank files and the hash map behind BpeRanks.
#include "text/bpe_ranks.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include "text/byte_words.hpp"

namespace orvane {
namespace {

constexpr std::string_view kMalformedLine = "malformed rank table line ";

std::string line_error(std::string_view what, size_t line_number) {
  return std::string(what) + std::to_string(line_number);
}

// Maps each byte of the standard alphabet to its 6-bit value and every other byte, '=' included,
// to -1; built at compile time.
constexpr std::array<int8_t, 256> make_base64_values() {
  std::array<int8_t, 256> values{};
  for (auto& value : values) value = -1;
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = int8_t(i);
  return values;
}
constexpr std::array<int8_t, 256> kBase64Values = make_base64_values();

// Appends the bytes that `encoded` (standard alphabet, '=' padding) stands for; false if it is not base64.
bool decode_base64(std::string_view encoded, std::string& out) {
  if (encoded.empty() || encoded.size() % 4 != 0) return false;
  // Up to two trailing '=' are padding and are not decoded.
  size_t padding = 0;
  while (padding < 2 && encoded[encoded.size() - 1 - padding] == '=') ++padding;
  const size_t symbols = encoded.size() - padding;
  uint32_t accumulator = 0;
  int bits = 0;
  // Each symbol adds 6 bits and a byte is emitted once 8 are held, e.g. three symbols give 18
  // bits, so two bytes with 2 bits left over and dropped.
  for (size_t i = 0; i < symbols; ++i) {
    const int8_t value = kBase64Values[static_cast<unsigned char>(encoded[i])];
    if (value < 0) return false;
    accumulator = (accumulator << 6) | uint32_t(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
    }
  }
  return true;
}

uint64_t mix(uint64_t value) {
  value ^= value >> 32;
  value *= 0xD6E8FEB86659FD93ULL;
  value ^= value >> 32;
  return value;
}

// The top 8 hash bits; 0 marks an empty slot in tags_, so a hash whose top byte is 0 is tagged 1.
uint8_t tag_of(uint64_t hash) {
  const auto tag = static_cast<uint8_t>(hash >> 56);
  return tag == 0 ? 1 : tag;
}

// Seeding with prefix plus length sets apart keys whose zero-padded first words match but whose
// lengths differ. Each further 8-byte word is folded in, the last one zero-padded, e.g. a 12-byte
// key takes one step, reading bytes 8 to 11.
uint64_t hash_key(const unsigned char* bytes, size_t length, uint64_t prefix) {
  uint64_t hash = (prefix + length) * 0x9E3779B97F4A7C15ULL;
  for (size_t at = 8; at < length; at += 8) {
    hash = (hash ^ load_word_at(bytes, length, at)) * 0xBF58476D1CE4E5B9ULL;
    hash ^= hash >> 29;
  }
  return mix(hash);
}

}  // namespace

// A first pass appends each line's decoded token to blob_. A second pass then fills the lookup
// tables and rejects empty, duplicate and missing tokens.
Result<BpeRanks> BpeRanks::parse_tiktoken(std::string_view text) {
  BpeRanks ranks;
  // The leading 0 makes token r span offsets_[r] to offsets_[r + 1] and size() equal the tokens
  // read.
  ranks.offsets_.push_back(0);
  size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const size_t newline = text.find('\n');
    std::string_view line = text.substr(0, newline);
    // A last line without a newline is consumed whole.
    text.remove_prefix(newline == std::string_view::npos ? text.size() : newline + 1);
    // CRLF endings are accepted; blank lines are skipped but still counted.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;

    const size_t space = line.find(' ');
    if (space == std::string_view::npos) return Err(line_error(kMalformedLine, line_number));
    // The rank is everything after the first space, and from_chars must consume all of it, so
    // trailing text fails.
    const std::string_view rank_text = line.substr(space + 1);
    uint32_t rank = 0;
    const auto [rank_end, rank_error] = std::from_chars(rank_text.data(), rank_text.data() + rank_text.size(), rank);
    if (rank_error != std::errc() || rank_end != rank_text.data() + rank_text.size()) {
      return Err(line_error(kMalformedLine, line_number));
    }
    // Ranks double as indexes into offsets_, so they must be dense and in order (they are in the published files).
    if (rank != ranks.offsets_.size() - 1) return Err(line_error("rank out of order in rank table line ", line_number));
    if (!decode_base64(line.substr(0, space), ranks.blob_)) {
      return Err(line_error("invalid base64 in rank table line ", line_number));
    }
    ranks.offsets_.push_back(static_cast<uint32_t>(ranks.blob_.size()));
  }

  // The smallest power of two, at least 1024, that holds 2 * size() + 2 entries, e.g. 100000
  // tokens give 262144. Only tokens over two bytes are inserted, so the load stays below one half.
  size_t capacity = 1024;
  while (capacity < ranks.size() * 2 + 2) capacity *= 2;
  ranks.slots_.assign(capacity, Slot{});
  ranks.tags_.assign(capacity, 0);
  ranks.slot_mask_ = capacity - 1;
  ranks.byte_ranks_.assign(256, kNoRank);
  ranks.pair_ranks_.assign(65536, kNoRank);
  // Tokens go in rank order and each is looked up before being stored, so rank_of finds a
  // duplicate among the tokens already placed.
  for (uint32_t rank = 0; rank < ranks.size(); ++rank) {
    const std::string_view token = ranks.token_bytes(rank);
    const auto* bytes = reinterpret_cast<const unsigned char*>(token.data());
    if (token.empty() || ranks.rank_of(bytes, token.size()) != kNoRank) {
      return Err(line_error(token.empty() ? kMalformedLine : "duplicate token in rank table line ", rank + 1));
    }
    // One- and two-byte tokens go to tables indexed by their bytes; only longer ones enter the
    // hash map and raise max_length_.
    if (token.size() == 1) {
      ranks.byte_ranks_[bytes[0]] = rank;
    } else if (token.size() == 2) {
      ranks.pair_ranks_[(size_t{bytes[0]} << 8) | bytes[1]] = rank;
    } else {
      ranks.insert(rank);
    }
  }
  // Merging starts from single bytes, so a missing byte token could leave input with no rank.
  for (size_t byte = 0; byte < 256; ++byte) {
    if (ranks.byte_ranks_[byte] == kNoRank) {
      return Err(std::string("rank table lacks the single-byte token ") + std::to_string(byte));
    }
  }
  return ranks;
}

// Linear probing from the hash slot; below one half load an empty slot always exists, so the loop
// ends.
void BpeRanks::insert(uint32_t rank) {
  const std::string_view token = token_bytes(rank);
  const auto* bytes = reinterpret_cast<const unsigned char*>(token.data());
  const uint64_t prefix = load_padded_word(bytes, token.size());
  const uint64_t hash = hash_key(bytes, token.size(), prefix);
  size_t slot = hash & slot_mask_;
  while (tags_[slot] != 0) slot = (slot + 1) & slot_mask_;
  slots_[slot] = Slot{prefix, rank, static_cast<uint32_t>(token.size())};
  tags_[slot] = tag_of(hash);
  // Lets rank_of reject longer strings without hashing them.
  if (token.size() > max_length_) max_length_ = token.size();
}

// Probing stops at the first empty slot, since insert never passes one. A slot with a different
// tag is skipped without reading the slot itself.
uint32_t BpeRanks::find(const unsigned char* bytes, size_t length) const {
  const uint64_t prefix = load_padded_word(bytes, length);
  const uint64_t hash = hash_key(bytes, length, prefix);
  const uint8_t tag = tag_of(hash);
  for (size_t slot = hash & slot_mask_;; slot = (slot + 1) & slot_mask_) {
    const uint8_t slot_tag = tags_[slot];
    if (slot_tag == 0) return kNoRank;
    if (slot_tag != tag) continue;
    const Slot& candidate = slots_[slot];
    // The prefix already covers the first eight bytes, so memcmp checks only the rest against the
    // token's bytes in blob_.
    if (candidate.prefix == prefix && candidate.length == length &&
        (length <= 8 || std::memcmp(blob_.data() + offsets_[candidate.rank] + 8, bytes + 8, length - 8) == 0)) {
      return candidate.rank;
    }
  }
}

}  // namespace orvane
