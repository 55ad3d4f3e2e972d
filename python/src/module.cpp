// The _orvane extension module: single-phase initialisation publishing the classes in a fixed
// order (each also listed in __all__), plus the panic exception. Nothing starts at import: no
// runtime, no thread, no connection.
#include <cstdint>

#include "agent.hpp"
#include "llm_config.hpp"
#include "memory.hpp"
#include "py.hpp"
#include "rag.hpp"
#include "schedule.hpp"

namespace orvane::py {
namespace {

constexpr const char* kSecondInterpreter =
    "_orvane cannot be initialised in more than one interpreter per process";
constexpr const char* kPanicAttribute = "PanicException";

struct PublishedClass {
  const char* name;
  PyTypeObject* (*type)();
};

// The published classes, in the order of the module's __all__.
constexpr PublishedClass kClasses[] = {
    {"Agent", agent_type},
    {"LLMConfig", llm_config_type},
    {"AgentMemory", agent_memory_type},
    {"RagEngine", rag_engine_type},
    {"TaskManager", task_manager_type},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_orvane",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* the_module = nullptr;          // kept for the process once made
int64_t owning_interpreter = -1;          // the interpreter that first initialised the module

// Adds the classes and __all__; throws ErrorAlreadySet on the first failure.
void populate(PyObject* module) {
  Ref all = Ref::steal(PyList_New(0));
  for (const PublishedClass& published : kClasses) {
    PyTypeObject* type = published.type();
    if (type == nullptr) throw ErrorAlreadySet{};
    Ref name = text_object(published.name);
    if (PyObject_SetAttr(module, name.get(), reinterpret_cast<PyObject*>(type)) != 0) throw ErrorAlreadySet{};
    if (PyList_Append(all.get(), name.get()) != 0) throw ErrorAlreadySet{};
  }
  if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) throw ErrorAlreadySet{};
  PyObject* panic = ensure_panic_type();
  if (panic == nullptr || PyObject_SetAttrString(module, kPanicAttribute, panic) != 0) throw ErrorAlreadySet{};
}

PyObject* initialise() {
  return entry([]() -> PyObject* {
    int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter == -1) throw ErrorAlreadySet{};
    if (owning_interpreter != -1 && owning_interpreter != interpreter) raise(PyExc_ImportError, kSecondInterpreter);
    if (the_module != nullptr) return Ref::borrow(the_module).release();
    Ref module = Ref::steal(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
    populate(module.get());
    owning_interpreter = interpreter;
    the_module = Ref::borrow(module.get()).release();
    return module.release();
  });
}

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane() { return orvane::py::initialise(); }
