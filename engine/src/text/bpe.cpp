// Special-token cutting, piece splitting and the byte-pair merge of cl100k_base.
#include "text/bpe.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include "text/cl100k_table.hpp"
#include "text/piece_count_cache.hpp"

namespace orvane {
namespace {

constexpr uint32_t kNoRank = BpeRanks::kNoRank;

// Pieces up to kScanMergeLimit bytes merge by rescanning their few parts for the best pair (like the
// reference); longer ones (long words, runs of CJK or Thai letters, symbol runs) use a heap, so they stay
// O(n log n) instead of quadratic, with scratch space on the stack up to kStackMergeLimit bytes.
constexpr size_t kScanMergeLimit = 32;
constexpr size_t kStackMergeLimit = 256;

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

Cl100kTokenizer::Cl100kTokenizer(BpeRanks ranks) : ranks_(std::move(ranks)) {
  static std::atomic<uint64_t> next_instance_id{1};
  instance_id_ = next_instance_id.fetch_add(1, std::memory_order_relaxed);
}

Result<std::shared_ptr<const Cl100kTokenizer>> Cl100kTokenizer::create(std::string_view rank_table_text) {
  Result<BpeRanks> ranks = BpeRanks::parse_tiktoken(rank_table_text);
  if (!ranks) return Err(std::move(ranks).error());
  return std::make_shared<const Cl100kTokenizer>(std::move(ranks).value());
}

template <typename Sink>
void Cl100kTokenizer::tokenize(std::string_view text, Sink& sink) const {
  size_t segment_start = 0;
  while (true) {
    const SpecialMatch special = find_special(text, segment_start);
    const size_t segment_end = special.token ? special.position : text.size();
    // Each segment is split on its own: the pattern's end-of-input tests see the segment's end.
    splitter_.for_each_piece(text.substr(segment_start, segment_end - segment_start), [&](std::string_view piece) {
      sink.piece(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    });
    if (!special.token) return;
    sink.special(special.token->id);
    segment_start = special.position + special.token->text.size();
  }
}

size_t Cl100kTokenizer::count_piece(const unsigned char* piece, size_t length) const {
  if (ranks_.rank_of(piece, length) != kNoRank) return 1;
  return merge_piece(piece, length, nullptr);
}

size_t Cl100kTokenizer::count_tokens(std::string_view utf8_text) const {
  struct Counter {
    const Cl100kTokenizer& tokenizer;
    PieceCountCache& cache;
    size_t count = 0;
    void special(uint32_t) { ++count; }
    void piece(const unsigned char* bytes, size_t length) {
      if (length > PieceCountCache::kMaxPieceLength) {
        count += tokenizer.count_piece(bytes, length);
        return;
      }
      size_t pieces = cache.find(bytes, length);
      if (pieces == PieceCountCache::kNotFound) {
        pieces = tokenizer.count_piece(bytes, length);
        cache.remember(pieces);
      }
      count += pieces;
    }
  } counter{*this, PieceCountCache::for_this_thread()};
  counter.cache.claim(instance_id_);
  tokenize(utf8_text, counter);
  return counter.count;
}

std::vector<uint32_t> Cl100kTokenizer::encode(std::string_view utf8_text) const {
  struct Encoder {
    const Cl100kTokenizer& tokenizer;
    std::vector<uint32_t> ids;
    void special(uint32_t id) { ids.push_back(id); }
    void piece(const unsigned char* bytes, size_t length) {
      const uint32_t whole = tokenizer.ranks_.rank_of(bytes, length);
      if (whole != kNoRank) {
        ids.push_back(whole);
      } else {
        tokenizer.merge_piece(bytes, length, &ids);
      }
    }
  } encoder{*this, {}};
  tokenize(utf8_text, encoder);
  return std::move(encoder.ids);
}

// The reference merge: repeatedly merge the adjacent pair of parts whose joined bytes have the lowest rank
// (the leftmost among equals) until no pair joins into a token. Parts form a list over byte offsets: the part
// starting at i ends at next[i]; pair_rank[i] ranks the part at i joined with the part after it.
size_t Cl100kTokenizer::merge_short_piece(const unsigned char* piece, size_t length,
                                          std::vector<uint32_t>* ids) const {
  uint8_t next[kScanMergeLimit + 1];
  uint32_t pair_rank[kScanMergeLimit];
  for (size_t i = 0; i < length; ++i) {
    next[i] = static_cast<uint8_t>(i + 1);
    pair_rank[i] = i + 1 < length ? ranks_.rank_of(piece + i, 2) : kNoRank;
  }
  next[length] = static_cast<uint8_t>(length);
  // The rank of the part at i joined with the part after it, if that part exists.
  const auto joined_rank = [&](size_t i) {
    return next[i] < length ? ranks_.rank_of(piece + i, next[next[i]] - i) : kNoRank;
  };
  size_t parts = length;
  while (parts > 1) {
    size_t best = 0, before_best = 0, previous = 0;
    uint32_t best_rank = kNoRank;
    for (size_t i = 0; i < length; previous = i, i = next[i]) {
      if (pair_rank[i] < best_rank) {
        best_rank = pair_rank[i];
        best = i;
        before_best = previous;
      }
    }
    if (best_rank == kNoRank) break;
    next[best] = next[next[best]];
    --parts;
    pair_rank[best] = joined_rank(best);
    if (best > 0) pair_rank[before_best] = joined_rank(before_best);
  }
  if (ids) {
    for (size_t i = 0; i < length; i = next[i]) ids->push_back(ranks_.rank_of(piece + i, next[i] - i));
  }
  return parts;
}

// The same merge order with a min-heap of candidate pairs ordered by (rank, start), so long pieces stay
// O(n log n). Parts form a list as above (next[i] == 0 marks a part absorbed by the one before it); a heap
// entry is stale once either of its parts has grown, which its recorded end reveals. The caller provides
// next[length + 1] and previous[length], and room for 3 * length candidates (each merge pushes at most two).
// Offsets are 32-bit: a single piece (one run of letters, say) is assumed shorter than 4 GiB.
size_t Cl100kTokenizer::merge_with_heap(const unsigned char* piece, size_t length, MergeScratch scratch,
                                        std::vector<uint32_t>* ids) const {
  uint32_t* next = scratch.next;
  uint32_t* previous = scratch.previous;
  MergeCandidate* heap = scratch.candidates;
  size_t heap_size = 0;
  const auto later = [](const MergeCandidate& a, const MergeCandidate& b) {
    return a.rank != b.rank ? a.rank > b.rank : a.start > b.start;
  };
  const uint32_t size = static_cast<uint32_t>(length);
  for (uint32_t i = 0; i < size; ++i) {
    next[i] = i + 1;
    previous[i] = i == 0 ? 0 : i - 1;  // never read for the first part
    if (i + 1 < size) {
      const uint32_t rank = ranks_.rank_of(piece + i, 2);
      if (rank != kNoRank) heap[heap_size++] = {rank, i, i + 2};
    }
  }
  next[size] = size;
  std::make_heap(heap, heap + heap_size, later);
  const auto push = [&](uint32_t start, uint32_t end) {
    const uint32_t rank = ranks_.rank_of(piece + start, end - start);
    if (rank == kNoRank) return;
    heap[heap_size++] = {rank, start, end};
    std::push_heap(heap, heap + heap_size, later);
  };

  size_t parts = length;
  while (heap_size > 0) {
    std::pop_heap(heap, heap + heap_size, later);
    const MergeCandidate candidate = heap[--heap_size];
    const uint32_t left = candidate.start;
    const uint32_t right = next[left];
    if (right == 0 || right >= size || next[right] != candidate.end) continue;
    const uint32_t end = candidate.end;
    next[left] = end;
    next[right] = 0;
    if (end < size) previous[end] = left;
    --parts;
    if (end < size) push(left, next[end]);
    if (left > 0) push(previous[left], end);
  }
  if (ids) {
    for (uint32_t i = 0; i < size; i = next[i]) ids->push_back(ranks_.rank_of(piece + i, next[i] - i));
  }
  return parts;
}

size_t Cl100kTokenizer::merge_piece(const unsigned char* piece, size_t length, std::vector<uint32_t>* ids) const {
  if (length <= kScanMergeLimit) return merge_short_piece(piece, length, ids);
  if (length <= kStackMergeLimit) {
    uint32_t next[kStackMergeLimit + 1];
    uint32_t previous[kStackMergeLimit];
    MergeCandidate candidates[3 * kStackMergeLimit];
    return merge_with_heap(piece, length, {next, previous, candidates}, ids);
  }
  std::vector<uint32_t> next(length + 1), previous(length);
  std::vector<MergeCandidate> candidates(3 * length);
  return merge_with_heap(piece, length, {next.data(), previous.data(), candidates.data()}, ids);
}

Result<std::shared_ptr<const Cl100kTokenizer>> cl100k_tokenizer() {
  static const Result<std::shared_ptr<const Cl100kTokenizer>> instance =
      Cl100kTokenizer::create(cl100k_rank_table_text());
  return instance;
}

}  // namespace orvane
