// InMemoryVectorStore: the in-process VectorStore, collections of chunks in a map that lives as
// long as the store, searched exhaustively by cosine similarity.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "rag/vector_store.hpp"
#include "runtime/rw_lock.hpp"

namespace orvane {

// Safe for concurrent access from multiple threads and tasks without any external
// synchronization: one asynchronous reader-writer lock guards the map (adds and clears take it
// exclusively, searches and counts shared), each operation holding it for its own duration.
// No operation fails.
class InMemoryVectorStore final : public VectorStore {
 public:
  static constexpr std::string_view kMissingCollectionWarning =
      "Warning: collection '{}' does not exist; delete operation skipped.\n";

  InMemoryVectorStore() = default;

  // Creates the collection also when `chunks` is empty. Chunks without an embedding are kept
  // (and counted) but never found.
  Task<Status> add_chunks(std::string collection, std::vector<Chunk> chunks) override;
  // Scores every chunk that has an embedding with cosine_similarity (cosine.hpp) and returns
  // the first `limit` of them in ranked order, exactly as ranking all of them and cutting would,
  // while keeping only the best `limit` as it goes and copying only those chunks.
  Task<Result<std::vector<SearchResult>>> search(std::string collection, std::vector<float> query,
                                                 size_t limit) override;
  // Writes kMissingCollectionWarning to standard error for an unknown collection.
  Task<Status> clear_collection(std::string collection) override;
  Task<Result<uint64_t>> get_chunk_count(std::string collection) override;

 private:
  RwLocked<std::unordered_map<std::string, std::vector<Chunk>>> collections_;
};

}  // namespace orvane
