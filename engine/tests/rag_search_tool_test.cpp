// The retrieval search tool over the real embedder (scripted server on loopback) and the
// in-process store: its name, description and schema, result texts and printed line.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "rag/vector_store/in_memory_vector_store.hpp"
#include "support/scripted_http_server.hpp"
#include "support/test_runtime.hpp"
#include "rag/rag_search_tool.hpp"

namespace orvane {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::test_runtime;

// The vector is spliced into the JSON as raw text, giving one embedding at index 0 for a
// single-query request.
ScriptedReply query_vector_reply(const std::string& vector) {
  return ScriptedReply::status_only(200, "OK", R"({"data":[{"embedding":)" + vector + R"(,"index":0}]})");
}

// One tool call's result text together with what it printed.
struct Call {
  std::string text;
  std::string out;  // standard output during the call
};

// Stdout is captured around the call so the "[RAG TOOL TRIGGERED]" line can be compared; a failed
// result yields empty text after the EXPECT has reported it.
Call execute(RagSearchTool& tool, Json arguments) {
  ::testing::internal::CaptureStdout();
  auto result = test_runtime().block_on(tool.execute(std::move(arguments)));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result.ok());
  return Call{result.ok() ? result.value() : std::string(), std::move(out)};
}

// A store with three chunks scoring about 0.91234, 0.5 and -0.0001 against the query (1, 0).
std::shared_ptr<InMemoryVectorStore> scored_store() {
  auto store = std::make_shared<InMemoryVectorStore>();
  // A unit vector whose first coordinate is the wanted cosine, so its cosine with the query (1, 0)
  // equals that value; for example, 0.5 gives (0.5, about 0.866).
  auto unit = [](float cosine) { return std::vector<float>{cosine, std::sqrt(1.0f - cosine * cosine)}; };
  std::vector<Chunk> chunks = {
      {"a", "doc", "half way", unit(0.5f)},
      {"b", "doc", "almost opposite\nsecond line", unit(-0.0001f)},
      {"c", "doc", "close match", unit(0.91234f)},
      {"d", "doc", "never embedded", std::nullopt},
  };
  EXPECT_TRUE(test_runtime().block_on(store->add_chunks("kb", std::move(chunks))).ok());
  return store;
}

TEST(RagSearchTool, NameDescriptionAndSchemaCarryTheCollection) {
  RagSearchTool tool("knowledge-base", UniversalEmbedder::create(), std::make_shared<InMemoryVectorStore>(), 3);
  // The name is "search_" plus the collection name, with hyphens turned into underscores.
  EXPECT_EQ(tool.name(), "search_knowledge_base");
  EXPECT_EQ(tool.description(),
            "Searches the documents and knowledge base in the 'knowledge-base' collection using semantic search. "
            "Use this tool only to find information related to knowledge-base.");
  EXPECT_EQ(dump_compact(tool.schema()),
            R"({"properties":{"search_text":{"description":"A sentence or question to search for in the )"
            R"('knowledge-base' documents.","type":"string"}},"required":["search_text"],"type":"object"})");
  // Only hyphens are replaced; the space is kept. Name building needs no embedder or store, so
  // null pointers are enough here.
  EXPECT_EQ(RagSearchTool("a-b c-", nullptr, nullptr, 1).name(), "search_a_b c_");
}

TEST(RagSearchTool, RefusesUnusableSearchTextsWithoutARequest) {
  ScriptedHttpServer server;
  RagSearchTool tool("kb", UniversalEmbedder::create(std::nullopt, std::nullopt, server.url("/v1/embeddings")),
                     scored_store(), 3);
  // Missing key, non-string value, non-object arguments, an empty string, and strings that are all
  // whitespace (including the ideographic space U+3000) are all refused the same way; the second
  // field is what the trigger line shows.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), ""},
      {Json{{"search_text", 42}}, ""},
      {Json::array({"search_text"}), ""},
      {Json{{"search_text", ""}}, ""},
      {Json{{"search_text", "   "}}, "   "},
      {Json{{"search_text", "\t\n\u3000"}}, "\t\n\u3000"},
  };
  for (const auto& [arguments, printed_query] : cases) {
    Call call = execute(tool, arguments);
    EXPECT_EQ(call.text, "Please provide a valid search text.") << arguments.dump();
    // The trigger line is printed even for refused input: non-string queries print as empty,
    // string queries print verbatim.
    EXPECT_EQ(call.out, "\n[RAG TOOL TRIGGERED] Target: 'kb' | Query: " + printed_query + "\n") << arguments.dump();
  }
  // No refused case reaches the embeddings server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(RagSearchTool, ReturnsRankedSectionsWithTwoDecimalScores) {
  ScriptedHttpServer server;
  // One pushed reply for each of the two executions below, served in order.
  server.push(query_vector_reply("[1,0]"));
  server.push(query_vector_reply("[1,0]"));
  auto embedder = UniversalEmbedder::create(std::nullopt, std::nullopt, server.url("/v1/embeddings"));
  auto store = scored_store();
  RagSearchTool tool("kb", embedder, store, 3);
  RagSearchTool top_one("kb", embedder, store, 1);

  Call call = execute(tool, Json{{"search_text", " what matches? "}});
  EXPECT_EQ(call.out, "\n[RAG TOOL TRIGGERED] Target: 'kb' | Query:  what matches? \n");
  // Sections are numbered from 1 in falling score with two-decimal scores; content is printed
  // verbatim with its inner newline, and each section ends with a blank line.
  EXPECT_EQ(call.text,
            "Here are the most relevant text chunks found in the knowledge base:\n\n"
            "--- SECTION 1 (Similarity Score: 0.91) ---\nclose match\n\n"
            "--- SECTION 2 (Similarity Score: 0.50) ---\nhalf way\n\n"
            "--- SECTION 3 (Similarity Score: -0.00) ---\nalmost opposite\nsecond line\n\n");
  // The query goes out as received, untrimmed.
  EXPECT_EQ(server.requests()[0].body, R"({"input":" what matches? ","model":"text-embedding-3-small"})");

  // With limit 1 only the best-scoring chunk remains.
  EXPECT_EQ(execute(top_one, Json{{"search_text", "q"}}).text,
            "Here are the most relevant text chunks found in the knowledge base:\n\n"
            "--- SECTION 1 (Similarity Score: 0.91) ---\nclose match\n\n");
}

TEST(RagSearchTool, ReportsNoHitsAndEmbeddingErrorsAsText) {
  ScriptedHttpServer server;
  server.push(query_vector_reply("[1,0]"));
  server.push(ScriptedReply::status_only(401, "Unauthorized", R"({"error":"no key"})"));
  auto embedder = UniversalEmbedder::create(std::nullopt, std::nullopt, server.url("/v1/embeddings"));
  // The two tools share one embedder, so the pushed replies are consumed in call order, but each
  // has its own store.
  RagSearchTool unknown("never-loaded", embedder, scored_store(), 3);
  RagSearchTool known("kb", embedder, scored_store(), 3);

  // The unknown collection still embeds the query and consumes the first reply; otherwise the
  // known tool would receive the 200 reply instead of the 401.
  EXPECT_EQ(execute(unknown, Json{{"search_text", "q"}}).text, "No relevant documents were found in the search results.");
  // Embedding failures come back as successful result text naming the failing stage, not as a
  // failed Result.
  EXPECT_EQ(execute(known, Json{{"search_text", "q"}}).text,
            R"(An error occurred while processing the query (embedding): Embedding API error [401 Unauthorized]: {"error":"no key"})");
}

// Values such as 0.125 and 0.875 are exact in binary, so they are true ties and round to the even
// digit (0.12, 0.88). 2.675f is stored slightly below 2.675 and 0.005f slightly below 0.005, so
// they round down. The sign of negative zero is kept.
TEST(RagSearchTool, FormatsScoresLikeFixedTwoDecimalsRoundedHalfToEven) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<float, std::string>> cases = {
      {0.91234f, "0.91"}, {0.5f, "0.50"},   {-0.0001f, "-0.00"}, {0.125f, "0.12"},  {0.875f, "0.88"},
      {0.375f, "0.38"},   {0.625f, "0.62"}, {2.675f, "2.67"},    {0.005f, "0.00"},  {1.0f, "1.00"},
      {-1.0f, "-1.00"},   {-0.0f, "-0.00"}, {0.0f, "0.00"},      {1e10f, "10000000000.00"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},          {inf, "inf"},      {-inf, "-inf"},
  };
  for (const auto& [score, text] : cases) EXPECT_EQ(format_similarity_score(score), text) << score;
}

}  // namespace
}  // namespace orvane
