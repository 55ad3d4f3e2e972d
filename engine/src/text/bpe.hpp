// The cl100k_base byte-pair encoding (the tokenizer of OpenAI's GPT-3.5/GPT-4 models), used to count tokens.
// Text is cut at special-token texts (each one token), the rest split by the cl100k pattern, and every piece
// byte-pair merged by the embedded rank table; counts equal those of the reference `tiktoken` encoder with
// all special tokens allowed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "text/bpe_ranks.hpp"
#include "text/cl100k_splitter.hpp"
#include "util/result.hpp"

namespace orvane {

// A special token: its text and its id.
struct SpecialToken {
  std::string_view text;
  uint32_t id;
};

// The cl100k_base tokenizer. Immutable once built; safe for concurrent use from multiple threads without
// external synchronization. Build it once and share it (see cl100k_tokenizer()).
class Cl100kTokenizer {
 public:
  static constexpr std::array<SpecialToken, 5> kSpecialTokens{{
      {"<|endoftext|>", 100257},
      {"<|fim_prefix|>", 100258},
      {"<|fim_middle|>", 100259},
      {"<|fim_suffix|>", 100260},
      {"<|endofprompt|>", 100276},
  }};

  // Takes parsed ranks; create() is the usual way in.
  explicit Cl100kTokenizer(BpeRanks ranks);

  // Builds a tokenizer from a rank table in tiktoken format (normally the embedded cl100k_base table).
  // Returns the table's parse error on failure.
  static Result<std::shared_ptr<const Cl100kTokenizer>> create(std::string_view rank_table_text);

  // The number of tokens in `utf8_text`; a special-token text inside it counts as one token. Invalid UTF-8
  // is tolerated: each byte that starts no valid sequence is a character of its own.
  size_t count_tokens(std::string_view utf8_text) const;

  // The token ids of `utf8_text`, as count_tokens() counts them.
  std::vector<uint32_t> encode(std::string_view utf8_text) const;

 private:
  // Cuts `text` at special tokens and splits the rest, calling sink.special(id) and sink.piece(bytes, length).
  template <typename Sink>
  void tokenize(std::string_view text, Sink& sink) const;
  size_t count_piece(const unsigned char* piece, size_t length) const;
  // Byte-pair merges a piece that is not itself a token; returns its number of tokens and appends their ids
  // to `ids` unless null.
  size_t merge_piece(const unsigned char* piece, size_t length, std::vector<uint32_t>* ids) const;
  // Scratch space of a heap merge of `length` bytes.
  struct MergeScratch {
    uint32_t* next;        // length + 1 entries
    uint32_t* previous;    // length
    uint32_t* pair_rank;   // length
    uint64_t* candidates;  // 3 * length
  };
  class MergeScratchBuffers;
  size_t merge_short_piece(const unsigned char* piece, size_t length, std::vector<uint32_t>* ids) const;
  size_t merge_with_heap(const unsigned char* piece, size_t length, MergeScratch scratch) const;
  size_t merge_long_piece(const unsigned char* piece, size_t length, std::vector<uint32_t>* ids) const;
  bool stays_apart(const unsigned char* left, size_t left_length, size_t right_length) const;

  BpeRanks ranks_;
  Cl100kSplitter splitter_;
  uint64_t instance_id_;  // names this tokenizer's entries in the per-thread piece count memo
};

// The process-wide cl100k_base tokenizer, built from the embedded rank table on first use (thread-safe);
// later calls return the same instance. Returns the reason when the table cannot be read.
Result<std::shared_ptr<const Cl100kTokenizer>> cl100k_tokenizer();

}  // namespace orvane
