#include "rag/records.hpp"

#include <algorithm>
#include <cmath>

namespace orvane {

void rank_search_results(std::vector<SearchResult>& results) {
  auto better = [](const SearchResult& a, const SearchResult& b) { return a.score > b.score; };
  auto run_begin = results.begin();
  for (auto it = results.begin(); it != results.end(); ++it) {
    if (std::isnan(it->score)) {
      std::stable_sort(run_begin, it, better);
      run_begin = it + 1;
    }
  }
  std::stable_sort(run_begin, results.end(), better);
}

}  // namespace orvane
