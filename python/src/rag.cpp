// RagEngine: converting the arguments and results of the core engine's four operations, run on
// the retrieval runtime with the interpreter lock released while they wait.
#include "rag.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rag/collection_name.hpp"
#include "run_wait.hpp"
#include "runtime_cell.hpp"

namespace orvane::py {
namespace {

RuntimeCell SHARED_RUNTIME(kEngineRuntimeFailure);

using RagEngineObject = Object<RagEngine>;

// A collection name the stores accept, or ValueError before any work starts.
std::string collection_argument(PyObject* value) {
  std::string collection = to_text(value, "collection");
  Status named = check_collection_name(collection);
  if (!named.ok()) raise(PyExc_ValueError, named.error());
  return collection;
}

// Runs `work` on the retrieval runtime and waits for it (run_wait.hpp); `self`, the Python
// RagEngine whose value the work uses, is kept alive until the work ends.
template <typename T>
T wait_for(PyObject* self, Task<T> work) {
  auto owner = std::make_shared<DetachedRef>(self);
  Runtime* runtime = nullptr;
  {
    GilRelease unlocked;
    runtime = &get_rag_runtime();
  }
  return run_and_wait<T>(*runtime, [&](RunEvents&) { return keeping_alive(std::move(owner), std::move(work)); });
}

PyObject* rag_engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    Arguments arguments("RagEngine.__new__", {"model", "base_url", "api_key", "redis_vectorstore_url"}, 0);
    arguments.parse(args, kwargs);
    RagEngineSettings settings;
    settings.model = to_optional_text(arguments[0], "model");
    settings.base_url = to_optional_text(arguments[1], "base_url");
    settings.api_key = to_optional_text(arguments[2], "api_key");
    settings.redis_vectorstore_url = to_optional_text(arguments[3], "redis_vectorstore_url");
    if (Status clean = UniversalEmbedder::check_texts(settings.api_key, settings.model); !clean.ok()) {
      raise(PyExc_ValueError, clean.error());
    }
    Result<RagEngine> engine = RagEngine::create(std::move(settings));
    if (!engine.ok()) raise(PyExc_ValueError, engine.error());
    return RagEngineObject::create(type, std::move(engine).value()).release();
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
    Status loaded =
        wait_for(self, engine->value().load_document(std::move(collection), std::move(text), std::move(source_name)));
    if (!loaded.ok()) raise(PyExc_RuntimeError, loaded.error());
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
    uint64_t limit = arguments[2] == nullptr ? RagEngine::kDefaultSearchLimit : to_unsigned(arguments[2], "limit");
    Result<std::vector<SearchResult>> found =
        wait_for(self, engine->value().search(std::move(collection), std::move(query), limit));
    if (!found.ok()) raise(PyExc_RuntimeError, found.error());
    return text_list(found.value(), [](const SearchResult& hit) -> std::string_view { return hit.chunk.content; })
        .release();
  });
}

PyObject* rag_drop_collection(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    RagEngineObject* engine = RagEngineObject::from(self);
    SharedBorrow borrow(engine->borrow);
    Arguments arguments("RagEngine.drop_collection", {"collection"}, 1);
    arguments.parse(args, nargs, kwnames);
    std::string collection = collection_argument(arguments[0]);
    Status dropped = wait_for(self, engine->value().drop_collection(std::move(collection)));
    if (!dropped.ok()) raise(PyExc_RuntimeError, dropped.error());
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
    Result<std::string> status = wait_for(self, engine->value().get_collection_status(std::move(collection)));
    if (!status.ok()) raise(PyExc_RuntimeError, status.error());
    return text_object(status.value()).release();
  });
}

PyMethodDef rag_engine_methods[] = {
    {"load_document", as_method(rag_load_document), METH_FASTCALL | METH_KEYWORDS,
     "load_document($self, collection, text, source_name)\n--\n\n"},
    {"search", as_method(rag_search), METH_FASTCALL | METH_KEYWORDS,
     "search($self, collection, query, limit=3)\n--\n\n"},
    {"drop_collection", as_method(rag_drop_collection), METH_FASTCALL | METH_KEYWORDS,
     "drop_collection($self, collection)\n--\n\n"},
    {"get_collection_status", as_method(rag_get_collection_status), METH_FASTCALL | METH_KEYWORDS,
     "get_collection_status($self, collection)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

BindingClass<RagEngine> rag_engine_class(
    "_orvane.RagEngine", "RagEngine(model=None, base_url=None, api_key=None, redis_vectorstore_url=None)\n--\n\n",
    rag_engine_new, rag_engine_methods);

}  // namespace

PyTypeObject* rag_engine_type() { return rag_engine_class.type(); }

BorrowFlag& rag_engine_borrow(PyObject* engine) { return RagEngineObject::from(engine)->borrow; }

const RagEngine& rag_engine_of(PyObject* engine) { return RagEngineObject::from(engine)->value(); }

Runtime& get_rag_runtime() { return SHARED_RUNTIME.get(); }

}  // namespace orvane::py
