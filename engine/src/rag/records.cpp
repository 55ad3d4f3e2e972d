#include "rag/records.hpp"

#include <algorithm>

namespace orvane {

void rank_search_results(std::vector<SearchResult>& results) {
  std::stable_sort(results.begin(), results.end(), [](const SearchResult& a, const SearchResult& b) {
    return score_ranks_before(a.score, b.score);
  });
}

}  // namespace orvane
