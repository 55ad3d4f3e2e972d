// One table of behaviours that every VectorStore must agree on, run against the in-process store
// and the Redis store (a real redis-server with the RediSearch stand-in module loaded).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rag/vector_store/in_memory_vector_store.hpp"
#include "rag/vector_store/redis_vector_store.hpp"
#include "support/redis_server.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::test_runtime;

// Gives each test a new, empty in-process store.
struct InMemoryStoreMaker {
  std::shared_ptr<VectorStore> make() { return std::make_shared<InMemoryVectorStore>(); }
};

// Each make starts a new redis-server with the search module. The member keeps the server alive
// for as long as the fixture and its store exist.
struct RedisStoreMaker {
  std::unique_ptr<testing::RedisServer> server;
  std::shared_ptr<VectorStore> make() {
    testing::RedisServerOptions options;
    options.module_path = ORVANE_SEARCH_MODULE;
    server = std::make_unique<testing::RedisServer>(options);
    auto store = RedisVectorStore::create(server->url());
    EXPECT_TRUE(store.ok());
    // A failed create is already recorded by the EXPECT, and the null store then stops the test in
    // SetUp.
    return store.ok() ? std::shared_ptr<VectorStore>(std::move(store).value()) : nullptr;
  }
};

// Typed fixture: every TYPED_TEST below runs once per maker, so both stores must meet the same
// assertions.
template <typename Maker>
class VectorStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = maker_.make();
    ASSERT_NE(store_, nullptr);
  }

  // Adds the chunks and blocks on the shared test runtime until they are stored. The Redis store's
  // index-creation message is captured and thrown away so it does not mix into the test output.
  void add(const std::string& collection, std::vector<Chunk> chunks) {
    ::testing::internal::CaptureStdout();  // the Redis store reports index creation
    auto added = test_runtime().block_on(store_->add_chunks(collection, std::move(chunks)));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(added.ok()) << added.error();
  }
  std::vector<SearchResult> search(const std::string& collection, std::vector<float> query, size_t limit) {
    auto results = test_runtime().block_on(store_->search(collection, std::move(query), limit));
    EXPECT_TRUE(results.ok()) << results.error();
    // On failure the helper returns no results, so later index-based assertions find nothing
    // instead of reading garbage.
    return results.ok() ? std::move(results).value() : std::vector<SearchResult>{};
  }
  uint64_t count(const std::string& collection) {
    auto counted = test_runtime().block_on(store_->get_chunk_count(collection));
    EXPECT_TRUE(counted.ok()) << counted.error();
    // A failed count gives 999, which matches none of the small counts the tests expect, so a
    // second failure shows up at the comparison.
    return counted.ok() ? counted.value() : 999;
  }
  Status clear(const std::string& collection) {
    ::testing::internal::CaptureStderr();  // the in-process store warns about unknown names
    auto cleared = test_runtime().block_on(store_->clear_collection(collection));
    ::testing::internal::GetCapturedStderr();
    // Gives back the Status itself, so tests can check both success and the exact error text.
    return cleared;
  }

  Maker maker_;
  std::shared_ptr<VectorStore> store_;
};

using Makers = ::testing::Types<InMemoryStoreMaker, RedisStoreMaker>;
TYPED_TEST_SUITE(VectorStoreContract, Makers);

// Every chunk belongs to "doc-1", and its text is derived from its id, so whole-chunk equality
// also checks the document id and the text.
Chunk chunk(std::string id, std::optional<std::vector<float>> embedding) {
  return Chunk{id, "doc-1", "text of " + id, std::move(embedding)};
}

std::vector<std::string> ids(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& result : results) out.push_back(result.chunk.id);
  return out;
}

// The query {1, 0} points the same way as "same", at right angles to "orthogonal" and the opposite
// way to "opposite". The expected scores are therefore 1, 0 and -1, best first.
TYPED_TEST(VectorStoreContract, SearchReturnsBestFirstWithFullChunks) {
  std::vector<Chunk> chunks = {chunk("opposite", std::vector<float>{-1, 0}), chunk("same", std::vector<float>{1, 0}),
                               chunk("orthogonal", std::vector<float>{0, 1})};
  this->add("docs", chunks);
  auto results = this->search("docs", {1, 0}, 5);
  ASSERT_EQ(ids(results), (std::vector<std::string>{"same", "orthogonal", "opposite"}));
  EXPECT_NEAR(results[0].score, 1.0f, 1e-6);
  EXPECT_NEAR(results[1].score, 0.0f, 1e-6);
  EXPECT_NEAR(results[2].score, -1.0f, 1e-6);
  // The returned chunk must equal the stored one field by field, embedding included.
  EXPECT_EQ(results[0].chunk, chunks[1]);  // embedding included
}

// With a limit of 2, the chunk at right angles to the query is the one left out.
TYPED_TEST(VectorStoreContract, LimitKeepsOnlyTheBest) {
  this->add("docs", {chunk("a", std::vector<float>{0, 1}), chunk("b", std::vector<float>{1, 0}),
                     chunk("c", std::vector<float>{1, 1})});
  EXPECT_EQ(ids(this->search("docs", {1, 0}, 2)), (std::vector<std::string>{"b", "c"}));
}

// Chunk ci is (1, 0.1·i), so its angle to {1, 0} grows with i. The limit of 20 is above ten, yet
// all 15 hits must come back, from c0 through c14.
TYPED_TEST(VectorStoreContract, LimitAboveTenReturnsEveryHit) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < 15; ++i) chunks.push_back(chunk("c" + std::to_string(i), std::vector<float>{1, 0.1f * i}));
  this->add("docs", chunks);
  auto results = this->search("docs", {1, 0}, 20);
  ASSERT_EQ(results.size(), 15u);
  EXPECT_EQ(results.front().chunk.id, "c0");
  EXPECT_EQ(results.back().chunk.id, "c14");
}

// Searching or counting a collection that was never loaded is no error: it gives nothing and a
// count of zero.
TYPED_TEST(VectorStoreContract, UnknownCollectionSearchesEmptyAndCountsZero) {
  this->add("docs", {chunk("a", std::vector<float>{1, 0})});
  EXPECT_TRUE(this->search("other", {1, 0}, 5).empty());
  EXPECT_EQ(this->count("other"), 0u);
}

// A second collection, "keep", is loaded so the test can show that clearing "docs" leaves it
// untouched.
TYPED_TEST(VectorStoreContract, CountFollowsLoadAndClear) {
  this->add("docs", {chunk("a", std::vector<float>{1, 0}), chunk("b", std::vector<float>{0, 1}),
                     chunk("c", std::vector<float>{1, 1})});
  this->add("keep", {chunk("k", std::vector<float>{1, 0})});
  EXPECT_EQ(this->count("docs"), 3u);
  ASSERT_TRUE(this->clear("docs").ok());
  EXPECT_EQ(this->count("docs"), 0u);
  EXPECT_TRUE(this->search("docs", {1, 0}, 5).empty());
  EXPECT_EQ(this->count("keep"), 1u);
}

// Clearing is repeatable: both the first call and the second call on the missing collection
// succeed.
TYPED_TEST(VectorStoreContract, ClearingAnUnknownCollectionSucceeds) {
  EXPECT_TRUE(this->clear("never-loaded").ok());
  EXPECT_TRUE(this->clear("never-loaded").ok());
}

// A chunk stored without an embedding is never a search hit, even when the limit leaves room for
// it.
TYPED_TEST(VectorStoreContract, ChunksWithoutEmbeddingAreNotFound) {
  this->add("docs", {chunk("with", std::vector<float>{1, 0}), chunk("without", std::nullopt)});
  EXPECT_EQ(ids(this->search("docs", {1, 0}, 5)), (std::vector<std::string>{"with"}));
}

// Each of the four operations must fail with the same exact message when the name contains ':'.
TYPED_TEST(VectorStoreContract, NamesWithAColonAreRefusedByEveryOperation) {
  this->add("a", {chunk("kept", std::vector<float>{1, 0})});
  const std::string refused = "Invalid collection name 'a:b': a collection name must not contain ':'";
  Runtime& runtime = test_runtime();
  auto added = runtime.block_on(this->store_->add_chunks("a:b", {chunk("x", std::vector<float>{1, 0})}));
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), refused);
  auto found = runtime.block_on(this->store_->search("a:b", {1, 0}, 5));
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), refused);
  auto counted = runtime.block_on(this->store_->get_chunk_count("a:b"));
  ASSERT_FALSE(counted.ok());
  EXPECT_EQ(counted.error(), refused);
  // Goes through the clear helper so the in-process store's warning stays out of the output.
  auto cleared = this->clear("a:b");
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error(), refused);
  // The refused calls must leave the valid collection "a" as it was.
  EXPECT_EQ(this->count("a"), 1u);
}

}  // namespace
}  // namespace orvane
