// Waiting for a run from Python. Each blocking method starts its work as a run on its runtime
// (runtime/run_handle.hpp) and waits here: the calling thread, with the interpreter lock
// released, drains the run's events, hands streamed fragments to the caller (lock held) in order,
// and runs Python's signal handlers at least every 50 ms, so Ctrl-C (or any handler's exception)
// reaches the caller while the run waits on a model, a tool, Redis or an embeddings service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "py.hpp"
#include "runtime/run_handle.hpp"
#include "runtime/runtime.hpp"

namespace orvane::py {

// How often a waiting thread looks at Python's pending signals.
inline constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// Called with the interpreter lock held for each streamed fragment, in order. To stop the run it
// leaves a Python exception set and throws ErrorAlreadySet.
using FragmentSink = std::function<void(const std::string&)>;

// Returns once `events` report the end. When a signal handler raises (KeyboardInterrupt for
// Ctrl-C) or `deliver` throws, the run is cancelled and the exception propagates at once
// (ErrorAlreadySet); the run's remaining fragments are dropped. Called with the interpreter lock
// held. Refused with the panic exception on a runtime worker, the one kind of thread that must
// never wait (no Python code runs there).
void wait_for_run(RunEvents& events, const FragmentSink* deliver = nullptr);

// Waits as wait_for_run does until fragments or the end are ready, and takes them. When a signal
// handler raises, the run is cancelled and the exception propagates (ErrorAlreadySet).
RunEvents::Batch wait_for_batch(RunEvents& events);

// Starts `make_work(events)` as a run on `runtime`, waits for it as wait_for_run does and
// returns its outcome.
template <typename T, typename MakeWork>
T run_and_wait(Runtime& runtime, MakeWork make_work, const FragmentSink* deliver = nullptr) {
  RunHandle<T> run = start_run<T>(runtime.executor(), std::move(make_work));
  wait_for_run(run.events(), deliver);
  return run.take_outcome();
}

// `work`, keeping the Python object `owner` alive until it ends: an interrupted caller returns
// while its run finishes in the background, still using the object's value.
template <typename T>
Task<T> keeping_alive([[maybe_unused]] std::shared_ptr<DetachedRef> owner, Task<T> work) {
  co_return co_await std::move(work);
}

}  // namespace orvane::py
