// The Python class AgentMemory: a handle on one conversation store, shared with every Agent
// built with it.
#pragma once

#include <memory>

#include "memory/agent_memory.hpp"
#include "py.hpp"

namespace orvane::py {

// The class object, created on first use; NULL with an exception set on failure.
PyTypeObject* agent_memory_type();

// The store behind an AgentMemory object (which the caller has checked with is_instance).
std::shared_ptr<AgentMemory> store_of(PyObject* memory);

}  // namespace orvane::py
