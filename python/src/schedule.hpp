// The Python class TaskManager: queues tool executions and autonomous goals for later and runs a
// daemon that hands each due task to a Python callback, all on the scheduler's own runtime.
#pragma once

#include "py.hpp"

namespace orvane::py {

// The class object, created on first use; NULL with an exception set on failure.
PyTypeObject* task_manager_type();

}  // namespace orvane::py
