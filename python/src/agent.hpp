// The Python class Agent, and the engine runtime that Agent.run and Agent.get_active_sessions
// block on.
#pragma once

#include "py.hpp"
#include "runtime/runtime.hpp"

namespace orvane::py {

// The class object, created on first use; NULL with an exception set on failure.
PyTypeObject* agent_type();

// The engine runtime, built on first use (throws Panic when it cannot be). Call it without the
// interpreter lock.
Runtime& get_runtime();

}  // namespace orvane::py
