/*
 * Ranks hits with a stable sort over a strict order: higher scores come first and NaN scores come
 * last.
 */
#include "rag/records.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

// A NaN never ranks before anything, so NaNs tie among themselves and keep their order.
bool score_ranks_before(float a, float b) { return !std::isnan(a) && (std::isnan(b) || a > b); }

}  // namespace

void rank_search_results(std::vector<SearchResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
    return score_ranks_before(a.score, b.score);
  });
}

}  // namespace orvane
