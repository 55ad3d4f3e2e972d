// RagEngine: retrieval over named collections. Loading chunks a text, embeds the chunks and
// stores them; searching embeds the query and asks the store for the nearest chunks. Every
// failure comes back as one finished text, ready to show to the user.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rag/embedder.hpp"
#include "rag/rag_search_tool.hpp"
#include "rag/records.hpp"
#include "rag/vector_store.hpp"
#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace orvane {

// How to build a RagEngine; an absent field takes its default.
struct RagEngineSettings {
  std::optional<std::string> model;     // embedding model; UniversalEmbedder::kDefaultModel
  std::optional<std::string> base_url;  // embeddings URL, used verbatim; UniversalEmbedder::kDefaultUrl
  std::optional<std::string> api_key;   // none: requests carry no Authorization header
  std::optional<std::string> redis_vectorstore_url;  // none: the in-process store
};

// Immutable after construction: safe for concurrent access from multiple threads without any
// external synchronization, as far as its embedder and store are (ours are). The tasks it
// returns hold their own references to the embedder and store, so the engine may be destroyed
// before they finish.
class RagEngine {
 public:
  static constexpr size_t kChunkSize = 500;     // bytes
  static constexpr size_t kChunkOverlap = 50;   // bytes
  static constexpr size_t kDefaultSearchLimit = 3;
  static constexpr std::string_view kSourceKey = "source";  // the document metadata key of its name

  static constexpr std::string_view kRedisConnectionError = "Redis connection error: {}";
  static constexpr std::string_view kLoadingError = "RAG loading error: {}";
  static constexpr std::string_view kChunkingFailed = "Chunking failed: {}";
  static constexpr std::string_view kSearchError = "RAG search error: {}";
  static constexpr std::string_view kDeletionError = "Collection deletion error: {}";
  static constexpr std::string_view kStatusError = "Status query error: {}";
  static constexpr std::string_view kCollectionActive = "Collection '{}' is active. It contains a total of {} chunks.";
  static constexpr std::string_view kCollectionEmpty =
      "Collection '{}' is empty (0 chunks). There is currently no data in the database.";

  // A UniversalEmbedder and the store the settings name. Only parses the Redis URL: an
  // unreachable server is noticed by the first operation that needs it. Fails with
  // kRedisConnectionError around the URL parser's text.
  static Result<RagEngine> create(RagEngineSettings settings);

  RagEngine(std::shared_ptr<Embedder> embedder, std::shared_ptr<VectorStore> vector_store);

  // Chunks `text` (kChunkSize, kChunkOverlap) as a new document named `source_name`, embeds
  // every chunk and appends them to the collection. An empty text is one empty chunk. Fails with
  // kLoadingError around the chunker's (kChunkingFailed), embedder's or store's text; a failed
  // embedding stores nothing.
  Task<Status> load_document(std::string collection, std::string text, std::string source_name) const;

  // At most `limit` chunks nearest to `query`, best first; an empty list for an unknown
  // collection or a zero limit. Fails with kSearchError around the embedder's or store's text.
  Task<Result<std::vector<SearchResult>>> search(std::string collection, std::string query,
                                                 size_t limit = kDefaultSearchLimit) const;

  // Removes the collection and its chunks; an unknown one is not an error. Fails with
  // kDeletionError around the store's text.
  Task<Status> drop_collection(std::string collection) const;

  // kCollectionActive with the chunk count, or kCollectionEmpty for none. Fails with
  // kStatusError around the store's text.
  Task<Result<std::string>> get_collection_status(std::string collection) const;

  // A tool searching `collection` through this engine's embedder and store (which it shares).
  std::unique_ptr<RagSearchTool> search_tool(std::string collection, size_t limit = kDefaultSearchLimit) const;

  const std::shared_ptr<Embedder>& embedder() const { return embedder_; }
  const std::shared_ptr<VectorStore>& vector_store() const { return vector_store_; }

 private:
  std::shared_ptr<Embedder> embedder_;
  std::shared_ptr<VectorStore> vector_store_;
};

}  // namespace orvane
