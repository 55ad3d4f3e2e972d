// The in-process vector store: scoring and ranking edge cases, best-k selection against scoring
// everything and sorting, the lane kernel against the plain cosine, counts and clearing.
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "rag/vector_store/cosine.hpp"
#include "rag/vector_store/in_memory_vector_store.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::test_runtime;
using Embedding = std::optional<std::vector<float>>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

uint32_t bits(float value) {
  uint32_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

// Ids are c0, c1 and so on by position within each call, so two calls produce chunks with the same
// ids. Every chunk has document "doc", and its embedding may be absent.
std::vector<Chunk> chunks_with(const std::vector<Embedding>& embeddings) {
  std::vector<Chunk> chunks;
  for (size_t i = 0; i < embeddings.size(); ++i) {
    chunks.push_back(Chunk{"c" + std::to_string(i), "doc", "text " + std::to_string(i), embeddings[i]});
  }
  return chunks;
}

std::vector<SearchResult> search(VectorStore& store, const std::string& collection, std::vector<float> query,
                                 size_t limit) {
  // Records a failed search as a test failure and returns no results, so the caller's checks still
  // run.
  auto results = test_runtime().block_on(store.search(collection, std::move(query), limit));
  EXPECT_TRUE(results.ok());
  return results.ok() ? std::move(results).value() : std::vector<SearchResult>{};
}

void add(VectorStore& store, const std::string& collection, std::vector<Chunk> chunks) {
  ASSERT_TRUE(test_runtime().block_on(store.add_chunks(collection, std::move(chunks))).ok());
}

uint64_t count(VectorStore& store, const std::string& collection) {
  return test_runtime().block_on(store.get_chunk_count(collection)).value();
}

// Expected scores use cosine over the common prefix only. For example, embedding {0, 2} against
// query {0, 1, 100} keeps {0, 1}, giving 2 / (2 * 1) = 1.
TEST(InMemoryVectorStore, ScoresAndRanksTheEdgeCases) {
  struct Case {
    std::string name;
    std::vector<Embedding> stored;
    std::vector<float> query;
    size_t limit;
    std::vector<std::pair<std::string, float>> expected;  // chunk id and score, in order
  };
  const std::vector<Case> cases = {
      {"chunks without embeddings are never found", {std::nullopt, std::nullopt}, {1, 0}, 5, {}},
      {"limit 0", {{{1, 0}}}, {1, 0}, 0, {}},
      {"limit beyond the scored chunks", {{{1, 0}}, std::nullopt, {{0, 1}}}, {1, 0}, 10, {{"c0", 1}, {"c2", 0}}},
      {"all-zero query: every score 0, stored order", {{{1, 2}}, {{3, 4}}, {{5, 6}}}, {0, 0}, 3,
       {{"c0", 0}, {"c1", 0}, {"c2", 0}}},
      {"empty query", {{{1, 2}}, {{3, 4}}}, {}, 3, {{"c0", 0}, {"c1", 0}}},
      {"zero embedding and empty embedding score 0", {{{0, 0}}, {std::vector<float>{}}, {{-1, 0}}}, {1, 0}, 3,
       {{"c0", 0}, {"c1", 0}, {"c2", -1}}},
      {"only the common prefix counts", {{{1, 0, 5}}}, {1, 0}, 3, {{"c0", 1}}},
      {"a longer query is cut to the embedding", {{{0, 2}}}, {0, 1, 100}, 3, {{"c0", 1}}},
      {"1, 0 and -1 in that order", {{{-1, 0}}, {{0, 1}}, {{1, 0}}}, {1, 0}, 3, {{"c2", 1}, {"c1", 0}, {"c0", -1}}},
      {"equal scores keep the order they were added in", {{{2, 0}}, {{0, 1}}, {{1, 0}}, {{3, 0}}}, {1, 0}, 3,
       {{"c0", 1}, {"c2", 1}, {"c3", 1}}},
      {"overflowing sums give NaN, not an error", {{{3e38f, 3e38f}}}, {1, 1}, 1, {{"c0", kNaN}}},
      {"NaN ranks after every number", {{{0, 1}}, {{kNaN, 0}}, {{1, 0}}, {{-1, 0}}}, {1, 0}, 4,
       {{"c2", 1}, {"c0", 0}, {"c3", -1}, {"c1", kNaN}}},
      {"a NaN first does not hide the best hit", {{{kNaN, 0}}, {{kNaN, 1}}, {{0, 1}}, {{1, 0}}}, {1, 0}, 1,
       {{"c3", 1}}},
      {"NaNs fill the limit in stored order", {{{kNaN, 0}}, {{1, 0}}, {{kNaN, 1}}, {{kNaN, 2}}}, {1, 0}, 3,
       {{"c1", 1}, {"c0", kNaN}, {"c2", kNaN}}},
  };
  for (const Case& c : cases) {
    InMemoryVectorStore store;
    add(store, "docs", chunks_with(c.stored));
    auto results = search(store, "docs", c.query, c.limit);
    ASSERT_EQ(results.size(), c.expected.size()) << c.name;
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_EQ(results[i].chunk.id, c.expected[i].first) << c.name;
      // NaN never equals itself, so expected NaNs are checked with isnan.
      if (std::isnan(c.expected[i].second)) {
        EXPECT_TRUE(std::isnan(results[i].score)) << c.name;
      } else {
        EXPECT_EQ(results[i].score, c.expected[i].second) << c.name;
      }
    }
  }
}

TEST(InMemoryVectorStore, ReturnsIndependentCopiesAndKeepsCollectionsApart) {
  InMemoryVectorStore store;
  EXPECT_TRUE(search(store, "docs", {1, 0}, 3).empty());
  // Both adds create a chunk with id c0, one {1, 0} and one {0, 1}. The query {0, 1} scores them 1
  // and 0, so the order shows which is which, and each whole chunk, embedding included, must come
  // back equal to what was stored.
  add(store, "docs", chunks_with({{{1, 0}}}));
  add(store, "docs", chunks_with({{{0, 1}}}));
  add(store, "other", chunks_with({{{1, 0}}}));
  auto results = search(store, "docs", {0, 1}, 5);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].chunk, (Chunk{"c0", "doc", "text 0", std::vector<float>{0, 1}}));
  EXPECT_EQ(results[1].chunk, (Chunk{"c0", "doc", "text 0", std::vector<float>{1, 0}}));
  // Collection names are matched case-sensitively.
  EXPECT_TRUE(search(store, "Docs", {0, 1}, 5).empty());
}

TEST(InMemoryVectorStore, CountsAndClears) {
  InMemoryVectorStore store;
  add(store, "docs", chunks_with({{{1}}, std::nullopt, {{2}}}));
  add(store, "empty", {});
  // The count includes the chunk without an embedding.
  EXPECT_EQ(count(store, "docs"), 3u);
  EXPECT_EQ(count(store, "missing"), 0u);

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(test_runtime().block_on(store.clear_collection("docs")).ok());
  ASSERT_TRUE(test_runtime().block_on(store.clear_collection("empty")).ok());  // exists, though empty
  // Neither clear warns, so adding zero chunks still creates the collection.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(count(store, "docs"), 0u);
  EXPECT_TRUE(search(store, "docs", {1}, 3).empty());

  ::testing::internal::CaptureStderr();
  // The first clear removed docs, so this second clear finds nothing and warns.
  ASSERT_TRUE(test_runtime().block_on(store.clear_collection("docs")).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Warning: collection 'docs' does not exist; delete operation skipped.\n");
}

// What the store must return: every embedded chunk scored in stored order, ranked, cut.
std::vector<std::pair<std::string, uint32_t>> rank_everything(const std::vector<Chunk>& chunks,
                                                              const std::vector<float>& query, size_t limit) {
  // Scores every embedded chunk with cosine_similarity, ranks all of them with rank_search_results
  // and cuts to the limit. Scores are kept as bits so that NaN results compare equal.
  std::vector<SearchResult> all;
  for (const Chunk& chunk : chunks) {
    if (chunk.embedding) all.push_back({chunk, cosine_similarity(query, *chunk.embedding)});
  }
  rank_search_results(all);
  std::vector<std::pair<std::string, uint32_t>> expected;
  for (size_t i = 0; i < all.size() && i < limit; ++i) expected.push_back({all[i].chunk.id, bits(all[i].score)});
  return expected;
}

TEST(InMemoryVectorStore, KeepingTheBestAsItGoesEqualsRankingEverything) {
  std::mt19937 random(2024);
  for (int round = 0; round < 40; ++round) {
    // Few distinct values, so scores tie often; now and then a NaN, a missing embedding, or a
    // length that breaks the runs of equal lengths the lane kernel takes.
    const size_t dimension = 1 + random() % 9;
    std::vector<Embedding> embeddings;
    for (size_t i = 0, n = 50 + random() % 300; i < n; ++i) {
      if (random() % 25 == 0) {
        embeddings.push_back(std::nullopt);
        continue;
      }
      // One vector in 20 gets a length from 0 to dimension + 2 instead; each value is a whole
      // number from -2 to 2.
      std::vector<float> vector(random() % 20 == 0 ? random() % (dimension + 3) : dimension);
      for (float& value : vector) value = static_cast<float>(static_cast<int>(random() % 5) - 2);
      // A NaN replaces one value in about 1 vector in 40 on odd rounds and 1 in 400 on even ones.
      if (!vector.empty() && random() % (round % 2 ? 40 : 400) == 0) vector[random() % vector.size()] = kNaN;
      embeddings.push_back(std::move(vector));
    }
    std::vector<float> query(dimension);
    for (float& value : query) value = static_cast<float>(static_cast<int>(random() % 5) - 2);
    const std::vector<Chunk> chunks = chunks_with(embeddings);

    InMemoryVectorStore store;
    add(store, "docs", chunks);
    // Limits run from 0 through the chunk count to 2^40, well past it.
    for (size_t limit : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{5}, size_t{8}, size_t{17}, size_t{64},
                         chunks.size(), size_t{1} << 40}) {
      std::vector<std::pair<std::string, uint32_t>> got;
      for (const SearchResult& result : search(store, "docs", query, limit)) {
        got.push_back({result.chunk.id, bits(result.score)});
      }
      ASSERT_EQ(got, rank_everything(chunks, query, limit)) << "round " << round << ", limit " << limit;
    }
  }
}

// The lane kernel scores kCosineLanes rows against one query at once, given the query's sum of
// squares computed beforehand. Each lane must give exactly the bits of the plain
// cosine_similarity.
TEST(CosineSimilarity, LaneKernelMatchesThePlainSumBitForBit) {
  std::mt19937 random(99);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  for (int round = 0; round < 300; ++round) {
    const size_t length = random() % 40;
    // Magnitudes from subnormal to overflowing, where any reordering of the sums would show.
    auto value = [&] {
      // The scale is 2^k with k from -140 to 59, or from -60 to 139 on every third round. 2^-140
      // is below the smallest normal float and 2^139 above the largest, so values can be subnormal
      // or overflow to infinity.
      return unit(random) * std::ldexp(1.0f, static_cast<int>(random() % 200) - 140 + (round % 3 == 0 ? 80 : 0));
    };
    std::vector<float> query(length);
    for (float& q : query) q = value();
    // Rows are 0 to 2 elements longer than the query, but only length elements are passed. The
    // extras must therefore be ignored, just as cosine_similarity keeps only the common prefix.
    std::vector<std::vector<float>> embeddings(kCosineLanes, std::vector<float>(length + random() % 3));
    const float* rows[kCosineLanes];
    for (size_t lane = 0; lane < kCosineLanes; ++lane) {
      for (float& e : embeddings[lane]) e = value();
      rows[lane] = embeddings[lane].data();
    }
    float scores[kCosineLanes];
    cosine_similarity_lanes(query.data(), sum_of_squares(query.data(), length), rows, length, scores);
    for (size_t lane = 0; lane < kCosineLanes; ++lane) {
      ASSERT_EQ(bits(scores[lane]), bits(cosine_similarity(query, embeddings[lane]))) << round << " " << lane;
    }
  }
}

}  // namespace
}  // namespace orvane
