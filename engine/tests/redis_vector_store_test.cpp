// The Redis vector store against a real redis-server with the RediSearch stand-in module: the
// index it creates, the hash layout, score parsing, damaged documents and connection failures.
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "net/redis_client.hpp"
#include "rag/chunk_json.hpp"
#include "rag/vector_store/redis_vector_store.hpp"
#include "support/redis_server.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::test_runtime;

// Loads the module named by the ORVANE_SEARCH_MODULE macro; a server without it treats every FT.*
// command as unknown, which OtherServerErrorsAreReported relies on.
testing::RedisServerOptions with_search_module() {
  testing::RedisServerOptions options;
  options.module_path = ORVANE_SEARCH_MODULE;
  return options;
}

// Each test gets its own server with the search module and a store created from that server's URL.
class RedisVectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // server_ is a member initialised before SetUp runs, so its URL is ready here.
    auto store = RedisVectorStore::create(server_.url());
    ASSERT_TRUE(store.ok()) << store.error();
    store_ = std::move(store).value();
  }

  // Returns what the store printed on standard output.
  std::string add(const std::string& collection, std::vector<Chunk> chunks) {
    ::testing::internal::CaptureStdout();
    // block_on drives the coroutine to completion on this thread while stdout is captured, so
    // tests can compare the store's index message.
    auto added = test_runtime().block_on(store_->add_chunks(collection, std::move(chunks)));
    // The capture is ended before any check, so a failed add cannot leave stdout redirected.
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(added.ok()) << added.error();
    return printed;
  }

  // A command on a connection of the test's own, to look at what the store left in Redis.
  RedisReply redis(RedisCommand command) {
    auto client = RedisClient::from_url(server_.url());
    EXPECT_TRUE(client.ok());
    // The coroutine lambda takes the client and command as parameters, not captures, so they live
    // in the coroutine frame after the temporary lambda is gone.
    auto reply = test_runtime().block_on([](std::shared_ptr<RedisClient> c, RedisCommand cmd) -> Task<Result<RedisReply>> {
      auto connection = co_await c->get_connection();
      if (!connection.ok()) co_return Err(std::move(connection.error()));
      co_return co_await connection.value()->command(std::move(cmd));
    }(client.value(), std::move(command)));
    EXPECT_TRUE(reply.ok()) << reply.error();
    // On failure a nil reply comes back, so the caller's checks fail on content instead of reading
    // a missing value.
    return reply.ok() ? std::move(reply).value() : RedisReply::nil();
  }

  // The value after `name` in an FT.INFO-style flat array of names and values.
  static RedisReply field(const RedisReply& reply, std::string_view name) {
    const auto& elements = reply.elements();
    // i + 1 < size keeps the lookup inside the array: a name in the last slot has no value after
    // it and is not returned.
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
      if (elements[i].text() == name) return elements[i + 1];
    }
    return RedisReply::nil();
  }

  // Counts FT.CREATE calls made to the server by any connection, read from INFO commandstats; the
  // result is 0 when no such line exists yet.
  uint64_t ft_create_calls() {
    std::string stats = redis(RedisCommand{"INFO", "commandstats"}).text();
    // Lowercasing lets the search match whatever case the server uses for the command name in its
    // stat line.
    for (char& c : stats) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto at = stats.find("cmdstat_ft.create:calls=");
    if (at == std::string::npos) return 0;
    // stoull reads the digits after "calls=" and stops at the first non-digit character.
    return std::stoull(stats.substr(at + std::string_view("cmdstat_ft.create:calls=").size()));
  }

  // Declared before store_, so the server starts first and is destroyed after the store.
  testing::RedisServer server_{with_search_module()};
  std::shared_ptr<RedisVectorStore> store_;
};

// Every chunk belongs to "doc-1" with text "text of <id>"; a nullopt embedding makes a chunk
// without a vector.
Chunk chunk(std::string id, std::optional<std::vector<float>> embedding) {
  return Chunk{id, "doc-1", "text of " + id, std::move(embedding)};
}

TEST(RedisVectorStoreCommands, CreateIndexArgumentsAreExact) {
  // The index is named "idx:" + collection over hashes whose keys start "rag:<collection>:". The
  // "6" counts the three name/value pairs that follow it: TYPE, DIM and DISTANCE_METRIC.
  EXPECT_EQ(RedisVectorStore::create_index_command("docs", 384).arguments(),
            (std::vector<std::string>{"FT.CREATE", "idx:docs", "ON", "HASH", "PREFIX", "1", "rag:docs:", "SCHEMA",
                                      "content", "TEXT", "vector", "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DIM",
                                      "384", "DISTANCE_METRIC", "COSINE"}));
}

TEST(RedisVectorStoreCommands, SearchArgumentsCarryTheLimitTwice) {
  // The limit appears in the KNN clause and again in LIMIT 0 20. The query vector travels as its
  // raw f32_vec_to_bytes bytes under PARAMS, where "2" counts the one name and its value.
  EXPECT_EQ(RedisVectorStore::search_command("docs", {1.0f}, 20).arguments(),
            (std::vector<std::string>{"FT.SEARCH", "idx:docs", "*=>[KNN 20 @vector $query_vec AS score]", "PARAMS",
                                      "2", "query_vec", std::string("\x00\x00\x80\x3F", 4), "DIALECT", "2", "RETURN",
                                      "2", "data", "score", "LIMIT", "0", "20"}));
}

TEST(RedisVectorStoreCommands, FloatsAreLittleEndianBytes) {
  // Each float becomes four bytes, in vector order: two floats give eight bytes, and an empty
  // vector gives an empty string.
  EXPECT_EQ(RedisVectorStore::f32_vec_to_bytes({1.0f, -2.0f}), std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8));
  EXPECT_EQ(RedisVectorStore::f32_vec_to_bytes({}), "");
}

TEST(RedisVectorStoreCommands, BadUrlGivesTheParserText) {
  auto parsed = RedisClient::from_url("http://nowhere");
  ASSERT_FALSE(parsed.ok());
  auto store = RedisVectorStore::create("http://nowhere");
  ASSERT_FALSE(store.ok());
  // create passes the URL parser's error text through unchanged.
  EXPECT_EQ(store.error(), parsed.error());
}

TEST_F(RedisVectorStoreTest, FirstLoadCreatesTheIndexOnceAndSaysSo) {
  EXPECT_EQ(add("docs", {chunk("a", std::vector<float>{1, 0})}),
            "[Vector Store] Created (or verified) HNSW index: idx:docs\n");
  EXPECT_EQ(ft_create_calls(), 1u);
  RedisReply info = redis(RedisCommand{"FT.INFO", "idx:docs"});
  ASSERT_TRUE(info.is_array()) << info.describe();
  RedisReply definition = field(info, "index_definition");
  EXPECT_EQ(field(definition, "key_type").text(), "HASH");
  EXPECT_EQ(field(definition, "prefixes").describe(), RedisReply::array({RedisReply::status("rag:docs:")}).describe());
  RedisReply attribute_list = field(info, "attributes");
  const auto& attributes = attribute_list.elements();
  ASSERT_EQ(attributes.size(), 2u);
  EXPECT_EQ(field(attributes[0], "identifier").text(), "content");
  EXPECT_EQ(field(attributes[0], "type").text(), "TEXT");
  EXPECT_EQ(field(attributes[1], "identifier").text(), "vector");
  EXPECT_EQ(field(attributes[1], "type").text(), "VECTOR");

  // A second load into the same collection prints nothing and sends no second FT.CREATE.
  EXPECT_EQ(add("docs", {chunk("b", std::vector<float>{0, 1})}), "");
  EXPECT_EQ(ft_create_calls(), 1u);
}

TEST_F(RedisVectorStoreTest, ExistingIndexIsAdoptedWithoutCreating) {
  // The index is created over the test's own connection with dimension 2. The store's first load
  // finds it and skips creation, so the single FT.CREATE counted is the test's.
  redis(RedisVectorStore::create_index_command("docs", 2));
  EXPECT_EQ(add("docs", {chunk("a", std::vector<float>{1, 0})}), "");
  EXPECT_EQ(ft_create_calls(), 1u);
}

TEST_F(RedisVectorStoreTest, EachChunkIsOneHashOfThreeFields) {
  // A hash small enough to stay compact keeps its fields in the order they were written.
  redis(RedisCommand{"CONFIG", "SET", "hash-max-listpack-value", "4096"});
  Chunk stored = chunk("c1", std::vector<float>{1.0f, -2.0f});
  add("docs", {stored});
  // The fields are written in the order content, vector, data; data holds chunk_to_json of the
  // whole chunk.
  EXPECT_EQ(redis(RedisCommand{"HKEYS", "rag:docs:c1"}).describe(),
            RedisReply::array({RedisReply::bulk("content"), RedisReply::bulk("vector"), RedisReply::bulk("data")})
                .describe());
  EXPECT_EQ(redis(RedisCommand{"HGET", "rag:docs:c1", "content"}).text(), "text of c1");
  EXPECT_EQ(redis(RedisCommand{"HGET", "rag:docs:c1", "vector"}).text(),
            std::string("\x00\x00\x80\x3F\x00\x00\x00\xC0", 8));
  EXPECT_EQ(redis(RedisCommand{"HGET", "rag:docs:c1", "data"}).text(), chunk_to_json(stored));
}

TEST_F(RedisVectorStoreTest, EmptyIdGetsAFreshUuidKey) {
  add("docs", {chunk("", std::vector<float>{1, 0}), chunk("", std::vector<float>{0, 1})});
  RedisReply keys = redis(RedisCommand{"KEYS", "rag:docs:*"});
  ASSERT_EQ(keys.elements().size(), 2u);
  for (const auto& key : keys.elements()) {
    // 36 characters is the length of a UUID in text form; two empty ids in one batch must still
    // get distinct keys.
    EXPECT_EQ(key.text().size(), std::string("rag:docs:").size() + 36) << key.text();
  }
  EXPECT_NE(keys.elements()[0].text(), keys.elements()[1].text());
}

TEST_F(RedisVectorStoreTest, FirstChunkWithoutEmbeddingGivesDimension1536) {
  // The 2-float vector does not fit the 1536-float index: the load is refused, nothing written.
  ::testing::internal::CaptureStdout();
  // The embedding-less first chunk makes the new index 1536 wide, so the 2-float chunk mismatches
  // and the whole batch is refused, the bare chunk included.
  auto added = test_runtime().block_on(
      store_->add_chunks("docs", {chunk("bare", std::nullopt), chunk("short", std::vector<float>{1, 0})}));
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(added.ok());
  EXPECT_EQ(added.error(), "Embedding length 2 does not match collection 'docs', whose index holds embeddings of length 1536");
  EXPECT_EQ(redis(RedisCommand{"KEYS", "rag:docs:*"}).elements().size(), 0u);
  RedisReply info = redis(RedisCommand{"FT.INFO", "idx:docs"});
  // The index itself was created but holds no documents.
  EXPECT_EQ(field(info, "num_docs").text(), "0");

  add("docs", {chunk("w", std::vector<float>(1536, 0.5f))});
  EXPECT_EQ(test_runtime().block_on(store_->get_chunk_count("docs")).value(), 1u);
}

TEST_F(RedisVectorStoreTest, LaterLoadWithAnotherLengthIsRefused) {
  add("docs", {chunk("three", std::vector<float>{1, 0, 0})});
  // A length both shorter and longer than the index's 3 is refused with the same message.
  for (size_t length : {2u, 4u}) {
    auto added = test_runtime().block_on(store_->add_chunks("docs", {chunk("other", std::vector<float>(length, 1.0f))}));
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error(), "Embedding length " + std::to_string(length) +
                                 " does not match collection 'docs', whose index holds embeddings of length 3");
  }
  EXPECT_EQ(redis(RedisCommand{"EXISTS", "rag:docs:other"}).as_integer(), 0);
  // Refusals leave the collection usable: a chunk of matching length still loads, bringing the
  // count to 2.
  add("docs", {chunk("again", std::vector<float>{0, 1, 0})});
  EXPECT_EQ(test_runtime().block_on(store_->get_chunk_count("docs")).value(), 2u);
}

TEST_F(RedisVectorStoreTest, ScoreIsOneMinusTheServerDistance) {
  // Cosine of exactly 0.75 against (1, 0, 0, 0, 0): the server reports the distance "0.25".
  add("docs", {chunk("v", std::vector<float>{3, 2, 1, 1, 1})});
  auto results = test_runtime().block_on(store_->search("docs", {1, 0, 0, 0, 0}, 3));
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].score, 0.75f);
}

TEST_F(RedisVectorStoreTest, UnreadableDataIsSkipped) {
  add("docs", {chunk("good", std::vector<float>{1, 0}), chunk("bad", std::vector<float>{1, 0.5f})});
  // Replacing data with JSON lacking the chunk's fields makes that hit unreadable; search drops it
  // instead of failing the whole query.
  redis(RedisCommand{"HSET", "rag:docs:bad", "data", "{\"id\": 7}"});
  auto results = test_runtime().block_on(store_->search("docs", {1, 0}, 5));
  ASSERT_TRUE(results.ok()) << results.error();
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].chunk.id, "good");
}

TEST_F(RedisVectorStoreTest, DroppingACollectionKeepsOtherCollections) {
  add("a", {chunk("x", std::vector<float>{1, 0})});
  // "a" is a prefix of "ab", so clearing "rag:a:" keys must not reach "rag:ab:" keys or the ab
  // index.
  add("ab", {chunk("y", std::vector<float>{1, 0})});
  ASSERT_TRUE(test_runtime().block_on(store_->clear_collection("a")).ok());
  EXPECT_EQ(redis(RedisCommand{"EXISTS", "rag:a:x"}).as_integer(), 0);
  EXPECT_EQ(redis(RedisCommand{"EXISTS", "rag:ab:y"}).as_integer(), 1);
  EXPECT_EQ(test_runtime().block_on(store_->get_chunk_count("ab")).value(), 1u);
}

TEST_F(RedisVectorStoreTest, OtherServerErrorsAreReported) {
  // Without the search module every FT.* command is an unknown command.
  testing::RedisServer plain;
  // A server without the search module: create still succeeds, and only the FT.* commands fail.
  auto store = RedisVectorStore::create(plain.url());
  ASSERT_TRUE(store.ok());
  auto count = test_runtime().block_on(store.value()->get_chunk_count("docs"));
  ASSERT_FALSE(count.ok());
  // get_chunk_count goes through FT.INFO and reports the server's error after that prefix.
  EXPECT_EQ(count.error().rfind("Redis FT.INFO error: ", 0), 0u) << count.error();
  auto results = test_runtime().block_on(store.value()->search("docs", {1, 0}, 3));
  EXPECT_FALSE(results.ok());
}

TEST_F(RedisVectorStoreTest, ServerDownGivesTheConnectionErrorAndRecovers) {
  server_.stop();
  auto results = test_runtime().block_on(store_->search("docs", {1, 0}, 3));
  ASSERT_FALSE(results.ok());
  // The prefix is followed by the underlying cause, so the error must be longer than the prefix
  // alone.
  const std::string prefix = "Failed to establish multiplexed connection: ";
  EXPECT_EQ(results.error().rfind(prefix, 0), 0u) << results.error();
  EXPECT_GT(results.error().size(), prefix.size());
  // Clearing fails with the same connection error as search.
  auto cleared = test_runtime().block_on(store_->clear_collection("docs"));
  ASSERT_FALSE(cleared.ok());
  EXPECT_EQ(cleared.error().rfind(prefix, 0), 0u) << cleared.error();

  server_.start();  // the failed opening left nothing behind: the next call connects
  EXPECT_EQ(test_runtime().block_on(store_->get_chunk_count("docs")).value(), 0u);
}

}  // namespace
}  // namespace orvane
