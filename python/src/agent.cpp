// Agent and LLMConfig: configuring a model service, building agents over a memory store,
// running them with a streaming callback (the interpreter lock released while the run waits),
// listing their sessions and registering Python functions as tools.
#include "agent.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "llm/llm_config.hpp"
#include "memory.hpp"
#include "memory/in_memory_history.hpp"
#include "rag.hpp"
#include "runtime_cell.hpp"
#include "rag/rag_search_tool.hpp"
#include "python_tool.hpp"
#include "util/console.hpp"
#include "tool_schema.hpp"

namespace orvane::py {
namespace {

constexpr const char* kRuntimeFailure =
    "Critical error: the async runtime could not be created, the engine cannot start: ";
constexpr const char* kPruneWarning = "[Memory Warning] Failed to prune session '{}': {}\n";
constexpr const char* kSessionsUnreadable = "Could not read memory sessions: {}";
constexpr uint64_t kDefaultMaxSteps = 15;
constexpr uint64_t kDefaultMaxTokens = 4096;
constexpr uint64_t kDefaultRagLimit = 3;

RuntimeCell SHARED_RUNTIME(kRuntimeFailure);

using LLMConfigObject = Object<LLMConfig>;
using AgentObject = Object<Agent>;

PyTypeObject* llm_config_class = nullptr;
PyTypeObject* agent_class = nullptr;

// -- LLMConfig ---------------------------------------------------------------------------------

PyObject* llm_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    Arguments arguments("LLMConfig.__new__", {"model", "api_key", "provider", "base_url"}, 1);
    arguments.parse(args, kwargs);
    std::string model = to_text(arguments[0], "model");
    std::optional<std::string> api_key = to_optional_text(arguments[1], "api_key");
    std::optional<std::string> provider = to_optional_text(arguments[2], "provider");
    std::optional<std::string> base_url = to_optional_text(arguments[3], "base_url");
    if (Status clean = LLMConfig::check_texts(model, api_key, provider.value_or("")); !clean.ok()) {
      raise(PyExc_ValueError, clean.error());
    }
    Result<LLMConfig, AgentError> config =
        LLMConfig::create(std::move(model), std::move(api_key), std::move(provider), std::move(base_url));
    if (!config.ok()) raise(PyExc_RuntimeError, config.error().display());
    return LLMConfigObject::create(type, std::move(config.value())).release();
  });
}

PyType_Slot llm_config_slots[] = {
    {Py_tp_doc, const_cast<char*>("LLMConfig(model, api_key=None, provider=None, base_url=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(llm_config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(LLMConfigObject::dealloc)},
    {0, nullptr},
};

PyType_Spec llm_config_spec = {
    "_orvane.LLMConfig",
    sizeof(LLMConfigObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    llm_config_slots,
};

// -- Agent -------------------------------------------------------------------------------------

PyObject* agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    Arguments arguments("Agent.__new__", {"name", "system_prompt", "config", "memory"}, 3);
    arguments.parse(args, kwargs);
    std::string name = to_text(arguments[0], "name");
    std::string system_prompt = to_text(arguments[1], "system_prompt");
    PyTypeObject* config_type = llm_config_type();
    PyTypeObject* memory_type = agent_memory_type();
    if (config_type == nullptr || memory_type == nullptr) throw ErrorAlreadySet{};
    PyObject* config_object = arguments[2];
    if (!is_instance(config_object, config_type)) {
      raise(PyExc_TypeError, fill("argument 'config': {}", {conversion_error_text(config_object, "LLMConfig")}));
    }
    std::shared_ptr<AgentMemory> store;
    if (PyObject* memory_object = arguments.optional(3)) {
      if (!is_instance(memory_object, memory_type)) {
        raise(PyExc_TypeError, fill("argument 'memory': {}", {conversion_error_text(memory_object, "AgentMemory")}));
      }
      store = store_of(memory_object);
    } else {
      store = std::make_shared<InMemoryHistory>();
    }
    LLMConfigObject* config = LLMConfigObject::from(config_object);
    SharedBorrow config_borrow(config->borrow);
    return AgentObject::create(type, std::move(name), std::move(system_prompt), config->value(), std::move(store))
        .release();
  });
}

// One run followed by pruning, whatever the run's outcome. A plain coroutine function (not a
// lambda) so every input lives in its frame.
Task<Result<std::string, AgentError>> run_then_prune(const Agent* agent, std::string session_id,
                                                     std::string user_input, const StreamCallback* callback,
                                                     uint64_t max_steps, uint64_t max_tokens) {
  Result<std::string, AgentError> outcome = co_await agent->run_with_stream(session_id, user_input, callback, max_steps);
  Status pruned = co_await agent->memory()->prune_by_tokens(session_id, max_tokens);
  if (!pruned.ok()) console::err(fill(kPruneWarning, {session_id, pruned.error()}));
  co_return outcome;
}

Task<Result<std::vector<std::string>>> list_sessions(std::shared_ptr<AgentMemory> store) {
  co_return co_await store->get_active_sessions();
}

// The stream callback around a Python object: each fragment is passed as one str under the
// interpreter lock; an exception is reported like an unhandled one and the run goes on.
StreamCallback python_stream_callback(std::shared_ptr<DetachedRef> callable) {
  return [callable](const std::string& fragment) {
    GilGuard gil;
    PyObject* text = PyUnicode_FromStringAndSize(fragment.data(), static_cast<Py_ssize_t>(fragment.size()));
    PyObject* returned = text == nullptr ? nullptr : PyObject_CallOneArg(callable->get(), text);
    Py_XDECREF(text);
    if (returned == nullptr) {
      PyErr_PrintEx(0);
    } else {
      Py_DECREF(returned);
    }
  };
}

PyObject* agent_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    AgentObject* agent = AgentObject::from(self);
    SharedBorrow borrow(agent->borrow);
    Arguments arguments("Agent.run", {"user_input", "session_id", "stream_callback", "max_tokens", "max_steps"}, 2);
    arguments.parse(args, nargs, kwnames);
    std::string user_input = to_text(arguments[0], "user_input");
    std::string session_id = to_text(arguments[1], "session_id");
    std::optional<StreamCallback> callback;
    if (PyObject* callable = arguments.optional(2)) {
      callback = python_stream_callback(std::make_shared<DetachedRef>(callable));
    }
    uint64_t max_tokens = to_optional_unsigned(arguments[3], "max_tokens").value_or(kDefaultMaxTokens);
    uint64_t max_steps = to_optional_unsigned(arguments[4], "max_steps").value_or(kDefaultMaxSteps);

    Result<std::string, AgentError> outcome;
    {
      GilRelease unlocked;
      outcome = get_runtime().block_on(run_then_prune(&agent->value(), std::move(session_id), std::move(user_input),
                                                      callback ? &*callback : nullptr, max_steps, max_tokens));
    }
    if (!outcome.ok()) raise(PyExc_RuntimeError, outcome.error().display());
    return text_object(outcome.value()).release();
  });
}

PyObject* agent_get_active_sessions(PyObject* self, PyObject*) {
  return entry([&] {
    AgentObject* agent = AgentObject::from(self);
    SharedBorrow borrow(agent->borrow);
    std::shared_ptr<AgentMemory> store = agent->value().memory();
    Result<std::vector<std::string>> sessions;
    {
      GilRelease unlocked;
      sessions = get_runtime().block_on(list_sessions(std::move(store)));
    }
    if (!sessions.ok()) raise(PyExc_RuntimeError, fill(kSessionsUnreadable, {sessions.error()}));
    Ref list = Ref::steal(PyList_New(0));
    for (const std::string& session : sessions.value()) {
      Ref item = text_object(session);
      if (PyList_Append(list.get(), item.get()) != 0) throw ErrorAlreadySet{};
    }
    return list.release();
  });
}

PyObject* agent_register_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    AgentObject* agent = AgentObject::from(self);
    ExclusiveBorrow borrow(agent->borrow);
    Arguments arguments("Agent.register_tool", {"func"}, 1);
    arguments.parse(args, nargs, kwnames);
    PyObject* function = arguments[0];
    ToolDescription description = describe_tool_function(function);
    agent->value().register_tool(std::make_unique<PythonTool>(std::move(description), function));
    Py_RETURN_NONE;
  });
}

PyObject* agent_add_rag_tool(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    AgentObject* agent = AgentObject::from(self);
    ExclusiveBorrow borrow(agent->borrow);
    Arguments arguments("Agent.add_rag_tool", {"rag_engine", "collection", "limit"}, 2);
    arguments.parse(args, nargs, kwnames);
    PyTypeObject* engine_type = rag_engine_type();
    if (engine_type == nullptr) throw ErrorAlreadySet{};
    PyObject* engine = arguments[0];
    if (!is_instance(engine, engine_type)) {
      raise(PyExc_TypeError, fill("argument 'rag_engine': {}", {conversion_error_text(engine, "RagEngine")}));
    }
    SharedBorrow engine_borrow(rag_engine_borrow(engine));
    std::string collection = to_text(arguments[1], "collection");
    uint64_t limit = arguments[2] == nullptr ? kDefaultRagLimit : to_unsigned(arguments[2], "limit");
    const RagParts& parts = rag_parts_of(engine);
    agent->value().register_tool(
        std::make_unique<RagSearchTool>(std::move(collection), parts.embedder, parts.vector_store, limit));
    Py_RETURN_NONE;
  });
}

PyMethodDef agent_methods[] = {
    {"run", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(agent_run)), METH_FASTCALL | METH_KEYWORDS,
     "run($self, user_input, session_id, stream_callback=None, max_tokens=None, max_steps=None)\n--\n\n"},
    {"get_active_sessions", agent_get_active_sessions, METH_NOARGS, "get_active_sessions($self)\n--\n\n"},
    {"register_tool", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(agent_register_tool)),
     METH_FASTCALL | METH_KEYWORDS, "register_tool($self, func)\n--\n\n"},
    {"add_rag_tool", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(agent_add_rag_tool)),
     METH_FASTCALL | METH_KEYWORDS, "add_rag_tool($self, rag_engine, collection, limit=3)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot agent_slots[] = {
    {Py_tp_doc, const_cast<char*>("Agent(name, system_prompt, config, memory=None)\n--\n\n")},
    {Py_tp_new, reinterpret_cast<void*>(agent_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(AgentObject::dealloc)},
    {Py_tp_methods, agent_methods},
    {0, nullptr},
};

PyType_Spec agent_spec = {
    "_orvane.Agent",
    sizeof(AgentObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    agent_slots,
};

}  // namespace

PyTypeObject* llm_config_type() { return type_from_spec(llm_config_class, llm_config_spec); }
PyTypeObject* agent_type() { return type_from_spec(agent_class, agent_spec); }

Runtime& get_runtime() { return SHARED_RUNTIME.get(); }

}  // namespace orvane::py
