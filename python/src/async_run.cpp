// The loop side of awaitable runs (async_run.hpp).
#include "async_run.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvane::py {
namespace {

// One per event loop with pending runs: the eventfd it watches and the runs ready to be looked at.
struct LoopWaker {
  int fd = -1;
  PyObject* loop = nullptr;  // borrowed: the map entry lives no longer than the loop's pending runs
  std::mutex mutex;
  std::vector<std::shared_ptr<PendingRun>> ready;
  bool signalled = false;
  // Touched only with the interpreter lock held.
  std::vector<std::shared_ptr<PendingRun>> pending;

  ~LoopWaker() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// A run watched from a loop: either awaited through a Future (settle, future, callback), or
// watched for a consumer that takes its events itself (on_ready).
struct PendingRun {
  PendingRun(std::shared_ptr<RunEvents> events, SettleRun settle, PyObject* future, std::shared_ptr<LoopWaker> waker,
             std::shared_ptr<CallerLoop> caller_loop)
      : events(std::move(events)),
        settle(std::move(settle)),
        future(std::in_place, future),
        waker(std::move(waker)),
        caller_loop(std::move(caller_loop)) {}
  PendingRun(std::shared_ptr<RunEvents> events, std::function<void()> on_ready, std::shared_ptr<LoopWaker> waker,
             std::shared_ptr<CallerLoop> caller_loop)
      : events(std::move(events)),
        on_ready(std::move(on_ready)),
        waker(std::move(waker)),
        caller_loop(std::move(caller_loop)) {}

  // Ctrl-C's path, and the tool coroutines awaited on the loop for this run are cancelled.
  void cancel() {
    events->cancel();
    if (caller_loop) caller_loop->cancel();
  }

  std::shared_ptr<RunEvents> events;
  SettleRun settle;
  std::optional<DetachedRef> future;
  std::optional<DetachedRef> callback;
  std::function<void()> on_ready;
  std::shared_ptr<LoopWaker> waker;
  std::shared_ptr<CallerLoop> caller_loop;  // may be null
  bool queued = false;  // under waker->mutex
  bool ended = false;   // with the interpreter lock held
};

namespace {

// Loops with pending runs; changed only with the interpreter lock held.
std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>>& loop_wakers() {
  static auto* wakers = std::make_unique<std::unordered_map<PyObject*, std::shared_ptr<LoopWaker>>>().release();
  return *wakers;
}

// Called on the run's thread: queue the run and signal the loop once per batch.
void queue_ready(const std::shared_ptr<PendingRun>& run) {
  LoopWaker& waker = *run->waker;
  bool signal = false;
  {
    std::lock_guard lock(waker.mutex);
    if (run->queued) return;
    run->queued = true;
    waker.ready.push_back(run);
    signal = !std::exchange(waker.signalled, true);
  }
  if (signal) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(waker.fd, &one, sizeof one);
  }
}

template <typename T>
PyObject* capsule_of(std::shared_ptr<T> value) {
  auto holder = std::make_unique<std::shared_ptr<T>>(std::move(value));
  PyObject* capsule = PyCapsule_New(holder.get(), nullptr, [](PyObject* object) {
    std::unique_ptr<std::shared_ptr<T>> owned(static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(object, nullptr)));
  });
  if (capsule == nullptr) throw ErrorAlreadySet{};
  holder.release();
  return capsule;
}

template <typename T>
std::shared_ptr<T>& capsule_value(PyObject* capsule) {
  return *static_cast<std::shared_ptr<T>*>(PyCapsule_GetPointer(capsule, nullptr));
}

bool future_done(PyObject* future) {
  Ref done = Ref::steal(PyObject_CallMethod(future, "done", nullptr));
  return PyObject_IsTrue(done.get()) == 1;
}

// Settles the future with the run's outcome; a failure becomes the future's exception.
void settle(PendingRun& run) {
  PyObject* future = run.future->get();
  if (future_done(future)) return;
  try {
    Ref result = run.settle();
    Ref::steal(PyObject_CallMethod(future, "set_result", "O", result.get()));
  } catch (...) {
    set_error_from_current_exception();
    PyObject* raised = PyErr_GetRaisedException();
    Ref::steal(PyObject_CallMethod(future, "set_exception", "O", raised));
    Py_DECREF(raised);
  }
}

void deliver(PendingRun& run, const std::vector<std::string>& fragments) {
  if (!run.callback) return;
  for (const std::string& fragment : fragments) {
    if (future_done(run.future->get())) return;
    Ref text = text_object(fragment);
    PyObject* returned = PyObject_CallOneArg(run.callback->get(), text.get());
    if (returned != nullptr) {
      Py_DECREF(returned);
      continue;
    }
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
      // Stops the run like an interrupted blocking call: the awaiting task gets the exception.
      PyObject* raised = PyErr_GetRaisedException();
      PyObject* set = PyObject_CallMethod(run.future->get(), "set_exception", "O", raised);
      Py_DECREF(raised);
      Py_XDECREF(set);
      run.cancel();
      if (set == nullptr) throw ErrorAlreadySet{};
      return;
    }
    PyErr_PrintEx(0);
  }
}

void forget_loop_if_idle(const std::shared_ptr<LoopWaker>& waker) {
  if (!waker->pending.empty()) return;
  auto& wakers = loop_wakers();
  auto found = wakers.find(waker->loop);
  if (found == wakers.end() || found->second != waker) return;  // forgotten already
  wakers.erase(found);
  Ref::steal(PyObject_CallMethod(waker->loop, "remove_reader", "i", waker->fd));
}

// loop.add_reader callback: takes every ready run's events on the loop's thread.
PyObject* on_readable(PyObject* capsule, PyObject*) {
  return entry([&] {
    std::shared_ptr<LoopWaker> waker = capsule_value<LoopWaker>(capsule);
    uint64_t count = 0;
    [[maybe_unused]] ssize_t drained = ::read(waker->fd, &count, sizeof count);
    std::vector<std::shared_ptr<PendingRun>> ready;
    {
      std::lock_guard lock(waker->mutex);
      ready.swap(waker->ready);
      waker->signalled = false;
      for (auto& run : ready) run->queued = false;
    }
    for (auto& run : ready) {
      if (run->ended) continue;
      if (run->on_ready) {
        run->on_ready();
        continue;
      }
      RunEvents::Batch batch = run->events->take();
      deliver(*run, batch.fragments);
      if (!batch.finished) continue;
      run->ended = true;
      settle(*run);
      std::erase(waker->pending, run);
    }
    forget_loop_if_idle(waker);
    Py_RETURN_NONE;
  });
}

// Future done callback: a cancelled future (its task was cancelled, or its loop is shutting down)
// cancels its run, which is then forgotten at once, so a loop that closes leaves nothing behind.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return entry([&] {
    Ref cancelled = Ref::steal(PyObject_CallMethod(future, "cancelled", nullptr));
    if (PyObject_IsTrue(cancelled.get()) != 1) Py_RETURN_NONE;
    std::shared_ptr<PendingRun> run = capsule_value<PendingRun>(capsule);
    run->cancel();
    if (!run->ended) {
      run->ended = true;
      std::erase(run->waker->pending, run);
      forget_loop_if_idle(run->waker);
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef on_readable_def = {"_on_run_events", on_readable, METH_NOARGS, nullptr};
PyMethodDef on_future_done_def = {"_on_future_done", on_future_done, METH_O, nullptr};

std::shared_ptr<LoopWaker> waker_of(PyObject* loop) {
  auto& wakers = loop_wakers();
  if (auto found = wakers.find(loop); found != wakers.end()) return found->second;
  auto waker = std::make_shared<LoopWaker>();
  waker->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (waker->fd < 0) raise(PyExc_OSError, "could not create an eventfd for the event loop");
  waker->loop = loop;
  Ref callback = Ref::steal(PyCFunction_New(&on_readable_def, Ref::steal(capsule_of(waker)).get()));
  Ref::steal(PyObject_CallMethod(loop, "add_reader", "iO", waker->fd, callback.get()));
  wakers.emplace(loop, waker);
  return waker;
}

// `async def` awaiting a future: what run_async returns, so callers may also hand it to
// asyncio.create_task, which takes coroutines only. Made once and kept for the process.
PyObject* awaiting_coroutine_function() {
  static PyObject* function = [] {
    Ref globals = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) throw ErrorAlreadySet{};
    Ref code = Ref::steal(Py_CompileString("async def awaiting(future):\n    return await future\n",
                                           "<_orvane>", Py_file_input));
    Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
    PyObject* made = PyDict_GetItemString(globals.get(), "awaiting");
    if (made == nullptr) throw ErrorAlreadySet{};
    Py_INCREF(made);
    return made;
  }();
  return function;
}

}  // namespace

Ref awaiting(Ref future) {
  return Ref::steal(PyObject_CallOneArg(awaiting_coroutine_function(), future.get()));
}

Ref running_loop() {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  return Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
}

Ref await_run(PyObject* loop, RunEvents& events, SettleRun settle_run, PyObject* stream_callback,
              std::shared_ptr<CallerLoop> caller_loop) {
  std::shared_ptr<RunEvents> shared = events.shared_from_this();
  // Whatever fails before the run is watched abandons it.
  struct CancelUnlessWatched {
    RunEvents& events;
    bool watched = false;
    ~CancelUnlessWatched() {
      if (!watched) events.cancel();
    }
  } guard{events};
  Ref future = Ref::steal(PyObject_CallMethod(loop, "create_future", nullptr));
  std::shared_ptr<LoopWaker> waker = waker_of(loop);
  auto run = std::make_shared<PendingRun>(shared, std::move(settle_run), future.get(), waker, std::move(caller_loop));
  if (stream_callback != nullptr) run->callback.emplace(stream_callback);
  waker->pending.push_back(run);
  // The callback holds the run until the future is done and its callbacks have been called.
  Ref done = Ref::steal(PyCFunction_New(&on_future_done_def, Ref::steal(capsule_of(run)).get()));
  Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", done.get()));
  guard.watched = true;
  shared->set_waker([weak = std::weak_ptr<PendingRun>(run)] {
    if (auto pending = weak.lock()) queue_ready(pending);
  });
  return future;
}

std::shared_ptr<PendingRun> watch_run(PyObject* loop, RunEvents& events, std::function<void()> on_ready) {
  std::shared_ptr<LoopWaker> waker = waker_of(loop);
  auto run = std::make_shared<PendingRun>(events.shared_from_this(), std::move(on_ready), waker, nullptr);
  waker->pending.push_back(run);
  events.set_waker([weak = std::weak_ptr<PendingRun>(run)] {
    if (auto pending = weak.lock()) queue_ready(pending);
  });
  return run;
}

void unwatch_run(const std::shared_ptr<PendingRun>& run) {
  if (run->ended) return;
  run->ended = true;
  run->on_ready = nullptr;
  std::erase(run->waker->pending, run);
  forget_loop_if_idle(run->waker);
}

}  // namespace orvane::py
