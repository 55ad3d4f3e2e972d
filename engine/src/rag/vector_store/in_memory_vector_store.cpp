#include "rag/vector_store/in_memory_vector_store.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "rag/collection_name.hpp"
#include "rag/vector_store/cosine.hpp"
#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

// Keeps the first `limit` hits of the ranking rule while the scores arrive in stored order: the
// best numbers in a heap, and the earliest NaNs, which rank after every number.
class TopHits {
 public:
  TopHits(size_t limit, size_t expected) : limit_(limit) { best_.reserve(std::min(limit, expected)); }

  bool accepts_nothing() const { return limit_ == 0; }

  void offer(float score, const Chunk* chunk) {
    if (std::isnan(score)) {
      if (nans_.size() < limit_) nans_.push_back({score, order_, chunk});
      ++order_;
      return;
    }
    const Hit hit{score, order_++, chunk};
    if (best_.size() < limit_) {
      best_.push_back(hit);
      std::push_heap(best_.begin(), best_.end(), ranks_before);
    } else if (score > best_.front().score) {  // a later hit must beat the worst kept, not tie it
      std::pop_heap(best_.begin(), best_.end(), ranks_before);
      best_.back() = hit;
      std::push_heap(best_.begin(), best_.end(), ranks_before);
    }
  }

  // The kept hits in ranked order, with copies of their chunks.
  std::vector<SearchResult> take() {
    std::sort_heap(best_.begin(), best_.end(), ranks_before);
    const size_t nans = std::min(nans_.size(), limit_ - best_.size());
    std::vector<SearchResult> results;
    results.reserve(best_.size() + nans);
    for (const Hit& hit : best_) results.push_back(SearchResult{*hit.chunk, hit.score});
    for (size_t i = 0; i < nans; ++i) results.push_back(SearchResult{*nans_[i].chunk, nans_[i].score});
    return results;
  }

 private:
  struct Hit {
    float score;
    size_t order;  // position among the scored chunks: the earlier of two equal scores wins
    const Chunk* chunk;
  };

  // Best first; with the standard heap functions, the heap's top is the worst hit kept.
  static bool ranks_before(const Hit& a, const Hit& b) {
    return a.score > b.score || (a.score == b.score && a.order < b.order);
  }

  size_t limit_;
  size_t order_ = 0;
  std::vector<Hit> best_;  // heap of the best numeric scores
  std::vector<Hit> nans_;  // the first NaN scores, in stored order
};

// Scores the embedded chunks of a collection in stored order, several at a time when their
// common length with the query agrees (it nearly always does), and hands them to `hits`.
void score_collection(const std::vector<Chunk>& chunks, const std::vector<float>& query, TopHits& hits) {
  std::array<const Chunk*, kCosineLanes> batch{};
  std::array<const float*, kCosineLanes> rows{};
  std::array<float, kCosineLanes> scores{};
  size_t batch_size = 0;
  size_t batch_length = 0;
  size_t squares_length = 0;  // the length query_squares was summed over
  float query_squares = 0.0f;

  auto flush = [&] {
    if (batch_size == kCosineLanes) {
      if (squares_length != batch_length) {
        query_squares = sum_of_squares(query.data(), batch_length);
        squares_length = batch_length;
      }
      cosine_similarity_lanes(query.data(), query_squares, rows.data(), batch_length, scores.data());
      for (size_t k = 0; k < kCosineLanes; ++k) hits.offer(scores[k], batch[k]);
    } else {
      for (size_t k = 0; k < batch_size; ++k) hits.offer(cosine_similarity(query, *batch[k]->embedding), batch[k]);
    }
    batch_size = 0;
  };

  if (hits.accepts_nothing()) return;
  for (const Chunk& chunk : chunks) {
    if (!chunk.embedding) continue;
    const size_t length = std::min(query.size(), chunk.embedding->size());
    if (batch_size > 0 && length != batch_length) flush();
    batch_length = length;
    batch[batch_size] = &chunk;
    rows[batch_size] = chunk.embedding->data();
    if (++batch_size == kCosineLanes) flush();
  }
  flush();
}


}  // namespace

Task<Status> InMemoryVectorStore::add_chunks(std::string collection, std::vector<Chunk> chunks) {
  if (auto named = check_collection_name(collection); !named.ok()) co_return named;
  auto collections = co_await collections_.write();
  std::vector<Chunk>& stored = (*collections)[std::move(collection)];
  if (stored.empty()) {
    stored = std::move(chunks);
  } else {
    stored.insert(stored.end(), std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
  }
  co_return Status();
}

Task<Result<std::vector<SearchResult>>> InMemoryVectorStore::search(std::string collection, std::vector<float> query,
                                                                    size_t limit) {
  if (auto named = check_collection_name(collection); !named.ok()) co_return Err(std::move(named).error());
  auto collections = co_await collections_.read();
  auto found = collections->find(collection);
  if (found == collections->end()) co_return std::vector<SearchResult>{};
  TopHits hits(limit, found->second.size());
  score_collection(found->second, query, hits);
  co_return hits.take();
}

Task<Status> InMemoryVectorStore::clear_collection(std::string collection) {
  if (auto named = check_collection_name(collection); !named.ok()) co_return named;
  auto collections = co_await collections_.write();
  if (collections->erase(collection) == 0) console::err(fill_template(kMissingCollectionWarning, collection));
  co_return Status();
}

Task<Result<uint64_t>> InMemoryVectorStore::get_chunk_count(std::string collection) {
  if (auto named = check_collection_name(collection); !named.ok()) co_return Err(std::move(named).error());
  auto collections = co_await collections_.read();
  auto found = collections->find(collection);
  co_return found == collections->end() ? uint64_t{0} : uint64_t{found->second.size()};
}

}  // namespace orvane
