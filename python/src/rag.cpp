// RagEngine: building the embedder and store, and the four methods that drive them on the
// retrieval runtime with the interpreter lock released while they wait.
#include "rag.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rag/chunker.hpp"
#include "rag/collection_name.hpp"
#include "rag/records.hpp"
#include "rag/vector_store/in_memory_vector_store.hpp"
#include "rag/vector_store/redis_vector_store.hpp"
#include "runtime_cell.hpp"
#include "util/uuid.hpp"


namespace orvane::py {
namespace {

constexpr const char* kRuntimeFailure =
    "Critical error: the async runtime could not be created, the engine cannot start: ";
constexpr const char* kRedisConnectionError = "Redis connection error: {}";
constexpr const char* kLoadingError = "RAG loading error: {}";
constexpr const char* kChunkingFailed = "Chunking failed: {}";
constexpr const char* kSearchError = "RAG search error: {}";
constexpr const char* kDeletionError = "Collection deletion error: {}";
constexpr const char* kStatusError = "Status query error: {}";
constexpr const char* kCollectionActive = "Collection '{}' is active. It contains a total of {} chunks.";
constexpr const char* kCollectionEmpty =
    "Collection '{}' is empty (0 chunks). There is currently no data in the database.";
constexpr const char* kSourceKey = "source";
constexpr size_t kChunkSize = 500;
constexpr size_t kChunkOverlap = 50;
constexpr uint64_t kDefaultLimit = 3;

RuntimeCell SHARED_RUNTIME(kRuntimeFailure);

using RagEngineObject = Object<RagParts>;

PyTypeObject* rag_engine_class = nullptr;

// The store named by the constructor's URL: in process without one.
std::shared_ptr<VectorStore> make_vector_store(const std::optional<std::string>& redis_url) {
  if (!redis_url) return std::make_shared<InMemoryVectorStore>();
  // Parses the URL only: an unreachable server is noticed by the first call that needs it.
  Result<std::shared_ptr<RedisVectorStore>> store = RedisVectorStore::create(*redis_url);
  if (!store.ok()) raise(PyExc_ValueError, fill(kRedisConnectionError, {store.error()}));
  return std::move(store.value());
}

// A collection name the stores accept, or ValueError before any work starts.
std::string collection_argument(PyObject* value) {
  std::string collection = to_text(value, "collection");
  Status named = check_collection_name(collection);
  if (!named.ok()) raise(PyExc_ValueError, named.error());
  return collection;
}

// The method bodies: plain coroutine functions so every input lives in the frame.
Task<Status> load(RagParts parts, std::string collection, std::string text, std::string source_name) {
  Document document{new_uuid_v4(), std::move(text), Json::object({{kSourceKey, std::move(source_name)}})};
  Result<std::vector<Chunk>> chunked = RecursiveChunker(kChunkSize, kChunkOverlap).chunk(document);
  if (!chunked.ok()) co_return Err(fill(kChunkingFailed, {chunked.error()}));
  std::vector<Chunk> chunks = std::move(chunked.value());
  Status embedded = co_await parts.embedder->embed_chunks(chunks);
  if (!embedded.ok()) co_return embedded;
  co_return co_await parts.vector_store->add_chunks(std::move(collection), std::move(chunks));
}

Task<Result<std::vector<SearchResult>>> search(RagParts parts, std::string collection, std::string query,
                                               uint64_t limit) {
  Result<std::vector<float>> vector = co_await parts.embedder->embed_query(std::move(query));
  if (!vector.ok()) co_return Err(std::move(vector.error()));
  co_return co_await parts.vector_store->search(std::move(collection), std::move(vector.value()), limit);
}

Task<Status> drop(RagParts parts, std::string collection) {
  co_return co_await parts.vector_store->clear_collection(std::move(collection));
}

Task<Result<uint64_t>> count(RagParts parts, std::string collection) {
  co_return co_await parts.vector_store->get_chunk_count(std::move(collection));
}

// Runs `work` on the retrieval runtime with the interpreter lock released.
template <typename T>
T wait_for(Task<T> work) {
  GilRelease unlocked;
  return get_rag_runtime().block_on(std::move(work));
}

PyObject* rag_engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    Arguments arguments("RagEngine.__new__", {"model", "base_url", "api_key", "redis_vectorstore_url"}, 0);
    arguments.parse(args, kwargs);
    std::optional<std::string> model = to_optional_text(arguments[0], "model");
    std::optional<std::string> base_url = to_optional_text(arguments[1], "base_url");
    std::optional<std::string> api_key = to_optional_text(arguments[2], "api_key");
    std::optional<std::string> redis_url = to_optional_text(arguments[3], "redis_vectorstore_url");
    RagParts parts{UniversalEmbedder::create(std::move(api_key), std::move(model), std::move(base_url)),
                   make_vector_store(redis_url)};
    return RagEngineObject::create(type, std::move(parts)).release();
  });
}

PyObject* rag_load_document(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    RagEngineObject* engine = RagEngineObject::from(self);
    SharedBorrow borrow(engine->borrow);
    Arguments arguments("RagEngine.load_document", {"collection", "text", "source_name"}, 3);
    arguments.parse(args, nargs, kwnames);
    std::string collection = collection_argument(arguments[0]);
    std::string text = to_text(arguments[1], "text");
    std::string source_name = to_text(arguments[2], "source_name");
    Status loaded = wait_for(load(engine->value(), std::move(collection), std::move(text), std::move(source_name)));
    if (!loaded.ok()) raise(PyExc_RuntimeError, fill(kLoadingError, {loaded.error()}));
    Py_RETURN_NONE;
  });
}

PyObject* rag_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    RagEngineObject* engine = RagEngineObject::from(self);
    SharedBorrow borrow(engine->borrow);
    Arguments arguments("RagEngine.search", {"collection", "query", "limit"}, 2);
    arguments.parse(args, nargs, kwnames);
    std::string collection = collection_argument(arguments[0]);
    std::string query = to_text(arguments[1], "query");
    uint64_t limit = arguments[2] == nullptr ? kDefaultLimit : to_unsigned(arguments[2], "limit");
    Result<std::vector<SearchResult>> found =
        wait_for(search(engine->value(), std::move(collection), std::move(query), limit));
    if (!found.ok()) raise(PyExc_RuntimeError, fill(kSearchError, {found.error()}));
    Ref list = Ref::steal(PyList_New(0));
    for (const SearchResult& hit : found.value()) {
      Ref item = text_object(hit.chunk.content);
      if (PyList_Append(list.get(), item.get()) != 0) throw ErrorAlreadySet{};
    }
    return list.release();
  });
}

PyObject* rag_drop_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    RagEngineObject* engine = RagEngineObject::from(self);
    SharedBorrow borrow(engine->borrow);
    Arguments arguments("RagEngine.drop_collection", {"collection"}, 1);
    arguments.parse(args, nargs, kwnames);
    std::string collection = collection_argument(arguments[0]);
    Status dropped = wait_for(drop(engine->value(), std::move(collection)));
    if (!dropped.ok()) raise(PyExc_RuntimeError, fill(kDeletionError, {dropped.error()}));
    Py_RETURN_NONE;
  });
}

PyObject* rag_get_collection_status(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    RagEngineObject* engine = RagEngineObject::from(self);
    SharedBorrow borrow(engine->borrow);
    Arguments arguments("RagEngine.get_collection_status", {"collection"}, 1);
    arguments.parse(args, nargs, kwnames);
    std::string collection = collection_argument(arguments[0]);
    Result<uint64_t> counted = wait_for(count(engine->value(), collection));
    if (!counted.ok()) raise(PyExc_RuntimeError, fill(kStatusError, {counted.error()}));
    uint64_t chunks = counted.value();
    std::string status = chunks > 0 ? fill(kCollectionActive, {collection, std::to_string(chunks)})
                                    : fill(kCollectionEmpty, {collection});
    return text_object(status).release();
  });
}

template <typename Method>
PyCFunction fastcall(Method method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

PyMethodDef rag_engine_methods[] = {
    {"load_document", fastcall(rag_load_document), METH_FASTCALL | METH_KEYWORDS,
     "load_document($self, collection, text, source_name)\n--\n\n"},
    {"search", fastcall(rag_search), METH_FASTCALL | METH_KEYWORDS,
     "search($self, collection, query, limit=3)\n--\n\n"},
    {"drop_collection", fastcall(rag_drop_collection), METH_FASTCALL | METH_KEYWORDS,
     "drop_collection($self, collection)\n--\n\n"},
    {"get_collection_status", fastcall(rag_get_collection_status), METH_FASTCALL | METH_KEYWORDS,
     "get_collection_status($self, collection)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot rag_engine_slots[] = {
    {Py_tp_doc, const_cast<char*>("RagEngine(model=None, base_url=None, api_key=None, redis_vectorstore_url=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(rag_engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(RagEngineObject::dealloc)},
    {Py_tp_methods, rag_engine_methods},
    {0, nullptr},
};

PyType_Spec rag_engine_spec = {
    "_orvane.RagEngine",
    sizeof(RagEngineObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    rag_engine_slots,
};

}  // namespace

PyTypeObject* rag_engine_type() { return type_from_spec(rag_engine_class, rag_engine_spec); }

BorrowFlag& rag_engine_borrow(PyObject* engine) { return RagEngineObject::from(engine)->borrow; }

const RagParts& rag_parts_of(PyObject* engine) { return RagEngineObject::from(engine)->value(); }

Runtime& get_rag_runtime() { return SHARED_RUNTIME.get(); }

}  // namespace orvane::py
