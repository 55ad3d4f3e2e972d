// RedisVectorStore: the VectorStore on a Redis server with the RediSearch module. One hash per
// chunk under "rag:<collection>:", one HNSW cosine index "idx:<collection>" over them; searches
// are the server's KNN queries.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/redis_client.hpp"
#include "net/redis_command.hpp"
#include "rag/vector_store.hpp"

namespace orvane {

// Safe for concurrent access from multiple threads and tasks without any external
// synchronization: all operations share one multiplexed connection, opened on first use.
// Without a connection every operation fails with "Failed to establish multiplexed connection: {}".
class RedisVectorStore final : public VectorStore {
 public:
  // Parses `url`; no network traffic. Fails with the URL parser's text.
  static Result<std::shared_ptr<RedisVectorStore>> create(std::string_view url);
  explicit RedisVectorStore(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

  // Writes one hash per chunk that has an embedding, in list order; a failure part-way leaves
  // the hashes already written. An empty list contacts nothing. The first load creates the
  // index with the first chunk's dimension (1536 when it has no embedding). A load with an
  // embedding of another length than the index's (as FT.INFO reports it) writes nothing and fails
  // with a text naming both lengths.
  Task<Status> add_chunks(std::string collection, std::vector<Chunk> chunks) override;
  // The server's KNN hits, score = 1 - cosine distance, ranked best first.
  Task<Result<std::vector<SearchResult>>> search(std::string collection, std::vector<float> query,
                                                 size_t limit) override;
  // Drops the index and its hashes (FT.DROPINDEX ... DD).
  Task<Status> clear_collection(std::string collection) override;
  // The index's "num_docs"; FT.INFO failures read "Redis FT.INFO error: {}".
  Task<Result<uint64_t>> get_chunk_count(std::string collection) override;

  // The commands as sent, and each float as its 4 little-endian IEEE 754 bytes.
  static RedisCommand create_index_command(std::string_view collection, size_t dimension);
  static RedisCommand search_command(std::string_view collection, const std::vector<float>& query, size_t limit);
  static std::string f32_vec_to_bytes(const std::vector<float>& vector);

 private:
  // Creates the collection's index unless FT.INFO finds it; yields the index's vector length
  // when it is known.
  Task<Result<std::optional<size_t>>> ensure_index(std::string collection, size_t dimension);

  std::shared_ptr<RedisClient> client_;
};

}  // namespace orvane
