// AgentMemory: `AgentMemory.in_memory()` (and the Redis store beside it) wrap a store in a new
// Python object; the class has no constructor of its own.
#include "memory.hpp"

#include "memory/in_memory_history.hpp"
#include "memory/redis_history.hpp"

namespace orvane::py {
namespace {

constexpr const char* kNoConstructor = "No constructor defined";

using AgentMemoryObject = Object<std::shared_ptr<AgentMemory>>;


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

// Parses the URL only; the first memory operation connects.
PyObject* redis(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    Arguments arguments("AgentMemory.redis", {"redis_url", "ttl_seconds"}, 1);
    arguments.parse(args, nargs, kwnames);
    std::string url = to_text(arguments[0], "redis_url");
    std::optional<uint64_t> ttl_seconds = to_optional_unsigned(arguments[1], "ttl_seconds");
    auto store = RedisHistory::create(url, ttl_seconds);
    if (!store.ok()) raise(PyExc_ConnectionError, store.error());
    return wrap_store(std::move(store).value());
  });
}

PyMethodDef methods[] = {
    {"in_memory", in_memory, METH_NOARGS | METH_STATIC, "in_memory()\n--\n\n"},
    {"redis", as_method(redis), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     "redis(redis_url, ttl_seconds=None)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// No text signature: the class is made by its static methods only.
BindingClass<std::shared_ptr<AgentMemory>> agent_memory_class("_orvane.AgentMemory", nullptr, no_constructor,
                                                              methods);

}  // namespace

PyTypeObject* agent_memory_type() { return agent_memory_class.type(); }

std::shared_ptr<AgentMemory> store_of(PyObject* memory) { return AgentMemoryObject::from(memory)->value(); }

}  // namespace orvane::py
