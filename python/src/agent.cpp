// Agent: building agents over a model configuration and a memory store, running them with a
// streaming callback (the interpreter lock released while the run waits), listing their sessions
// and registering Python functions and retrieval engines as tools.
#include "agent.hpp"

#include "async_fragment_stream.hpp"
#include "async_run.hpp"
#include "fragment_stream.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "llm_config.hpp"
#include "memory.hpp"
#include "memory/in_memory_history.hpp"
#include "python_tool.hpp"
#include "rag.hpp"
#include "run_wait.hpp"
#include "runtime_cell.hpp"
#include "tool_schema.hpp"
#include "util/console.hpp"
#include "util/text_template.hpp"

namespace orvane::py {
namespace {

constexpr const char* kPruneWarning = "[Memory Warning] Failed to prune session '{}': {}\n";
constexpr const char* kSessionsUnreadable = "Could not read memory sessions: {}";
constexpr uint64_t kDefaultMaxSteps = 15;
constexpr uint64_t kDefaultMaxTokens = 4096;

RuntimeCell SHARED_RUNTIME(kEngineRuntimeFailure);

using AgentObject = Object<Agent>;

// The engine runtime, built (on first use) with the interpreter lock let go.
Runtime& runtime_unlocked() {
  GilRelease unlocked;
  return SHARED_RUNTIME.get();
}

PyObject* agent_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    Arguments arguments("Agent.__new__", {"name", "system_prompt", "config", "memory"}, 3);
    arguments.parse(args, kwargs);
    std::string name = to_text(arguments[0], "name");
    std::string system_prompt = to_text(arguments[1], "system_prompt");
    PyObject* config_object = require_instance(arguments[2], llm_config_type(), "config", "LLMConfig");
    std::shared_ptr<AgentMemory> store;
    if (PyObject* memory_object = arguments.optional(3)) {
      store = store_of(require_instance(memory_object, agent_memory_type(), "memory", "AgentMemory"));
    } else {
      store = std::make_shared<InMemoryHistory>();
    }
    SharedBorrow config_borrow(llm_config_borrow(config_object));
    return AgentObject::create(type, std::move(name), std::move(system_prompt), llm_config_of(config_object),
                               std::move(store))
        .release();
  });
}

// Holds the reading of replies back while the run's waiter has not taken its fragments.
class PacedByWaiter final : public StreamPace {
 public:
  explicit PacedByWaiter(RunEvents& events) : events_(events) {}
  bool behind() const override { return events_.full(); }
  Task<void> room() override { return events_.wait_for_room(); }

 private:
  RunEvents& events_;
};

// One run followed by pruning, whatever the run's outcome (a cancelled run stops before pruning).
// A plain coroutine function (not a lambda) so every input lives in its frame; `owner` keeps the
// Python Agent, and with it `agent`, alive until the run ends. Streamed fragments go to `stream_to`
// (when not null), which paces the run.
Task<Result<std::string, AgentError>> run_then_prune([[maybe_unused]] std::shared_ptr<DetachedRef> owner, const Agent* agent,
                                                     std::string session_id, std::string user_input,
                                                     RunEvents* stream_to, uint64_t max_steps, uint64_t max_tokens,
                                                     SharedRunContext context) {
  std::optional<StreamCallback> forward;
  std::optional<PacedByWaiter> pace;
  if (stream_to != nullptr) {
    forward = [stream_to](const std::string& fragment) { stream_to->push_fragment(fragment); };
    pace.emplace(*stream_to);
  }
  Result<std::string, AgentError> outcome =
      co_await agent->run_with_stream(session_id, user_input, forward ? &*forward : nullptr, max_steps,
                                      std::move(context), pace ? &*pace : nullptr);
  Status pruned = co_await agent->memory()->prune_by_tokens(session_id, max_tokens);
  if (!pruned.ok()) console::err(fill_template(kPruneWarning, {session_id, pruned.error()}));
  co_return outcome;
}

Task<Result<std::vector<std::string>>> list_sessions(std::shared_ptr<AgentMemory> store) {
  co_return co_await store->get_active_sessions();
}

// Hands each fragment to the Python stream callback as one str, on the thread that called
// Agent.run. KeyboardInterrupt and SystemExit stop the run and reach the caller; any other
// exception is reported like an unhandled one and the run goes on.
FragmentSink python_stream_callback(PyObject* callable) {
  return [callable](const std::string& fragment) {
    PyObject* text = PyUnicode_FromStringAndSize(fragment.data(), static_cast<Py_ssize_t>(fragment.size()));
    PyObject* returned = text == nullptr ? nullptr : PyObject_CallOneArg(callable, text);
    Py_XDECREF(text);
    if (returned != nullptr) {
      Py_DECREF(returned);
      return;
    }
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
      throw ErrorAlreadySet{};
    }
    PyErr_PrintEx(0);
  };
}

// The arguments of Agent.run and its siblings, read the same way.
struct RunArguments {
  std::string user_input;
  std::string session_id;
  PyObject* stream_callback;  // borrowed; NULL for none
  uint64_t max_tokens;
  uint64_t max_steps;
  bool streamed;  // fragments are wanted (a callback, or a method that yields them)
};

enum class Fragments { ToCallback, Yielded };

// Agent.run's arguments; the streaming methods take the same ones but the callback.
RunArguments parse_run_arguments(const char* method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 Fragments fragments = Fragments::ToCallback) {
  const bool with_callback = fragments == Fragments::ToCallback;
  Arguments arguments = with_callback
                            ? Arguments(method, {"user_input", "session_id", "stream_callback", "max_tokens", "max_steps"}, 2)
                            : Arguments(method, {"user_input", "session_id", "max_tokens", "max_steps"}, 2);
  arguments.parse(args, nargs, kwnames);
  const int limits = with_callback ? 3 : 2;
  RunArguments parsed{to_text(arguments[0], "user_input"), to_text(arguments[1], "session_id"),
                      with_callback ? arguments.optional(2) : nullptr, 0, 0, !with_callback};
  parsed.max_tokens = to_optional_unsigned(arguments[limits], "max_tokens").value_or(kDefaultMaxTokens);
  parsed.max_steps = to_optional_unsigned(arguments[limits + 1], "max_steps").value_or(kDefaultMaxSteps);
  parsed.streamed = parsed.streamed || parsed.stream_callback != nullptr;
  return parsed;
}

// The run's coroutine; fragments go to `events` when someone listens for them. `context` (may be
// null) goes to the run's tool calls: the caller's event loop for an awaited run.
Task<Result<std::string, AgentError>> agent_run_work(PyObject* self, RunArguments& parsed, RunEvents& events,
                                                     SharedRunContext context = nullptr) {
  return run_then_prune(std::make_shared<DetachedRef>(self), &AgentObject::from(self)->value(),
                        std::move(parsed.session_id), std::move(parsed.user_input),
                        parsed.streamed ? &events : nullptr, parsed.max_steps, parsed.max_tokens,
                        std::move(context));
}

Ref run_result(Result<std::string, AgentError> outcome) {
  if (!outcome.ok()) raise(PyExc_RuntimeError, outcome.error().display());
  return text_object(outcome.value());
}

PyObject* agent_run(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    SharedBorrow borrow(AgentObject::from(self)->borrow);
    RunArguments parsed = parse_run_arguments("Agent.run", args, nargs, kwnames);
    std::optional<FragmentSink> deliver;
    if (parsed.stream_callback != nullptr) deliver = python_stream_callback(parsed.stream_callback);
    Runtime& runtime = runtime_unlocked();
    auto outcome = run_and_wait<Result<std::string, AgentError>>(
        runtime, [&](RunEvents& events) { return agent_run_work(self, parsed, events); },
        deliver ? &*deliver : nullptr);
    return run_result(std::move(outcome)).release();
  });
}

// Agent.run_async: the same run, awaited on the running event loop (async_run.hpp).
PyObject* agent_run_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return entry([&] {
    SharedBorrow borrow(AgentObject::from(self)->borrow);
    RunArguments parsed = parse_run_arguments("Agent.run_async", args, nargs, kwnames);
    PyObject* callback = parsed.stream_callback;
    Runtime& runtime = runtime_unlocked();
    return start_awaitable_run<Result<std::string, AgentError>>(
               runtime,
               [&](RunEvents& events, const std::shared_ptr<CallerLoop>& caller_loop) {
                 return agent_run_work(self, parsed, events, caller_loop);
               },
               run_result, callback)
        .release();
  });
}

using AgentRun = RunHandle<Result<std::string, AgentError>>;

// The run of a streaming method, started; its stream reads the final text (or raises the run's
// error) from `settle`.
template <typename MakeStream>
PyObject* start_streamed_run(PyObject* self, const char* method, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames, MakeStream make_stream) {
  return entry([&] {
    SharedBorrow borrow(AgentObject::from(self)->borrow);
    RunArguments parsed = parse_run_arguments(method, args, nargs, kwnames, Fragments::Yielded);
    Runtime& runtime = runtime_unlocked();
    return make_stream([&](SharedRunContext context) {
      return start_run<Result<std::string, AgentError>>(runtime.executor(), [&](RunEvents& events) {
        return agent_run_work(self, parsed, events, std::move(context));
      });
    }).release();
  });
}

// Whatever fails before the stream owns the run abandons it.
template <typename MakeStream>
Ref stream_of_run(AgentRun run, MakeStream make_stream) {
  struct CancelUnlessOwned {
    AgentRun& run;
    bool owned = false;
    ~CancelUnlessOwned() {
      if (!owned) run.cancel();
    }
  } guard{run};
  Ref stream = make_stream(run.events().shared_from_this(), [run] { return run_result(run.take_outcome()); });
  guard.owned = true;
  return stream;
}

PyObject* agent_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_streamed_run(self, "Agent.stream", args, nargs, kwnames, [](auto start) {
    return stream_of_run(start(nullptr), [](std::shared_ptr<RunEvents> events, SettleRun settle) {
      return fragment_stream(std::move(events), std::move(settle));
    });
  });
}

PyObject* agent_stream_async(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return start_streamed_run(self, "Agent.stream_async", args, nargs, kwnames, [](auto start) {
    Ref loop = running_loop();  // before the run starts: without a loop nothing is sent
    // async def tools of the run are awaited on this loop (caller_loop.hpp).
    auto caller_loop = std::make_shared<CallerLoop>(loop.get());
    return stream_of_run(start(caller_loop), [&](std::shared_ptr<RunEvents> events, SettleRun settle) {
      return async_fragment_stream(loop.get(), std::move(events), std::move(settle), caller_loop);
    });
  });
}

PyObject* agent_get_active_sessions(PyObject* self, PyObject*) {
  return entry([&] {
    AgentObject* agent = AgentObject::from(self);
    SharedBorrow borrow(agent->borrow);
    std::shared_ptr<AgentMemory> store = agent->value().memory();
    Runtime& runtime = runtime_unlocked();
    auto sessions = run_and_wait<Result<std::vector<std::string>>>(
        runtime, [&](RunEvents&) { return list_sessions(std::move(store)); });
    if (!sessions.ok()) raise(PyExc_RuntimeError, fill_template(kSessionsUnreadable, {sessions.error()}));
    return text_list(sessions.value()).release();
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
    PyObject* engine = require_instance(arguments[0], rag_engine_type(), "rag_engine", "RagEngine");
    SharedBorrow engine_borrow(rag_engine_borrow(engine));
    std::string collection = to_text(arguments[1], "collection");
    uint64_t limit = arguments[2] == nullptr ? RagEngine::kDefaultSearchLimit : to_unsigned(arguments[2], "limit");
    agent->value().register_tool(rag_engine_of(engine).search_tool(std::move(collection), limit));
    Py_RETURN_NONE;
  });
}

PyMethodDef agent_methods[] = {
    {"run", as_method(agent_run), METH_FASTCALL | METH_KEYWORDS,
     "run($self, user_input, session_id, stream_callback=None, max_tokens=None, max_steps=None)\n--\n\n"},
    {"run_async", as_method(agent_run_async), METH_FASTCALL | METH_KEYWORDS,
     "run_async($self, user_input, session_id, stream_callback=None, max_tokens=None, max_steps=None)\n--\n\n"
     "Awaitable Agent.run: runs on the engine's workers; the stream callback runs on the loop's thread."},
    {"stream", as_method(agent_stream), METH_FASTCALL | METH_KEYWORDS,
     "stream($self, user_input, session_id, max_tokens=None, max_steps=None)\n--\n\n"
     "Agent.run as an iterator of the streamed fragments; the final text is its result once it ends."},
    {"stream_async", as_method(agent_stream_async), METH_FASTCALL | METH_KEYWORDS,
     "stream_async($self, user_input, session_id, max_tokens=None, max_steps=None)\n--\n\n"
     "Agent.stream as an asynchronous iterator, served on the engine's workers."},
    {"get_active_sessions", agent_get_active_sessions, METH_NOARGS, "get_active_sessions($self)\n--\n\n"},
    {"register_tool", as_method(agent_register_tool), METH_FASTCALL | METH_KEYWORDS,
     "register_tool($self, func)\n--\n\n"},
    {"add_rag_tool", as_method(agent_add_rag_tool), METH_FASTCALL | METH_KEYWORDS,
     "add_rag_tool($self, rag_engine, collection, limit=3)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

BindingClass<Agent> agent_class("_orvane.Agent", "Agent(name, system_prompt, config, memory=None)\n--\n\n", agent_new,
                                agent_methods);

}  // namespace

PyTypeObject* agent_type() { return agent_class.type(); }

Runtime& get_runtime() { return SHARED_RUNTIME.get(); }

}  // namespace orvane::py
