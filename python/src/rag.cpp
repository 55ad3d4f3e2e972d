// RagEngine: converting the arguments and results of the core engine's four operations, run on
// the retrieval runtime with the interpreter lock released while they wait.
#include "rag.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rag/collection_name.hpp"
#include "async_run.hpp"
#include "run_wait.hpp"
#include "runtime_cell.hpp"

namespace orvane::py {
namespace {

// The retrieval runtime's cell: nothing is built until get_rag_runtime is first called. A failed
// build throws Panic with kEngineRuntimeFailure in front of the system's error, and the next call
// tries again.
RuntimeCell SHARED_RUNTIME(kEngineRuntimeFailure);

using RagEngineObject = Object<RagEngine>;

// A collection name the stores accept, or ValueError before any work starts.
std::string collection_argument(PyObject* value) {
  std::string collection = to_text(value, "collection");
  // The name is checked while the arguments are read, so a rejected collection raises ValueError
  // before any Task exists or the runtime is touched.
  Status named = check_collection_name(collection);
  if (!named.ok()) raise(PyExc_ValueError, named.error());
  return collection;
}

// The retrieval runtime, reached without holding the interpreter lock (it may be built here).
Runtime& rag_runtime_unlocked() {
  // The first call may start threads or wait for another thread that is building the runtime.
  // Letting go of the interpreter lock keeps this thread from holding it through that wait.
  GilRelease unlocked;
  return get_rag_runtime();
}

PyObject* rag_engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // None of the four parameters is required; one that is not passed reaches to_optional_text as
    // null.
    Arguments arguments("RagEngine.__new__", {"model", "base_url", "api_key", "redis_vectorstore_url"}, 0);
    arguments.parse(args, kwargs);
    RagEngineSettings settings;
    settings.model = to_optional_text(arguments[0], "model");
    settings.base_url = to_optional_text(arguments[1], "base_url");
    settings.api_key = to_optional_text(arguments[2], "api_key");
    settings.redis_vectorstore_url = to_optional_text(arguments[3], "redis_vectorstore_url");
    // The API key and model texts are checked before the engine is created, so a rejected text
    // raises ValueError and no engine is built.
    if (Status clean = UniversalEmbedder::check_texts(settings.api_key, settings.model); !clean.ok()) {
      raise(PyExc_ValueError, clean.error());
    }
    Result<RagEngine> engine = RagEngine::create(std::move(settings));
    if (!engine.ok()) raise(PyExc_ValueError, engine.error());
    // The object is made with the `type` Python passed in, so a subclass gets its own type;
    // release hands the new reference to the caller.
    return RagEngineObject::create(type, std::move(engine).value()).release();
  });
}

// One engine operation, as its blocking and awaitable methods share it: `arguments` names its
// parameters, `parse` reads them (raising as any method does) into the Task the operation runs,
// and `result` makes its outcome a Python object or raises.

struct LoadDocument {
  // All three parameters are required.
  static Arguments arguments(const char* method) { return Arguments(method, {"collection", "text", "source_name"}, 3); }
  using Outcome = Status;
  static Task<Outcome> parse(const RagEngine& engine, const Arguments& arguments) {
    std::string collection = collection_argument(arguments[0]);
    std::string text = to_text(arguments[1], "text");
    std::string source_name = to_text(arguments[2], "source_name");
    return engine.load_document(std::move(collection), std::move(text), std::move(source_name));
  }
  static Ref result(Outcome loaded) {
    if (!loaded.ok()) raise(PyExc_RuntimeError, loaded.error());
    // Ref::borrow takes its own reference to None, which release() later hands to Python as the
    // method's result.
    return Ref::borrow(Py_None);
  }
};

struct Search {
  // Only collection and query are required; limit may be left out.
  static Arguments arguments(const char* method) { return Arguments(method, {"collection", "query", "limit"}, 2); }
  using Outcome = Result<std::vector<SearchResult>>;
  static Task<Outcome> parse(const RagEngine& engine, const Arguments& arguments) {
    std::string collection = collection_argument(arguments[0]);
    std::string query = to_text(arguments[1], "query");
    // A null entry means limit was not passed. For example, search("docs", "q") uses
    // kDefaultSearchLimit, which the docstring below gives as 3.
    uint64_t limit = arguments[2] == nullptr ? RagEngine::kDefaultSearchLimit : to_unsigned(arguments[2], "limit");
    return engine.search(std::move(collection), std::move(query), limit);
  }
  static Ref result(Outcome found) {
    if (!found.ok()) raise(PyExc_RuntimeError, found.error());
    // Only each hit's chunk content reaches Python, as a list of str in the order the engine
    // returned the hits.
    return text_list(found.value(), [](const SearchResult& hit) -> std::string_view { return hit.chunk.content; });
  }
};

struct DropCollection {
  static Arguments arguments(const char* method) { return Arguments(method, {"collection"}, 1); }
  using Outcome = Status;
  static Task<Outcome> parse(const RagEngine& engine, const Arguments& arguments) {
    // The collection is checked before the Task is created, so a bad name raises ValueError and no
    // work starts.
    return engine.drop_collection(collection_argument(arguments[0]));
  }
  static Ref result(Outcome dropped) {
    if (!dropped.ok()) raise(PyExc_RuntimeError, dropped.error());
    return Ref::borrow(Py_None);
  }
};

struct GetCollectionStatus {
  static Arguments arguments(const char* method) { return Arguments(method, {"collection"}, 1); }
  using Outcome = Result<std::string>;
  static Task<Outcome> parse(const RagEngine& engine, const Arguments& arguments) {
    return engine.get_collection_status(collection_argument(arguments[0]));
  }
  static Ref result(Outcome status) {
    if (!status.ok()) raise(PyExc_RuntimeError, status.error());
    return text_object(status.value());
  }
};

// The blocking method: runs the operation on the retrieval runtime and waits for it
// (run_wait.hpp); the Python RagEngine whose value the work uses is kept alive until it ends.
template <typename Operation, const char* method>
PyObject* blocking_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    RagEngineObject* engine = RagEngineObject::from(self);
    // The borrow guard lives for the whole call, including the wait below.
    SharedBorrow borrow(engine->borrow);
    Arguments arguments = Operation::arguments(method);
    arguments.parse(args, nargs, kwnames);
    // The arguments are parsed and the work is built before the runtime is fetched, so a call with
    // bad arguments raises without ever building the retrieval runtime.
    Task<typename Operation::Outcome> work = Operation::parse(engine->value(), arguments);
    // The work gets a shared reference to self. If Ctrl-C ends the wait, the run keeps going in
    // the background, and engine->value() must stay alive until it finishes.
    auto owner = std::make_shared<DetachedRef>(self);
    Runtime& runtime = rag_runtime_unlocked();
    // The wait releases the interpreter lock and runs signal handlers every 50 ms. A raised
    // KeyboardInterrupt cancels the run and propagates from here, and Operation::result is then
    // never reached.
    auto outcome = run_and_wait<typename Operation::Outcome>(
        runtime, [&](RunEvents&) { return keeping_alive(std::move(owner), std::move(work)); });
    // A failed outcome becomes RuntimeError here; success becomes the method's return value.
    return Operation::result(std::move(outcome)).release();
  });
}

// The awaitable method: the same work on the same runtime, its outcome handed to the running
// event loop (async_run.hpp). Cancelling the awaiting task cancels the work as Ctrl-C does.
template <typename Operation, const char* method>
PyObject* awaitable_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    RagEngineObject* engine = RagEngineObject::from(self);
    SharedBorrow borrow(engine->borrow);
    Arguments arguments = Operation::arguments(method);
    arguments.parse(args, nargs, kwnames);
    // The work is parsed and built exactly as in the blocking method, so argument errors raise
    // synchronously, before any awaitable exists.
    Task<typename Operation::Outcome> work = Operation::parse(engine->value(), arguments);
    auto owner = std::make_shared<DetachedRef>(self);
    Runtime& runtime = rag_runtime_unlocked();
    // Instead of waiting here, this returns an object for the event loop to await. The converter
    // lambda turns the outcome into the Python value, or the raised error, that the awaiting task
    // sees.
    return start_awaitable_run<typename Operation::Outcome>(
               runtime, [&](RunEvents&) { return keeping_alive(std::move(owner), std::move(work)); },
               [](typename Operation::Outcome outcome) { return Operation::result(std::move(outcome)); }, nullptr)
        .release();
  });
}

// These are named arrays because a string literal cannot be a template argument. Each name also
// appears in the argument errors of its method.
constexpr char kLoadDocument[] = "RagEngine.load_document";
constexpr char kLoadDocumentAsync[] = "RagEngine.load_document_async";
constexpr char kSearch[] = "RagEngine.search";
constexpr char kSearchAsync[] = "RagEngine.search_async";
constexpr char kDropCollection[] = "RagEngine.drop_collection";
constexpr char kDropCollectionAsync[] = "RagEngine.drop_collection_async";
constexpr char kGetCollectionStatus[] = "RagEngine.get_collection_status";
constexpr char kGetCollectionStatusAsync[] = "RagEngine.get_collection_status_async";

// Each operation's blocking and awaitable entries share one Operation struct and differ only in
// how the run is waited for. The all-null entry ends the table.
PyMethodDef rag_engine_methods[] = {
    {"load_document", as_method(blocking_method<LoadDocument, kLoadDocument>), METH_FASTCALL | METH_KEYWORDS,
     "load_document($self, collection, text, source_name)\n--\n\n"},
    {"search", as_method(blocking_method<Search, kSearch>), METH_FASTCALL | METH_KEYWORDS,
     "search($self, collection, query, limit=3)\n--\n\n"},
    {"drop_collection", as_method(blocking_method<DropCollection, kDropCollection>), METH_FASTCALL | METH_KEYWORDS,
     "drop_collection($self, collection)\n--\n\n"},
    {"get_collection_status", as_method(blocking_method<GetCollectionStatus, kGetCollectionStatus>),
     METH_FASTCALL | METH_KEYWORDS, "get_collection_status($self, collection)\n--\n\n"},
    {"load_document_async", as_method(awaitable_method<LoadDocument, kLoadDocumentAsync>),
     METH_FASTCALL | METH_KEYWORDS,
     "load_document_async($self, collection, text, source_name)\n--\n\n"
     "Awaitable load_document: runs on the engine's workers."},
    {"search_async", as_method(awaitable_method<Search, kSearchAsync>), METH_FASTCALL | METH_KEYWORDS,
     "search_async($self, collection, query, limit=3)\n--\n\nAwaitable search: runs on the engine's workers."},
    {"drop_collection_async", as_method(awaitable_method<DropCollection, kDropCollectionAsync>),
     METH_FASTCALL | METH_KEYWORDS,
     "drop_collection_async($self, collection)\n--\n\nAwaitable drop_collection: runs on the engine's workers."},
    {"get_collection_status_async", as_method(awaitable_method<GetCollectionStatus, kGetCollectionStatusAsync>),
     METH_FASTCALL | METH_KEYWORDS,
     "get_collection_status_async($self, collection)\n--\n\n"
     "Awaitable get_collection_status: runs on the engine's workers."},
    {nullptr, nullptr, 0, nullptr},
};

BindingClass<RagEngine> rag_engine_class(
    "_orvane.RagEngine", "RagEngine(model=None, base_url=None, api_key=None, redis_vectorstore_url=None)\n--\n\n",
    rag_engine_new, rag_engine_methods);

}  // namespace

PyTypeObject* rag_engine_type() { return rag_engine_class.type(); }

BorrowFlag& rag_engine_borrow(PyObject* engine) { return RagEngineObject::from(engine)->borrow; }

const RagEngine& rag_engine_of(PyObject* engine) { return RagEngineObject::from(engine)->value(); }

// Reached without the interpreter lock, as rag_runtime_unlocked arranges; the first call builds
// the runtime.
Runtime& get_rag_runtime() { return SHARED_RUNTIME.get(); }

}  // namespace orvane::py
