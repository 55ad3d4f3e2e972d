// The Python class RagEngine: the core retrieval engine behind a Python object; its embedder and
// store are shared with the retrieval tools made from it.
#pragma once

#include "py.hpp"
#include "rag/rag_engine.hpp"
#include "runtime/runtime.hpp"

namespace orvane::py {

// The class object, created on first use; NULL with an exception set on failure.
PyTypeObject* rag_engine_type();

// The borrow flag and engine of a RagEngine object (which the caller has checked with
// is_instance).
BorrowFlag& rag_engine_borrow(PyObject* engine);
const RagEngine& rag_engine_of(PyObject* engine);

// The retrieval runtime, built on first use (throws Panic when it cannot be). Call it without the
// interpreter lock.
Runtime& get_rag_runtime();

}  // namespace orvane::py
