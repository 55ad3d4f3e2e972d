/*
 * Each public method of RagEngine hands copies of its embedder and store pointers, plus its moved
 * arguments, to a free coroutine, so the returned task owns everything it uses. Loading builds a
 * Document with a fresh id, chunks it, embeds the chunks and appends them to the store. Searching
 * embeds the query and asks the store for the nearest chunks. Each failure is wrapped once in the
 * template of the operation that reported it. create chooses the Redis store only when a URL is
 * given, and the in-process store otherwise.
 */
#include "rag/rag_engine.hpp"

#include <utility>

#include "rag/chunker.hpp"
#include "rag/vector_store/in_memory_vector_store.hpp"
#include "rag/vector_store/redis_vector_store.hpp"
#include "util/text_template.hpp"
#include "util/uuid.hpp"

namespace orvane {
namespace {

// The operations are plain coroutine functions over copies of the engine's parts, so every input
// lives in the frame and the task does not depend on the engine object.

Task<Status> chunk_embed_store(std::shared_ptr<Embedder> embedder, std::shared_ptr<VectorStore> vector_store,
                               std::string collection, std::string text, std::string source_name) {
  // Every call makes a new document id, so loading the same text twice stores a second set of
  // chunks.
  Document document{new_uuid_v4(), std::move(text),
                    Json::object({{std::string(RagEngine::kSourceKey), std::move(source_name)}})};
  Result<std::vector<Chunk>> chunked =
      RecursiveChunker(RagEngine::kChunkSize, RagEngine::kChunkOverlap).chunk(document);
  // A chunker error is prefixed here and again by load, giving for example "RAG loading error:
  // Chunking failed: <cause>".
  if (!chunked.ok()) co_return Err(fill_template(RagEngine::kChunkingFailed, chunked.error()));
  std::vector<Chunk> chunks = std::move(chunked.value());
  // The embedder gets the same vector that is later moved into the store; returning on failure
  // means nothing is appended.
  Status embedded = co_await embedder->embed_chunks(chunks);
  if (!embedded.ok()) co_return embedded;
  // A store error goes up unwrapped, because load adds the kLoadingError prefix.
  co_return co_await vector_store->add_chunks(std::move(collection), std::move(chunks));
}

Task<Status> load(std::shared_ptr<Embedder> embedder, std::shared_ptr<VectorStore> vector_store,
                  std::string collection, std::string text, std::string source_name) {
  // Keeping the wrapping here means every failure of chunk_embed_store gets exactly one
  // kLoadingError prefix.
  Status loaded = co_await chunk_embed_store(std::move(embedder), std::move(vector_store), std::move(collection),
                                             std::move(text), std::move(source_name));
  if (!loaded.ok()) co_return Err(fill_template(RagEngine::kLoadingError, loaded.error()));
  co_return Status{};
}

Task<Result<std::vector<SearchResult>>> search_nearest(std::shared_ptr<Embedder> embedder,
                                                       std::shared_ptr<VectorStore> vector_store,
                                                       std::string collection, std::string query, size_t limit) {
  // Embedding and store failures share one prefix, so the caller cannot tell from the prefix which
  // step failed.
  Result<std::vector<float>> vector = co_await embedder->embed_query(std::move(query));
  if (!vector.ok()) co_return Err(fill_template(RagEngine::kSearchError, vector.error()));
  Result<std::vector<SearchResult>> found =
      co_await vector_store->search(std::move(collection), std::move(vector.value()), limit);
  if (!found.ok()) co_return Err(fill_template(RagEngine::kSearchError, found.error()));
  co_return found;
}

Task<Status> drop(std::shared_ptr<VectorStore> vector_store, std::string collection) {
  Status dropped = co_await vector_store->clear_collection(std::move(collection));
  if (!dropped.ok()) co_return Err(fill_template(RagEngine::kDeletionError, dropped.error()));
  co_return Status{};
}

Task<Result<std::string>> describe(std::shared_ptr<VectorStore> vector_store, std::string collection) {
  // The name is copied rather than moved because both result texts still need it.
  Result<uint64_t> counted = co_await vector_store->get_chunk_count(collection);
  if (!counted.ok()) co_return Err(fill_template(RagEngine::kStatusError, counted.error()));
  // The store reports 0 for an unknown collection as well, so an unknown name also gets
  // kCollectionEmpty.
  if (counted.value() == 0) co_return fill_template(RagEngine::kCollectionEmpty, collection);
  // A count of 12 for "docs" gives "Collection 'docs' is active. It contains a total of 12
  // chunks."
  co_return fill_template(RagEngine::kCollectionActive, collection, std::to_string(counted.value()));
}

}  // namespace

Result<RagEngine> RagEngine::create(RagEngineSettings settings) {
  std::shared_ptr<VectorStore> vector_store;
  if (settings.redis_vectorstore_url) {
    Result<std::shared_ptr<RedisVectorStore>> store = RedisVectorStore::create(*settings.redis_vectorstore_url);
    if (!store.ok()) return Err(fill_template(kRedisConnectionError, store.error()));
    vector_store = std::move(store.value());
  } else {
    vector_store = std::make_shared<InMemoryVectorStore>();
  }
  // Building the embedder has no failure path here, so only the Redis URL can make create fail.
  return RagEngine(UniversalEmbedder::create(std::move(settings.api_key), std::move(settings.model),
                                             std::move(settings.base_url)),
                   std::move(vector_store));
}

RagEngine::RagEngine(std::shared_ptr<Embedder> embedder, std::shared_ptr<VectorStore> vector_store)
    : embedder_(std::move(embedder)), vector_store_(std::move(vector_store)) {}

Task<Status> RagEngine::load_document(std::string collection, std::string text, std::string source_name) const {
  // Passing the members by value copies the shared pointers into the coroutine frame.
  return load(embedder_, vector_store_, std::move(collection), std::move(text), std::move(source_name));
}

Task<Result<std::vector<SearchResult>>> RagEngine::search(std::string collection, std::string query,
                                                          size_t limit) const {
  return search_nearest(embedder_, vector_store_, std::move(collection), std::move(query), limit);
}

Task<Status> RagEngine::drop_collection(std::string collection) const {
  return drop(vector_store_, std::move(collection));
}

Task<Result<std::string>> RagEngine::get_collection_status(std::string collection) const {
  return describe(vector_store_, std::move(collection));
}

std::unique_ptr<RagSearchTool> RagEngine::search_tool(std::string collection, size_t limit) const {
  // The tool shares this engine's embedder and store rather than copying them.
  return std::make_unique<RagSearchTool>(std::move(collection), embedder_, vector_store_, limit);
}

}  // namespace orvane
