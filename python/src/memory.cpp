// AgentMemory: `AgentMemory.in_memory()` (and the Redis store beside it) wrap a store in a new
// Python object; the class has no constructor of its own.
#include "memory.hpp"

#include "memory/in_memory_history.hpp"
#include "memory/redis_history.hpp"
#include "util/text_template.hpp"

namespace orvane::py {
namespace {

constexpr const char* kNoConstructor = "No constructor defined";
constexpr const char* kTtlOutOfRange = "ttl_seconds must be between 1 and 2147483647, got {}";
// Redis refuses larger expiry times, and 0 would expire every write at once.
constexpr long long kMaxTtlSeconds = 2147483647;

using AgentMemoryObject = Object<std::shared_ptr<AgentMemory>>;


// A new AgentMemory object around `store`.
PyObject* wrap_store(std::shared_ptr<AgentMemory> store) {
  PyTypeObject* type = agent_memory_type();
  if (type == nullptr) throw ErrorAlreadySet{};
  return AgentMemoryObject::create(type, std::move(store)).release();
}

// The expiry time in seconds, or none; ValueError for 0, negative and too large values.
std::optional<uint64_t> ttl_argument(PyObject* value) {
  if (value == nullptr || value == Py_None) return std::nullopt;
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) {
    PyErr_Clear();
    return to_unsigned(value, "ttl_seconds");  // raises the TypeError naming the argument
  }
  Ref owned = Ref::steal(index);
  int overflow = 0;
  long long seconds = PyLong_AsLongLongAndOverflow(index, &overflow);
  if (seconds == -1 && PyErr_Occurred()) throw ErrorAlreadySet{};
  if (overflow != 0 || seconds < 1 || seconds > kMaxTtlSeconds) {
    raise(PyExc_ValueError, fill_template(kTtlOutOfRange, {repr_or(index, "?")}));
  }
  return static_cast<uint64_t>(seconds);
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
    std::optional<uint64_t> ttl_seconds = ttl_argument(arguments[1]);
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
