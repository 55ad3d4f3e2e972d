// RagSearchTool: lets a model search one collection of a retrieval engine while it answers. The
// search text is embedded, the collection searched, and the best chunks come back as one text.
#pragma once

#include <memory>
#include <string>

#include "rag/embedder.hpp"
#include "rag/vector_store.hpp"
#include "agent/tool.hpp"

namespace orvane {

// A Tool over an Embedder and a VectorStore that it shares with its engine (and keeps alive).
// Holds no mutable state: safe for concurrent access from multiple threads without any external
// synchronization, as far as the shared embedder and store are (ours are).
class RagSearchTool final : public Tool {
 public:
  static constexpr std::string_view kTriggeredLine = "\n[RAG TOOL TRIGGERED] Target: '{}' | Query: {}\n";
  static constexpr std::string_view kInvalidSearchText = "Please provide a valid search text.";
  static constexpr std::string_view kEmbeddingFailed = "An error occurred while processing the query (embedding): {}";
  static constexpr std::string_view kSearchFailed = "An error occurred while searching the database: {}";
  static constexpr std::string_view kNothingFound = "No relevant documents were found in the search results.";
  static constexpr std::string_view kResultHeader =
      "Here are the most relevant text chunks found in the knowledge base:\n\n";
  static constexpr std::string_view kResultSection = "--- SECTION {} (Similarity Score: {}) ---\n{}\n\n";

  RagSearchTool(std::string collection, std::shared_ptr<Embedder> embedder, std::shared_ptr<VectorStore> vector_store,
                size_t limit);

  // "search_<collection>" with every '-' turned into '_'.
  std::string name() const override;
  std::string description() const override;
  // {"properties":{"search_text":{"description":…,"type":"string"}},"required":["search_text"],"type":"object"}
  Json schema() const override;

  // Prints kTriggeredLine to standard output, then answers with the ranked chunks or with the
  // text of what went wrong (a missing, empty or white-space search text, an embedding or store
  // error, no hit). Never fails.
  Task<Result<std::string, AgentError>> execute(Json arguments) override;

  const std::string& collection() const { return collection_; }
  size_t limit() const { return limit_; }

 private:
  std::string collection_;
  std::shared_ptr<Embedder> embedder_;
  std::shared_ptr<VectorStore> vector_store_;
  size_t limit_;
};

// A score as the result text shows it: fixed, two decimals, rounded half to even on the exact
// value ("-0.00" for -0.0001, "0.12" for 0.125); "NaN", "inf" and "-inf" for non-finite ones.
std::string format_similarity_score(float score);

}  // namespace orvane
