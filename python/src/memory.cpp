// AgentMemory: `AgentMemory.in_memory()` (and the Redis store beside it) wrap a store in a new
// Python object; the class has no constructor of its own.
#include "memory.hpp"

#include "memory/in_memory.hpp"

namespace orvane::py {
namespace {

constexpr const char* kNoConstructor = "No constructor defined";

using AgentMemoryObject = Object<std::shared_ptr<AgentMemory>>;

PyTypeObject* agent_memory_class = nullptr;

// A new AgentMemory object around `store`.
PyObject* wrap_store(std::shared_ptr<AgentMemory> store) {
  PyTypeObject* type = agent_memory_type();
  if (type == nullptr) throw ErrorAlreadySet{};
  return AgentMemoryObject::create(type, std::move(store)).release();
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, kNoConstructor);
  return nullptr;
}

PyObject* in_memory(PyObject*, PyObject*) {
  return entry([] { return wrap_store(std::make_shared<InMemoryHistory>()); });
}

PyMethodDef methods[] = {
    {"in_memory", in_memory, METH_NOARGS | METH_STATIC, "in_memory()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(no_constructor)},
    {Py_tp_dealloc, reinterpret_cast<void*>(AgentMemoryObject::dealloc)},
    {Py_tp_methods, methods},
    {0, nullptr},
};

PyType_Spec spec = {
    "_orvane.AgentMemory",
    sizeof(AgentMemoryObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    slots,
};

}  // namespace

PyTypeObject* agent_memory_type() { return type_from_spec(agent_memory_class, spec); }

std::shared_ptr<AgentMemory> store_of(PyObject* memory) { return AgentMemoryObject::from(memory)->value(); }

}  // namespace orvane::py
