// The embedding client end to end: request bytes and headers, reply order, the data-loss check,
// request splitting and error texts, through the real HTTP stack against the scripted server.
#include <gtest/gtest.h>

#include "rag/embedder.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::test_runtime;

// A 200 reply holding `entries` (vector, index) in the given order.
ScriptedReply embeddings_reply(const std::vector<std::pair<std::vector<float>, int>>& entries) {
  // Each entry mirrors the OpenAI embedding object, and entries are listed in exactly the order
  // given, so a test can put indices out of sequence and check that the client puts them back.
  Json data = Json::array();
  for (const auto& [vector, index] : entries) data.push_back({{"embedding", vector}, {"index", index}, {"object", "embedding"}});
  Json body = {{"data", data}, {"model", "m"}, {"object", "list"}, {"usage", {{"prompt_tokens", 3}}}};
  return ScriptedReply::status_only(200, "OK", body.dump());
}

std::vector<Chunk> make_chunks(size_t count) {
  std::vector<Chunk> chunks;
  // Chunk i gets the decimal string of i as its content, which echo_contents later parses back
  // into a number.
  for (size_t i = 0; i < count; ++i) chunks.push_back(Chunk{"id" + std::to_string(i), "doc", std::to_string(i), std::nullopt});
  return chunks;
}

Status embed(UniversalEmbedder& embedder, std::vector<Chunk>& chunks) {
  // Runs the coroutine to completion on the shared test runtime, so each test body stays
  // synchronous.
  return test_runtime().block_on(embedder.embed_chunks(chunks));
}

Result<std::vector<float>> embed_query(UniversalEmbedder& embedder, std::string text) {
  return test_runtime().block_on(embedder.embed_query(std::move(text)));
}

// Answers each request with one vector {content as number} per input, in reverse order, so the
// client must put them back by "index".
ScriptedReply echo_contents(const RecordedRequest& request) {
  // Expects an array of numeric strings, as make_chunks produces; std::stof turns each one into
  // the single value of its vector.
  Json inputs = Json::parse(request.body).at("input");
  std::vector<std::pair<std::vector<float>, int>> entries;
  // Walking i from the last input down to 0 reverses the reply order while each entry keeps its
  // true index: with inputs "0","1" the reply lists {1.0} at index 1 first, then {0.0} at index 0.
  for (int i = static_cast<int>(inputs.size()) - 1; i >= 0; --i) {
    entries.push_back({{std::stof(inputs[static_cast<size_t>(i)].get<std::string>())}, i});
  }
  return embeddings_reply(entries);
}

TEST(UniversalEmbedder, EmptyListSendsNoRequest) {
  ScriptedHttpServer server;
  auto embedder = UniversalEmbedder::create(std::nullopt, std::nullopt, server.url("/v1/embeddings"));
  std::vector<Chunk> chunks;
  // With no chunks the call must succeed without making any HTTP request.
  EXPECT_TRUE(embed(*embedder, chunks).ok());
  EXPECT_TRUE(server.requests().empty());
}

TEST(UniversalEmbedder, PutsVectorsInIndexOrderAndSendsTheInputsInListOrder) {
  ScriptedHttpServer server;
  // Indices arrive as 2, 0, 1; the assertions below expect chunk i to receive the vector tagged
  // with index i.
  server.push(embeddings_reply({{{2.5f, -1.0f}, 2}, {{0.5f, 0.25f}, 0}, {{1.5f, 1e-8f}, 1}}));
  auto embedder = UniversalEmbedder::create("sk-1", "my-model", server.url("/v1/embeddings"));
  std::vector<Chunk> chunks = make_chunks(3);
  // A quote and a newline check that the body is escaped as JSON and that the chunk's own content
  // is left unmodified.
  chunks[1].content = "sa\"y\n";

  ASSERT_TRUE(embed(*embedder, chunks).ok());
  EXPECT_EQ(chunks[0].embedding, (std::vector<float>{0.5f, 0.25f}));
  EXPECT_EQ(chunks[1].embedding, (std::vector<float>{1.5f, 1e-8f}));
  EXPECT_EQ(chunks[2].embedding, (std::vector<float>{2.5f, -1.0f}));
  EXPECT_EQ(chunks[1].content, "sa\"y\n");
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/embeddings");
  // The exact bytes pin the key order, the escaping and the absence of whitespace, and show that
  // the inputs follow list order whatever order the reply uses.
  EXPECT_EQ(requests[0].body, R"({"input":["0","sa\"y\n","2"],"model":"my-model"})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
}

TEST(UniversalEmbedder, RefusesAReplyWithAnotherNumberOfVectorsAndChangesNoChunk) {
  struct Case {
    size_t chunks;
    size_t entries;
    std::string text;
  };
  // Both too few and too many vectors are refused; the message names the returned count first,
  // then the sent count.
  const std::vector<Case> cases = {
      {4, 3, "CRITICAL: Data Loss Prevention! The API returned 3 embeddings, but we sent 4 chunks."},
      {3, 4, "CRITICAL: Data Loss Prevention! The API returned 4 embeddings, but we sent 3 chunks."},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server;
    std::vector<std::pair<std::vector<float>, int>> entries;
    for (size_t i = 0; i < c.entries; ++i) entries.push_back({{1.0f}, static_cast<int>(i)});
    server.push(embeddings_reply(entries));
    auto embedder = UniversalEmbedder::create(std::nullopt, std::nullopt, server.url("/v1/embeddings"));
    std::vector<Chunk> chunks = make_chunks(c.chunks);
    // The copy is taken before the call, so the final comparison proves that a refused reply
    // leaves every chunk as it was.
    const std::vector<Chunk> before = chunks;
    auto status = embed(*embedder, chunks);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), c.text);
    EXPECT_EQ(chunks, before);
  }
}

TEST(UniversalEmbedder, QueryTakesTheFirstVectorInReplyOrder) {
  ScriptedHttpServer server;
  // Index 1 is listed before index 0, and the expected result is {9.0, 9.5}, the first vector
  // listed, so a query does not reorder by index.
  server.push(embeddings_reply({{{9.0f, 9.5f}, 1}, {{8.0f}, 0}}));
  // The second reply has an empty data array, which must become an error rather than an empty
  // vector.
  server.push(embeddings_reply({}));
  auto embedder = UniversalEmbedder::create(std::nullopt, std::nullopt, server.url("/v1/embeddings"));

  auto vector = embed_query(*embedder, "hello");
  ASSERT_TRUE(vector.ok()) << vector.error();
  EXPECT_EQ(vector.value(), (std::vector<float>{9.0f, 9.5f}));
  auto empty = embed_query(*embedder, "hello");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "Could not generate a vector; the API returned an empty response.");
}

TEST(UniversalEmbedder, DefaultRequestHasNoAuthorizationAndExactBody) {
  ScriptedHttpServer server;
  server.push(embeddings_reply({{{1.0f}, 0}}));
  server.push(embeddings_reply({{{1.0f}, 0}}));
  auto without_key = UniversalEmbedder::create(std::nullopt, std::nullopt, server.url("/v1/embeddings"));
  // An empty key still sends the header, as "Bearer " with nothing after it, while no key at all
  // leaves the header out.
  auto empty_key = UniversalEmbedder::create("", std::nullopt, server.url("/v1/embeddings"));
  // With no arguments, create() falls back to the default endpoint and model.
  EXPECT_EQ(UniversalEmbedder::create()->url(), "https://api.openai.com/v1/embeddings");
  EXPECT_EQ(UniversalEmbedder::create()->model(), "text-embedding-3-small");

  ASSERT_TRUE(embed_query(*without_key, "hello").ok());
  ASSERT_TRUE(embed_query(*empty_key, "hello").ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // A query sends input as a single string, not an array, together with the default model when
  // none was given.
  EXPECT_EQ(requests[0].body, R"({"input":"hello","model":"text-embedding-3-small"})");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer ");
}

TEST(UniversalEmbedder, UsesTheConfiguredUrlVerbatim) {
  ScriptedHttpServer server;
  // Each pair is a configured URL and the target the server must see: a trailing slash is kept,
  // and an empty path arrives as "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {server.url("/custom/embed/"), "/custom/embed/"},
      {server.url("/v1"), "/v1"},
      {server.url(""), "/"},
  };
  for (const auto& [url, target] : cases) {
    server.push(embeddings_reply({{{1.0f}, 0}}));
    ASSERT_TRUE(embed_query(*UniversalEmbedder::create(std::nullopt, std::nullopt, url), "q").ok());
    EXPECT_EQ(server.requests().back().target, target) << url;
  }
}

TEST(UniversalEmbedder, ReportsStatusTransportAndDecodingErrors) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::status_only(401, "Unauthorized", R"({"error":{"message":"Incorrect API key"}})"));
  // This data entry has no index field, so decoding must fail and report where.
  server.push(ScriptedReply::status_only(200, "OK", R"({"data":[{"embedding":[1.0]}]})"));
  auto embedder = UniversalEmbedder::create("bad", std::nullopt, server.url("/v1/embeddings"));

  auto unauthorized = embed_query(*embedder, "q");
  ASSERT_FALSE(unauthorized.ok());
  EXPECT_EQ(unauthorized.error(), R"(Embedding API error [401 Unauthorized]: {"error":{"message":"Incorrect API key"}})");
  auto malformed = embed_query(*embedder, "q");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error(), "error decoding response body: missing field `index` at line 1 column 28");

  // Nothing listens on a port that was just released.
  std::string closed_url;
  {
    // The server is destroyed at the end of this block, so nothing listens on its port by the time
    // the request is made.
    ScriptedHttpServer gone;
    closed_url = gone.url("/v1/embeddings");
  }
  auto refused = embed_query(*UniversalEmbedder::create(std::nullopt, std::nullopt, closed_url), "q");
  ASSERT_FALSE(refused.ok());
  // Only the prefix carrying the URL is checked; the text after it comes from the transport.
  EXPECT_TRUE(refused.error().starts_with("error sending request for url (" + closed_url + "): ")) << refused.error();
}

TEST(UniversalEmbedder, ASilentServerFailsTheRequestAtTheIdleLimit) {
  ScriptedHttpServer server;
  // The server accepts the connection but never answers, so only the idle limit can end the
  // request.
  server.push(ScriptedReply::silent());
  const std::string url = server.url("/v1/embeddings");
  HttpTimeLimits limits;
  // A 300 ms idle limit keeps the test short, and the same value appears in the error text.
  limits.idle = std::chrono::milliseconds(300);
  auto silent = embed_query(*UniversalEmbedder::create(std::nullopt, std::nullopt, url, limits), "q");
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error(), "error sending request for url (" + url +
                                "): Timeout was reached (no byte received for 300 milliseconds: the idle time limit)");
}

TEST(UniversalEmbedder, SplitsLongListsIntoConsecutiveRequestsOf2048) {
  ScriptedHttpServer server;
  server.set_responder(echo_contents);
  auto embedder = UniversalEmbedder::create(std::nullopt, std::nullopt, server.url("/v1/embeddings"));

  // 2048 chunks are the most that fit in a single request.
  std::vector<Chunk> exact = make_chunks(2048);
  ASSERT_TRUE(embed(*embedder, exact).ok());
  ASSERT_EQ(server.requests().size(), 1u);

  // 2049 chunks need two requests, 2048 and then 1; the count reaches 3 because the earlier
  // request is still recorded.
  std::vector<Chunk> chunks = make_chunks(2049);
  ASSERT_TRUE(embed(*embedder, chunks).ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // requests[0] comes from the 2048-chunk call, so the two split batches are requests 1 and 2.
  Json first = Json::parse(requests[1].body);
  Json second = Json::parse(requests[2].body);
  ASSERT_EQ(first.at("input").size(), 2048u);
  EXPECT_EQ(first.at("input").front(), "0");
  EXPECT_EQ(first.at("input").back(), "2047");
  EXPECT_EQ(second.at("input"), Json::array({"2048"}));
  // echo_contents answers each content with its own number, so chunk i ends up with {i} only if
  // each batch's indices are mapped back into the right slice of the list.
  for (size_t i = 0; i < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].embedding, std::vector<float>{static_cast<float>(i)}) << i;
  }
}

TEST(UniversalEmbedder, AFailingLaterRequestLeavesEveryChunkUnchanged) {
  ScriptedHttpServer server;
  server.set_responder([](const RecordedRequest& request) {
    // Full batches of 2048 succeed, and any shorter batch fails with status 500.
    if (Json::parse(request.body).at("input").size() == 2048) return echo_contents(request);
    return ScriptedReply::status_only(500, "Internal Server Error", "boom");
  });
  auto embedder = UniversalEmbedder::create(std::nullopt, std::nullopt, server.url("/v1/embeddings"));
  // 4100 chunks split into batches of 2048, 2048 and 4; the first two succeed and the last one
  // fails.
  std::vector<Chunk> chunks = make_chunks(4100);
  const std::vector<Chunk> before = chunks;

  auto status = embed(*embedder, chunks);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Embedding API error [500 Internal Server Error]: boom");
  // All three requests go out, so the two full batches did receive vectors before the failure.
  EXPECT_EQ(server.requests().size(), 3u);
  // The chunks must still equal the copy, so no vector from the successful batches may be written
  // once a later batch fails.
  EXPECT_EQ(chunks, before);
}

}  // namespace
}  // namespace orvane
