// RedisVectorStore: the VectorStore on a Redis server with the RediSearch module. One hash per
// chunk under "rag:<collection>:", one HNSW cosine index "idx:<collection>" over them; searches
// are the server's KNN queries.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/redis_client.hpp"
#include "net/redis_command.hpp"
#include "rag/vector_store.hpp"

namespace orvane {

// Safe for concurrent access from multiple threads and tasks without any external
// synchronization: all operations share one multiplexed connection, opened on first use.
class RedisVectorStore final : public VectorStore {
 public:
  static constexpr std::string_view kConnectFailed = "Failed to establish multiplexed connection: {}";
  static constexpr std::string_view kIndexCreated = "[Vector Store] Created (or verified) HNSW index: {}\n";
  static constexpr std::string_view kInfoError = "Redis FT.INFO error: {}";
  static constexpr std::string_view kUnknownIndex = "Unknown Index name";
  static constexpr std::string_view kIndexExists = "Index already exists";
  // Dimension of the index when the first chunk of the first load carries no embedding.
  static constexpr size_t kDefaultDimension = 1536;

  // Parses `url`; no network traffic. Fails with the URL parser's text.
  static Result<std::shared_ptr<RedisVectorStore>> create(std::string_view url);
  explicit RedisVectorStore(std::shared_ptr<RedisClient> client) : client_(std::move(client)) {}

  // Writes one hash per chunk that has an embedding, in list order; a failure part-way leaves
  // the hashes already written. An empty list contacts nothing.
  Task<Status> add_chunks(std::string collection, std::vector<Chunk> chunks) override;
  // The server's KNN hits, score = 1 - cosine distance, ranked best first.
  Task<Result<std::vector<SearchResult>>> search(std::string collection, std::vector<float> query,
                                                 size_t limit) override;
  // Drops the index and its hashes (FT.DROPINDEX ... DD).
  Task<Status> clear_collection(std::string collection) override;
  // The index's "num_docs".
  Task<Result<uint64_t>> get_chunk_count(std::string collection) override;

  // The shared connection, opened on first call; a failed attempt is retried by the next call.
  Task<Result<std::shared_ptr<RedisConnection>>> get_conn();
  // Creates the collection's index unless FT.INFO finds it.
  Task<Status> ensure_index(std::string collection, size_t dimension);

  // Each float as its 4 little-endian IEEE 754 bytes.
  static std::string f32_vec_to_bytes(const std::vector<float>& vector);
  static std::string index_name(std::string_view collection);
  static std::string key_prefix(std::string_view collection);
  static RedisCommand create_index_command(std::string_view collection, size_t dimension);
  static RedisCommand search_command(std::string_view collection, const std::vector<float>& query, size_t limit);

 private:
  std::shared_ptr<RedisClient> client_;
};

}  // namespace orvane
