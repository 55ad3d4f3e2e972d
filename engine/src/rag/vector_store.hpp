// VectorStore: where retrieval keeps chunks in named collections and searches them by vector
// similarity. Implementations: in process (vector_store/in_memory) and in Redis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rag/records.hpp"
#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace orvane {

// A store of chunks by collection name (any text without ':', compared byte for byte; every
// operation fails with check_collection_name's text for a name with ':'). Implementations must
// be safe for concurrent access from multiple threads and tasks without any external
// synchronization. Every operation yields its value or an error text.
class VectorStore {
 public:
  virtual ~VectorStore() = default;

  // Appends `chunks` (taken over by the store), in order, to the collection, creating it if
  // needed.
  virtual Task<Status> add_chunks(std::string collection, std::vector<Chunk> chunks) = 0;
  // At most `limit` hits for `query`, best first by the ranking rule of rag.hpp, each with an
  // independent copy of its chunk. An unknown collection gives an empty list.
  virtual Task<Result<std::vector<SearchResult>>> search(std::string collection, std::vector<float> query,
                                                         size_t limit) = 0;
  // Removes the collection and its chunks; an unknown collection is not an error.
  virtual Task<Status> clear_collection(std::string collection) = 0;
  // The number of chunks in the collection; 0 for an unknown one.
  virtual Task<Result<uint64_t>> get_chunk_count(std::string collection) = 0;
};

}  // namespace orvane
