// Python functions as agent tools (python_tool.hpp).
#include "python_tool.hpp"

#include <optional>

#include "runtime/runtime.hpp"
#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane::py {
namespace {

constexpr const char* kJsonModuleMissing = "Could not load the JSON module: {}";
constexpr const char* kLoadsMissing = "The 'loads' method was not found: {}";
constexpr const char* kJsonParseError = "JSON parse error: {}";
constexpr const char* kDictionaryConversionError = "Dictionary conversion error: {}";
constexpr const char* kSecurityWallLine = "[SECURITY WALL] The agent sent invalid parameters. Self-healing triggered!\n";
constexpr const char* kSecurityWallError =
    "(PYDANTIC SECURITY WALL) Function parameters are invalid: {}. Please correct the JSON data types to match "
    "the schema and try again.";
constexpr const char* kToolRaised = "The tool raised an exception: {}";
constexpr const char* kOutputNotString = "Could not convert output to string: {}";
constexpr const char* kStringExtractionError = "String extraction error: {}";
constexpr const char* kThreadPanic = "Thread panic: {}";
constexpr const char* kNoRuntime = "no runtime is driving this tool call";

Err<std::string> failure(const char* template_text) { return Err(fill_template(template_text, {take_error_text()})); }

// A new reference taken over, or nothing (with the Python exception cleared) for NULL.
std::optional<Ref> owned_or_cleared(PyObject* object) {
  if (object == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Ref::steal(object);
}

// The TypeError that binding `arguments` to the function's signature raises, taken and cleared,
// or nothing when they fit. Only this blames the model's arguments; a function whose signature
// cannot be read is not checked and its own errors count as tool failures.
std::optional<Ref> argument_mismatch(PyObject* function, PyObject* arguments) {
  std::optional<Ref> inspect = owned_or_cleared(PyImport_ImportModule("inspect"));
  if (!inspect) return std::nullopt;
  std::optional<Ref> signature = owned_or_cleared(PyObject_CallMethod(inspect->get(), "signature", "O", function));
  if (!signature) return std::nullopt;
  std::optional<Ref> bind = owned_or_cleared(PyObject_GetAttrString(signature->get(), "bind"));
  if (!bind) return std::nullopt;
  Ref no_positional = Ref::steal(PyTuple_New(0));
  PyObject* bound = PyObject_Call(bind->get(), no_positional.get(), arguments);
  if (bound != nullptr) {
    Py_DECREF(bound);
    return std::nullopt;
  }
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyErr_Clear();
    return std::nullopt;
  }
  return Ref::steal(PyErr_GetRaisedException());
}

// asyncio.run(coroutine): a new reference, or NULL with the Python exception set.
PyObject* run_on_private_loop(PyObject* coroutine) {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return nullptr;
  Ref module = Ref::steal(asyncio);
  return PyObject_CallMethod(module.get(), "run", "O", coroutine);
}

// The steps under the interpreter lock; every Python exception is taken and turned into text.
Result<std::string> call_locked(PyObject* function, const std::string& arguments_json, CallerLoop* caller_loop) {
  Ref module_name = text_object("json");
  PyObject* json_module = PyImport_Import(module_name.get());
  if (json_module == nullptr) return failure(kJsonModuleMissing);
  Ref json = Ref::steal(json_module);

  PyObject* loads_function = PyObject_GetAttrString(json.get(), "loads");
  if (loads_function == nullptr) return failure(kLoadsMissing);
  Ref loads = Ref::steal(loads_function);

  PyObject* text = PyUnicode_FromStringAndSize(arguments_json.data(), static_cast<Py_ssize_t>(arguments_json.size()));
  if (text == nullptr) return failure(kJsonParseError);
  Ref text_ref = Ref::steal(text);
  PyObject* parsed_value = PyObject_CallOneArg(loads.get(), text);
  if (parsed_value == nullptr) return failure(kJsonParseError);
  Ref parsed = Ref::steal(parsed_value);
  if (!PyDict_Check(parsed.get())) {
    return Err(fill_template(kDictionaryConversionError, {conversion_error_text(parsed.get(), "PyDict")}));
  }

  if (std::optional<Ref> mismatch = argument_mismatch(function, parsed.get())) {
    console::out(kSecurityWallLine);
    return Err(fill_template(kSecurityWallError, {exception_message(mismatch->get())}));
  }
  Ref no_positional = Ref::steal(PyTuple_New(0));
  PyObject* returned = PyObject_Call(function, no_positional.get(), parsed.get());
  if (returned == nullptr) return failure(kToolRaised);
  Ref result = Ref::steal(returned);
  if (PyCoro_CheckExact(result.get())) {
    // An `async def` tool: awaited on the loop the run is awaited on, if any; this blocking-pool
    // thread has no loop of its own, so otherwise the coroutine gets a private one for this call.
    PyObject* awaited = caller_loop != nullptr ? caller_loop->await_coroutine(result.get())
                                               : run_on_private_loop(result.get());
    if (awaited == nullptr) return failure(kToolRaised);
    result = Ref::steal(awaited);
  }

  PyObject* shown = PyObject_Str(result.get());
  if (shown == nullptr) return failure(kOutputNotString);
  Ref shown_ref = Ref::steal(shown);
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(shown, &size);
  if (data == nullptr) return failure(kStringExtractionError);
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace

PythonTool::PythonTool(ToolDescription description, PyObject* function)
    : description_(std::move(description)), function_(function) {}

Result<std::string> call_tool_function(PyObject* function, const std::string& arguments_json,
                                       CallerLoop* caller_loop) {
  GilGuard gil;
  try {
    return call_locked(function, arguments_json, caller_loop);
  } catch (...) {
    // Only allocation failures of the steps above get here; keep the interpreter clean.
    PyErr_Clear();
    throw;
  }
}

Task<Result<std::string, AgentError>> PythonTool::execute(Json arguments) {
  return execute_in_run(std::move(arguments), nullptr);
}

Task<Result<std::string, AgentError>> PythonTool::execute_in_run(Json arguments, SharedRunContext context) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) co_return Err(AgentError::tool_execution(fill_template(kThreadPanic, {kNoRuntime})));
  std::string arguments_json = dump_compact(arguments);
  // The pool owns this tool until the call has finished, so raw pointers suffice (and keep the
  // closure trivially destructible, as a temporary inside co_await must be).
  PyObject* function = function_.get();
  const std::string* text = &arguments_json;
  // This frame holds the context until the call has finished.
  CallerLoop* caller_loop = dynamic_cast<CallerLoop*>(context.get());
  Result<Result<std::string>> outcome = co_await runtime->blocking_pool().run(
      [function, text, caller_loop] { return call_tool_function(function, *text, caller_loop); });
  if (!outcome.ok()) co_return Err(AgentError::tool_execution(fill_template(kThreadPanic, {outcome.error()})));
  if (!outcome->ok()) co_return Err(AgentError::tool_execution(std::move(outcome->error())));
  co_return std::move(outcome->value());
}

}  // namespace orvane::py
