// Special-token cutting, piece splitting and the byte-pair merge of cl100k_base.
#include "text/bpe.hpp"

#include <algorithm>
#include <queue>
#include <utility>

#include "text/cl100k_table.hpp"

namespace orvane {
namespace {

constexpr uint32_t kNoRank = BpeRanks::kNoRank;

// Pieces up to this many bytes merge by rescanning a small array (like the reference); longer ones (runs of
// CJK or Thai letters, long symbol runs) use a heap so they stay O(n log n) instead of quadratic.
constexpr size_t kShortPieceLimit = 64;

struct SpecialMatch {
  size_t position;
  const SpecialToken* token;
};

// The leftmost special-token text in `text` at or after `from`; {npos, nullptr} if none. All special texts
// start with "<|" and none is a prefix of another, so the leftmost match is unique.
SpecialMatch find_special(std::string_view text, size_t from) {
  for (size_t at = text.find("<|", from); at != std::string_view::npos; at = text.find("<|", at + 1)) {
    for (const SpecialToken& special : Cl100kTokenizer::kSpecialTokens) {
      if (text.compare(at, special.text.size(), special.text) == 0) return {at, &special};
    }
  }
  return {std::string_view::npos, nullptr};
}

}  // namespace

Result<std::shared_ptr<const Cl100kTokenizer>> Cl100kTokenizer::create(std::string_view rank_table_text) {
  Result<BpeRanks> ranks = BpeRanks::parse_tiktoken(rank_table_text);
  if (!ranks) return Err(std::move(ranks).error());
  return std::shared_ptr<const Cl100kTokenizer>(std::make_shared<Cl100kTokenizer>(std::move(ranks).value()));
}

template <typename Sink>
void Cl100kTokenizer::tokenize(std::string_view text, Sink& sink) const {
  size_t segment_start = 0;
  while (true) {
    const SpecialMatch special = find_special(text, segment_start);
    const size_t segment_end = special.token ? special.position : text.size();
    // Each segment is split on its own: the pattern's end-of-input tests see the segment's end.
    splitter_.for_each_piece(text.substr(segment_start, segment_end - segment_start), [&](std::string_view piece) {
      const auto* bytes = reinterpret_cast<const unsigned char*>(piece.data());
      const uint32_t whole = ranks_.rank_of(bytes, piece.size());
      if (whole != kNoRank) {
        sink.token(whole);
      } else {
        sink.merge(bytes, piece.size());
      }
    });
    if (!special.token) return;
    sink.token(special.token->id);
    segment_start = special.position + special.token->text.size();
  }
}

size_t Cl100kTokenizer::count_tokens(std::string_view utf8_text) const {
  struct Counter {
    const Cl100kTokenizer& tokenizer;
    size_t count = 0;
    void token(uint32_t) { ++count; }
    void merge(const unsigned char* piece, size_t length) {
      count += length <= kShortPieceLimit ? tokenizer.merge_short_piece(piece, length, nullptr)
                                          : tokenizer.merge_long_piece(piece, length, nullptr);
    }
  } counter{*this};
  tokenize(utf8_text, counter);
  return counter.count;
}

std::vector<uint32_t> Cl100kTokenizer::encode(std::string_view utf8_text) const {
  struct Encoder {
    const Cl100kTokenizer& tokenizer;
    std::vector<uint32_t> ids;
    void token(uint32_t id) { ids.push_back(id); }
    void merge(const unsigned char* piece, size_t length) {
      if (length <= kShortPieceLimit) {
        tokenizer.merge_short_piece(piece, length, &ids);
      } else {
        tokenizer.merge_long_piece(piece, length, &ids);
      }
    }
  } encoder{*this, {}};
  tokenize(utf8_text, encoder);
  return std::move(encoder.ids);
}

// The reference merge: parts[i] starts at start[i]; pair_rank[i] ranks the bytes of parts i and i+1 together.
// Repeatedly merge the lowest-ranked pair (the leftmost among equals) until no pair is a token.
size_t Cl100kTokenizer::merge_short_piece(const unsigned char* piece, size_t length,
                                          std::vector<uint32_t>* ids) const {
  uint32_t start[kShortPieceLimit + 1];
  uint32_t pair_rank[kShortPieceLimit + 1];
  size_t parts = length;  // start[parts] == length closes the last part
  for (size_t i = 0; i < length; ++i) {
    start[i] = static_cast<uint32_t>(i);
    pair_rank[i] = i + 1 < length ? ranks_.rank_of(piece + i, 2) : kNoRank;
  }
  start[length] = static_cast<uint32_t>(length);
  pair_rank[length] = kNoRank;

  // Rank of parts i and i+1 once part i+1 has absorbed part i+2 (or part i, i+1 with i+2 merged in).
  const auto merged_rank = [&](size_t i) {
    return i + 3 <= parts ? ranks_.rank_of(piece + start[i], start[i + 3] - start[i]) : kNoRank;
  };
  while (parts > 1) {
    size_t best = 0;
    uint32_t best_rank = kNoRank;
    for (size_t i = 0; i + 1 < parts; ++i) {
      if (pair_rank[i] < best_rank) {
        best_rank = pair_rank[i];
        best = i;
      }
    }
    if (best_rank == kNoRank) break;
    if (best > 0) pair_rank[best - 1] = merged_rank(best - 1);
    pair_rank[best] = merged_rank(best);
    std::copy(start + best + 2, start + parts + 1, start + best + 1);
    std::copy(pair_rank + best + 2, pair_rank + parts + 1, pair_rank + best + 1);
    --parts;
  }
  if (ids) {
    for (size_t i = 0; i < parts; ++i) ids->push_back(ranks_.rank_of(piece + start[i], start[i + 1] - start[i]));
  }
  return parts;
}

// The same merge order with a linked list of parts and a min-heap of candidate pairs ordered by (rank, start).
// A heap entry is stale once either of its parts has grown; it is recognised by its recorded end.
size_t Cl100kTokenizer::merge_long_piece(const unsigned char* piece, size_t length,
                                         std::vector<uint32_t>* ids) const {
  struct Candidate {
    uint32_t rank;
    uint32_t start;
    uint32_t end;
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : start > other.start;
    }
  };
  const uint32_t size = static_cast<uint32_t>(length);
  std::vector<uint32_t> next(size), previous(size);
  std::vector<bool> alive(size, true);
  std::vector<Candidate> initial;
  initial.reserve(size);
  for (uint32_t i = 0; i < size; ++i) {
    next[i] = i + 1;
    previous[i] = i == 0 ? 0 : i - 1;  // never read for the first part
    if (i + 1 < size) {
      const uint32_t rank = ranks_.rank_of(piece + i, 2);
      if (rank != kNoRank) initial.push_back({rank, i, i + 2});
    }
  }
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> heap(std::greater<Candidate>(),
                                                                                       std::move(initial));
  size_t parts = size;
  while (!heap.empty()) {
    const Candidate candidate = heap.top();
    heap.pop();
    const uint32_t left = candidate.start;
    if (!alive[left] || next[left] >= size || next[next[left]] != candidate.end) continue;
    const uint32_t right = next[left];
    const uint32_t end = candidate.end;
    alive[right] = false;
    next[left] = end;
    if (end < size) previous[end] = left;
    --parts;
    if (end < size) {
      const uint32_t rank = ranks_.rank_of(piece + left, next[end] - left);
      if (rank != kNoRank) heap.push({rank, left, next[end]});
    }
    if (left > 0) {
      const uint32_t before = previous[left];
      const uint32_t rank = ranks_.rank_of(piece + before, end - before);
      if (rank != kNoRank) heap.push({rank, before, end});
    }
  }
  if (ids) {
    for (uint32_t i = 0; i < size; i = next[i]) ids->push_back(ranks_.rank_of(piece + i, next[i] - i));
  }
  return parts;
}

Result<std::shared_ptr<const Cl100kTokenizer>> cl100k_tokenizer() {
  static const Result<std::shared_ptr<const Cl100kTokenizer>> instance =
      Cl100kTokenizer::create(cl100k_rank_table_text());
  return instance;
}

}  // namespace orvane
