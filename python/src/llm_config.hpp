// The Python class LLMConfig: which model service an Agent talks to, copied into each Agent built
// with it.
#pragma once

#include "llm/llm_config.hpp"
#include "py.hpp"

namespace orvane::py {

// The class object, created on first use; NULL with an exception set on failure.
PyTypeObject* llm_config_type();

// The borrow flag and configuration of an LLMConfig object (which the caller has checked with
// is_instance).
BorrowFlag& llm_config_borrow(PyObject* config);
const LLMConfig& llm_config_of(PyObject* config);

}  // namespace orvane::py
