// The retrieval engine end to end: load, search, status and drop through the real embedder
// (scripted embeddings server on loopback) and the in-process store, and the texts of every
// failure, including an unreachable Redis store.
#include <gtest/gtest.h>

#include "rag/chunker.hpp"
#include "rag/rag_engine.hpp"
#include "support/redis_server.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::test_runtime;

// Each topic gives one dimension of the scripted embedding vectors, and its position also fixes
// the order of the paragraphs in kText, so chunk i is about topic i.
const std::vector<std::string> kTopics = {"lighthouse", "volcano", "orchestra"};

// About 390 bytes on one topic, so three of them make three chunks of at most 500 bytes.
std::string paragraph(const std::string& topic) {
  // The sentence names the topic twice, so any 389-byte prefix of the repeated sentence still
  // contains the topic word.
  std::string sentence = "The " + topic + " section explains how " + topic + " works in practice. ";
  std::string text;
  while (text.size() < 390) text += sentence;
  // Cutting to exactly 389 bytes makes each paragraph the same length whatever the topic word, so
  // kText is 3 * 389 + 2 * 2 = 1171 bytes; the cut may fall inside a word.
  text.resize(389);
  return text;
}

const std::string kText = paragraph(kTopics[0]) + "\n\n" + paragraph(kTopics[1]) + "\n\n" + paragraph(kTopics[2]);

// One vector per input: a 1 in each topic's dimension the input mentions, so a query naming one
// topic ranks that topic's chunk first.
Json topic_vector(const std::string& input) {
  Json vector = Json::array();
  // Non-matching dimensions get 0.01 rather than 0, so every vector is non-zero even for an input
  // naming no topic; for example "how does the volcano work" becomes (0.01, 1, 0.01).
  for (const std::string& topic : kTopics) vector.push_back(input.find(topic) != std::string::npos ? 1.0 : 0.01);
  return vector;
}

// Serves every embeddings request: it answers each input in order with its topic vector and its
// position as "index", covering both the batched load request and the single search query.
ScriptedReply embed_topics(const RecordedRequest& request) {
  Json input = Json::parse(request.body).at("input");
  Json data = Json::array();
  if (input.is_string()) input = Json::array({input});
  for (size_t i = 0; i < input.size(); ++i) {
    data.push_back({{"embedding", topic_vector(input[i].get<std::string>())}, {"index", i}});
  }
  return ScriptedReply::status_only(200, "OK", Json{{"data", data}}.dump());
}

class RagEngineTest : public ::testing::Test {
 protected:
  // Every request is answered by embed_topics unless a test pushes a reply first; the failure test
  // relies on a pushed reply being served before the responder.
  RagEngineTest() { embeddings_.set_responder(embed_topics); }

  RagEngine engine(std::optional<std::string> redis_url = std::nullopt) {
    RagEngineSettings settings;
    settings.base_url = embeddings_.url("/v1/embeddings");
    settings.api_key = "embed-key";
    settings.redis_vectorstore_url = std::move(redis_url);
    Result<RagEngine> made = RagEngine::create(std::move(settings));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(made.ok()) << made.error();
    return std::move(made).value();
  }

  // Returns an empty string on failure, so the caller's EXPECT_EQ on the text also fails after the
  // error has been reported.
  static std::string status(const RagEngine& engine, const std::string& collection) {
    Result<std::string> text = test_runtime().block_on(engine.get_collection_status(collection));
    EXPECT_TRUE(text.ok()) << text.error();
    return text.ok() ? text.value() : "";
  }

  // Reduces the hits to their chunk texts in the order the engine ranked them, so tests compare
  // ranking with plain string vectors.
  static std::vector<std::string> search(const RagEngine& engine, const std::string& collection,
                                         const std::string& query, size_t limit) {
    Result<std::vector<SearchResult>> found = test_runtime().block_on(engine.search(collection, query, limit));
    EXPECT_TRUE(found.ok()) << found.error();
    std::vector<std::string> contents;
    if (found.ok()) for (const SearchResult& hit : found.value()) contents.push_back(hit.chunk.content);
    return contents;
  }

  ScriptedHttpServer embeddings_;
};

TEST_F(RagEngineTest, LoadSearchStatusDropRoundTrip) {
  RagEngine rag = engine();
  // A collection that was never loaded reports the empty message instead of an error.
  EXPECT_EQ(status(rag, "handbook"),
            "Collection 'handbook' is empty (0 chunks). There is currently no data in the database.");

  ASSERT_TRUE(test_runtime().block_on(rag.load_document("handbook", kText, "handbook.md")).ok());
  std::vector<RecordedRequest> requests = embeddings_.requests();
  // All three chunks are embedded in a single batched request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer embed-key");
  // The chunks sent are exactly those of the default chunk size and overlap.
  Result<std::vector<Chunk>> expected = RecursiveChunker(500, 50).chunk(Document{"d", kText, Json::object()});
  ASSERT_TRUE(expected.ok());
  std::vector<std::string> sent = Json::parse(requests[0].body).at("input").get<std::vector<std::string>>();
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(expected.value().size(), 3u);
  // Chunks are sent in document order, so sent[i] is the paragraph about kTopics[i].
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], expected.value()[i].content) << i;
  EXPECT_EQ(status(rag, "handbook"), "Collection 'handbook' is active. It contains a total of 3 chunks.");

  // The volcano query vector (0.01, 1, 0.01) is closest to the volcano chunk, sent[1], and limit 1
  // keeps only that hit.
  EXPECT_EQ(search(rag, "handbook", "how does the volcano work", 1), std::vector<std::string>{sent[1]});
  // The default limit returns all three chunks of this collection.
  EXPECT_EQ(search(rag, "handbook", "orchestra", RagEngine::kDefaultSearchLimit).size(), 3u);
  // A limit of 0 gives an empty list rather than an error, as does the unknown collection on the
  // next line.
  EXPECT_EQ(search(rag, "handbook", "orchestra", 0), std::vector<std::string>{});
  EXPECT_EQ(search(rag, "other", "orchestra", 3), std::vector<std::string>{});
  EXPECT_EQ(Json::parse(embeddings_.requests().back().body),
            (Json{{"input", "orchestra"}, {"model", "text-embedding-3-small"}}));

  ASSERT_TRUE(test_runtime().block_on(rag.drop_collection("handbook")).ok());
  EXPECT_EQ(status(rag, "handbook"),
            "Collection 'handbook' is empty (0 chunks). There is currently no data in the database.");
  // Dropping a collection that never existed succeeds.
  EXPECT_TRUE(test_runtime().block_on(rag.drop_collection("never-loaded")).ok());
}

TEST_F(RagEngineTest, DefaultsAndSharedParts) {
  // Empty settings select the default model and OpenAI endpoint and send no API key.
  Result<RagEngine> plain = RagEngine::create({});
  ASSERT_TRUE(plain.ok());
  auto* embedder = dynamic_cast<UniversalEmbedder*>(plain.value().embedder().get());
  ASSERT_NE(embedder, nullptr);
  EXPECT_EQ(embedder->model(), "text-embedding-3-small");
  EXPECT_EQ(embedder->url(), "https://api.openai.com/v1/embeddings");
  EXPECT_FALSE(embedder->api_key().has_value());

  RagEngine rag = engine();
  std::unique_ptr<RagSearchTool> tool = rag.search_tool("kb");
  EXPECT_EQ(tool->collection(), "kb");
  EXPECT_EQ(tool->limit(), 3u);
  EXPECT_EQ(rag.search_tool("kb", 7)->limit(), 7u);
}

// The load task is awaited only after the engine has been destroyed, so it must not depend on the
// engine object; the store survives through its own shared pointer.
TEST_F(RagEngineTest, ATaskOutlivesItsEngine) {
  std::optional<RagEngine> rag = engine();
  Task<Status> load = rag->load_document("kb", "the volcano", "v.txt");
  std::shared_ptr<VectorStore> store = rag->vector_store();
  rag.reset();
  ASSERT_TRUE(test_runtime().block_on(std::move(load)).ok());
  // "the volcano" is far below the chunk size, so it is stored as a single chunk.
  EXPECT_EQ(test_runtime().block_on(store->get_chunk_count("kb")).value(), 1u);
}

TEST_F(RagEngineTest, EmbeddingFailuresCarryTheirOperationAndStoreNothing) {
  RagEngine rag = engine();
  ASSERT_TRUE(test_runtime().block_on(rag.load_document("kb", "first text", "a.txt")).ok());
  const std::string body = R"({"error":{"message":"Incorrect API key provided"}})";
  embeddings_.push(ScriptedReply::status_only(401, "Unauthorized", body));
  // The 401 reply pushed above is served to this load instead of the responder.
  Status loaded = test_runtime().block_on(rag.load_document("kb", kText, "b.txt"));
  ASSERT_FALSE(loaded.ok());
  // The engine prefixes the operation ("RAG loading error: ") to the embedder's text, which
  // carries the HTTP status and the response body verbatim.
  EXPECT_EQ(loaded.error(), "RAG loading error: Embedding API error [401 Unauthorized]: " + body);
  // Still one chunk: a load whose embedding fails adds nothing to the collection.
  EXPECT_EQ(status(rag, "kb"), "Collection 'kb' is active. It contains a total of 1 chunks.");

  embeddings_.push(ScriptedReply::status_only(500, "Internal Server Error", "down"));
  Result<std::vector<SearchResult>> found = test_runtime().block_on(rag.search("kb", "first", 3));
  ASSERT_FALSE(found.ok());
  // Search failures carry their own prefix, "RAG search error: ".
  EXPECT_EQ(found.error(), "RAG search error: Embedding API error [500 Internal Server Error]: down");
}

TEST_F(RagEngineTest, RedisUrlIsOnlyParsedAndAnUnreachableServerNamesEachOperation) {
  // Refused cases are a non-URL, a non-Redis scheme and the TLS scheme; each must be rejected when
  // the engine is created, with some detail after the fixed prefix.
  for (const char* url : {"not a url", "http://localhost:6379", "rediss://localhost"}) {
    RagEngineSettings settings;
    settings.redis_vectorstore_url = url;
    Result<RagEngine> refused = RagEngine::create(std::move(settings));
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_TRUE(refused.error().starts_with("Redis connection error: ")) << refused.error();
    EXPECT_GT(refused.error().size(), std::string("Redis connection error: ").size()) << url;
  }

  testing::RedisServer server;
  // Starting and then stopping the server yields a URL with nothing listening on it.
  server.stop();
  // Creation still succeeds, because it only parses the URL; the failures appear once an operation
  // connects.
  RagEngine rag = engine(server.url());
  // Each operation puts its own name in front of the same connection failure text: status query,
  // loading, search and collection deletion.
  const std::string refused = "Failed to establish multiplexed connection: ";
  Result<std::string> counted = test_runtime().block_on(rag.get_collection_status("kb"));
  ASSERT_FALSE(counted.ok());
  EXPECT_TRUE(counted.error().starts_with("Status query error: " + refused)) << counted.error();
  Status loaded = test_runtime().block_on(rag.load_document("kb", "text", "a.txt"));
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(loaded.error().starts_with("RAG loading error: " + refused)) << loaded.error();
  Result<std::vector<SearchResult>> found = test_runtime().block_on(rag.search("kb", "text", 3));
  ASSERT_FALSE(found.ok());
  EXPECT_TRUE(found.error().starts_with("RAG search error: " + refused)) << found.error();
  Status dropped = test_runtime().block_on(rag.drop_collection("kb"));
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(dropped.error().starts_with("Collection deletion error: " + refused)) << dropped.error();
}

}  // namespace
}  // namespace orvane
