// Reading a Python function as a tool: its name, docstring and a JSON-schema description of its
// parameters inferred from their annotations. Runs with the interpreter lock held.
#pragma once

#include <string>

#include "py.hpp"
#include "util/json.hpp"

namespace orvane::py {

// The schema fragment for one annotation: {"type": ...} and, for parameterised lists, "items".
// Never fails: whatever cannot be read maps to "string". Leaves no Python exception set.
Json infer_json_schema_type(PyObject* annotation);

// What Agent.register_tool needs to know of a function.
struct ToolDescription {
  std::string name;
  std::string description;
  Json parameters;  // {"properties": {...}, "required": [...], "type": "object"}
};

// Reads `func.__name__`, `func.__doc__` and `inspect.signature(func)`. Throws ErrorAlreadySet
// with the Python exception of the failing step (a missing name, a callable without signature).
ToolDescription describe_tool_function(PyObject* func);

}  // namespace orvane::py
