// Special-token cutting, piece splitting and the byte-pair merge of cl100k_base.
#include "text/bpe.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <utility>

#include "text/cl100k_table.hpp"
#include "text/piece_count_cache.hpp"

namespace orvane {
namespace {

constexpr uint32_t kNoRank = BpeRanks::kNoRank;

// Pieces up to kScanMergeLimit bytes merge by rescanning their few parts for the best pair (like the
// reference); longer ones (long words, runs of CJK or Thai letters, symbol runs) use a heap, so they stay
// O(n log n) instead of quadratic, with scratch space on the stack up to kStackMergeLimit bytes (twice the
// longest cl100k token, so two adjacent tokens always fit) and one window's worth past that.
constexpr size_t kScanMergeLimit = 32;
constexpr size_t kStackMergeLimit = 256;
// A window's merge may end differently from the whole piece's only near its end: the bytes past it are
// missing. Pieces rarely feel that more than a few tokens back; the overlap leaves ample room.
constexpr size_t kMergeWindow = 1024;
constexpr size_t kMergeWindowOverlap = 128;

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

// The same merge order with a min-heap of candidate pairs keyed by rank, then start, so long pieces stay
// O(n log n). Parts form a list as above; pair_rank[i] ranks the part at i joined with the next one (kNoRank
// once the part is absorbed), so a heap entry is stale unless it still carries that rank: equal ranks mean
// equal bytes, hence the same pair. Each merge pushes at most two entries, so 3 * length always suffice.
// Leaves the parts in next[] (the part at 0 ends at next[0], and so on) and returns their number.
size_t Cl100kTokenizer::merge_with_heap(const unsigned char* piece, size_t length, MergeScratch scratch) const {
  uint32_t* next = scratch.next;
  uint32_t* previous = scratch.previous;
  uint32_t* pair_rank = scratch.pair_rank;
  uint64_t* heap = scratch.candidates;
  size_t heap_size = 0;
  const auto key = [](uint32_t rank, uint32_t start) { return (uint64_t{rank} << 32) | start; };
  const std::greater<uint64_t> later;
  const uint32_t size = static_cast<uint32_t>(length);
  for (uint32_t i = 0; i < size; ++i) {
    next[i] = i + 1;
    previous[i] = i == 0 ? 0 : i - 1;  // never read for the first part
    pair_rank[i] = i + 1 < size ? ranks_.rank_of(piece + i, 2) : kNoRank;
    if (pair_rank[i] != kNoRank) heap[heap_size++] = key(pair_rank[i], i);
  }
  next[size] = size;
  std::make_heap(heap, heap + heap_size, later);
  // Re-ranks the part at `start` joined with the one after it (which ends at `end`).
  const auto rerank = [&](uint32_t start, uint32_t end) {
    const uint32_t rank = ranks_.rank_of(piece + start, end - start);
    pair_rank[start] = rank;
    if (rank == kNoRank) return;
    heap[heap_size++] = key(rank, start);
    std::push_heap(heap, heap + heap_size, later);
  };

  size_t parts = length;
  while (heap_size > 0) {
    std::pop_heap(heap, heap + heap_size, later);
    const uint64_t candidate = heap[--heap_size];
    const uint32_t left = static_cast<uint32_t>(candidate);
    if (pair_rank[left] != candidate >> 32) continue;
    const uint32_t right = next[left];
    const uint32_t end = next[right];
    next[left] = end;
    pair_rank[right] = kNoRank;
    --parts;
    if (end < size) {
      previous[end] = left;
      rerank(left, next[end]);
    } else {
      pair_rank[left] = kNoRank;
    }
    if (left > 0) rerank(previous[left], end);
  }
  return parts;
}

// Vectors behind a MergeScratch for pieces longer than the stack version holds.
class Cl100kTokenizer::MergeScratchBuffers {
 public:
  explicit MergeScratchBuffers(size_t length)
      : next_(length + 1), previous_(length), pair_rank_(length), candidates_(3 * length) {}
  MergeScratch view() { return {next_.data(), previous_.data(), pair_rank_.data(), candidates_.data()}; }

 private:
  std::vector<uint32_t> next_, previous_, pair_rank_;
  std::vector<uint64_t> candidates_;
};

// Whether merging the bytes of two adjacent tokens, `left_length` bytes then `right_length`, gives back
// exactly those two tokens. Both are tokens, so the span is at most twice the longest token.
bool Cl100kTokenizer::stays_apart(const unsigned char* left, size_t left_length, size_t right_length) const {
  std::vector<uint32_t> ids;
  merge_piece(left, left_length + right_length, &ids);
  return ids.size() == 2 && ranks_.token_bytes(ids[0]).size() == left_length;
}

// Long pieces merge window by window, so the scratch space stays that of one window however long the piece
// (a hostile run of letters can be many megabytes). This gives exactly the whole piece's merge because a
// sequence of tokens is the merge of its bytes if and only if every two adjacent tokens are the merge of
// their own bytes (stays_apart()): inside one window's merge that holds already, so only the seams between
// accepted stretches need checking. A window's last tokens may differ from the whole piece's (the bytes past
// its end are missing), so only tokens ending before its overlap are accepted and the next window starts
// there. A seam that fails the check hands its left token back to the next window; should that keep
// happening, the piece is merged whole instead.
size_t Cl100kTokenizer::merge_long_piece(const unsigned char* piece, size_t length,
                                         std::vector<uint32_t>* ids) const {
  MergeScratchBuffers buffers(std::min(length, kMergeWindow));
  const MergeScratch scratch = buffers.view();
  const uint32_t* next = scratch.next;

  // Starts of the last accepted tokens, so a failed seam can hand them back.
  constexpr size_t kKept = 64;
  std::array<size_t, kKept> kept_starts{};
  size_t kept = 0, newest = 0;  // kept_starts[newest] is the start of the last accepted token

  const size_t ids_before = ids ? ids->size() : 0;
  size_t handbacks_left = 16 + length / kMergeWindow;
  size_t count = 0;
  size_t start = 0;  // everything before it is accepted
  while (start < length) {
    const size_t window = std::min(length - start, kMergeWindow);
    const unsigned char* bytes = piece + start;
    merge_with_heap(bytes, window, scratch);
    if (start > 0 && (kept == 0 || !stays_apart(piece + kept_starts[newest], start - kept_starts[newest], next[0]))) {
      if (kept == 0 || handbacks_left-- == 0) break;
      start = kept_starts[newest];
      newest = (newest + kKept - 1) % kKept;
      --kept;
      --count;
      if (ids) ids->pop_back();
      continue;
    }
    const bool last = start + window == length;
    const size_t accept_limit = last ? window : window - kMergeWindowOverlap;
    size_t at = 0;
    do {
      if (ids) ids->push_back(ranks_.rank_of(bytes + at, next[at] - at));
      newest = (newest + 1) % kKept;
      kept_starts[newest] = start + at;
      kept = std::min(kept + 1, kKept);
      ++count;
      at = next[at];
    } while (at < window && next[at] <= accept_limit);
    start += at;
  }
  if (start >= length) return count;

  if (ids) ids->resize(ids_before);
  MergeScratchBuffers whole(length);
  const MergeScratch whole_scratch = whole.view();
  const size_t parts = merge_with_heap(piece, length, whole_scratch);
  if (ids) {
    const uint32_t* whole_next = whole_scratch.next;
    for (size_t i = 0; i < length; i = whole_next[i]) ids->push_back(ranks_.rank_of(piece + i, whole_next[i] - i));
  }
  return parts;
}

size_t Cl100kTokenizer::merge_piece(const unsigned char* piece, size_t length, std::vector<uint32_t>* ids) const {
  if (length <= kScanMergeLimit) return merge_short_piece(piece, length, ids);
  if (length > kStackMergeLimit) return merge_long_piece(piece, length, ids);
  uint32_t next[kStackMergeLimit + 1];
  uint32_t previous[kStackMergeLimit];
  uint32_t pair_rank[kStackMergeLimit];
  uint64_t candidates[3 * kStackMergeLimit];
  const size_t parts = merge_with_heap(piece, length, {next, previous, pair_rank, candidates});
  if (ids) {
    for (size_t i = 0; i < length; i = next[i]) ids->push_back(ranks_.rank_of(piece + i, next[i] - i));
  }
  return parts;
}

Result<std::shared_ptr<const Cl100kTokenizer>> cl100k_tokenizer() {
  static const Result<std::shared_ptr<const Cl100kTokenizer>> instance =
      Cl100kTokenizer::create(cl100k_rank_table_text());
  return instance;
}

}  // namespace orvane
