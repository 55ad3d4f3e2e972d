// The ranking rule of search results: score descending, NaN after every number, stable.
#include "rag/records.hpp"

#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

namespace orvane {
namespace {

std::vector<SearchResult> results_with(const std::vector<float>& scores) {
  std::vector<SearchResult> results;
  for (std::size_t i = 0; i < scores.size(); ++i) results.push_back({Chunk{std::to_string(i), "d", "", {}}, scores[i]});
  return results;
}

std::vector<std::string> ids_of(const std::vector<SearchResult>& results) {
  std::vector<std::string> ids;
  for (const SearchResult& result : results) ids.push_back(result.chunk.id);
  return ids;
}

TEST(SearchRanking, BestFirstStableAndNanLast) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> scores;
    std::vector<std::string> order;  // ids (input positions) after ranking
  };
  const Case cases[] = {
      {{}, {}},
      {{0.5f, 0.9f, 0.5f, 0.1f, 0.9f}, {"1", "4", "0", "2", "3"}},  // ties keep their order
      {{0.0f, -0.0f, 1.0f, -1.0f}, {"2", "0", "1", "3"}},
      {{-inf, 1.0f, inf}, {"2", "1", "0"}},
      {{0.2f, 0.7f, nan, 0.1f, 0.8f}, {"4", "1", "0", "3", "2"}},  // numbers move past a NaN
      {{nan, 0.3f, 0.9f, nan, nan}, {"2", "1", "0", "3", "4"}},    // NaNs keep their order
      {{nan, -inf, nan}, {"1", "0", "2"}},
  };
  for (const Case& c : cases) {
    auto results = results_with(c.scores);
    rank_search_results(results);
    EXPECT_EQ(ids_of(results), c.order) << testing::PrintToString(c.scores);
  }
}

TEST(SearchRanking, SameAsInsertionSortWithNanAsLowest) {
  // Insertion sort only moves an element past ones it strictly beats, with NaN below every
  // number; compare on random lists full of ties and NaNs.
  std::mt19937 random(11);
  const float palette[] = {0.0f, 0.25f, 0.5f, 1.0f, -1.0f, -std::numeric_limits<float>::infinity(),
                           std::numeric_limits<float>::quiet_NaN()};
  auto beats = [](float a, float b) { return std::isnan(a) ? false : std::isnan(b) || a > b; };
  for (int round = 0; round < 500; ++round) {
    std::vector<float> scores(random() % 40);
    for (float& score : scores) score = palette[random() % std::size(palette)];
    auto expected = results_with(scores);
    for (std::size_t i = 1; i < expected.size(); ++i) {
      for (std::size_t j = i; j > 0 && beats(expected[j].score, expected[j - 1].score); --j) {
        std::swap(expected[j], expected[j - 1]);
      }
    }
    auto ranked = results_with(scores);
    rank_search_results(ranked);
    ASSERT_EQ(ids_of(ranked), ids_of(expected)) << testing::PrintToString(scores);
  }
}

}  // namespace
}  // namespace orvane
