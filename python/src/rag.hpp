// The Python class RagEngine: one embedder and one vector store, loaded, searched, counted and
// dropped by collection name; its two parts are shared with the retrieval tools made from it.
#pragma once

#include <memory>

#include "py.hpp"
#include "rag/embedder.hpp"
#include "rag/vector_store.hpp"
#include "runtime/runtime.hpp"

namespace orvane::py {

// What a RagEngine object holds: fixed at construction, shared with every RagSearchTool.
struct RagParts {
  std::shared_ptr<Embedder> embedder;
  std::shared_ptr<VectorStore> vector_store;
};

// The class object, created on first use; NULL with an exception set on failure.
PyTypeObject* rag_engine_type();

// The borrow flag and parts of a RagEngine object (which the caller has checked with is_instance).
BorrowFlag& rag_engine_borrow(PyObject* engine);
const RagParts& rag_parts_of(PyObject* engine);

// The retrieval runtime, built on first use (throws Panic when it cannot be). Call it without the
// interpreter lock.
Runtime& get_rag_runtime();

}  // namespace orvane::py
