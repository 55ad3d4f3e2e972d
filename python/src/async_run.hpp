// Awaiting runs from asyncio. A run started here hands its events to the running event loop
// without blocking it: the run's thread queues the run on its loop's waker and, once per batch,
// writes an eventfd the loop watches (loop.add_reader); the loop's thread then takes the ready
// fragments (passed to the stream callback there, in order) and the end, which settles the
// returned asyncio Future. One eventfd serves every pending run of a loop; it is closed when the
// last one ends. Cancelling the Future cancels the run the way Ctrl-C does for a blocking call.
#pragma once

#include <functional>
#include <memory>
#include <type_traits>

#include "caller_loop.hpp"
#include "py.hpp"
#include "runtime/run_handle.hpp"
#include "runtime/runtime.hpp"

namespace orvane::py {

// Turns the ended run's outcome into the Future's result (a new reference), or throws.
using SettleRun = std::function<Ref()>;

// The running event loop; raises RuntimeError (asyncio's text) when there is none.
Ref running_loop();

// Watches `events` from `loop` and returns a new Future settled by `settle` once the run ends.
// `stream_callback` (may be NULL) gets each fragment on the loop's thread. `caller_loop` (may be
// null), lent to the run's tool calls, is cancelled with the run.
Ref await_run(PyObject* loop, RunEvents& events, SettleRun settle, PyObject* stream_callback,
              std::shared_ptr<CallerLoop> caller_loop = nullptr);

struct PendingRun;

// Watches `events` from `loop` for a consumer that takes them itself (an async iterator):
// `on_ready` is called on the loop's thread, lock held, whenever the run may have something to
// take (spuriously too), until unwatch_run. Keeps the loop's eventfd registered meanwhile.
std::shared_ptr<PendingRun> watch_run(PyObject* loop, RunEvents& events, std::function<void()> on_ready);
// Stops watching; the loop lets go of its eventfd with its last watched run. Lock held.
void unwatch_run(const std::shared_ptr<PendingRun>& run);

// A coroutine awaiting `future`.
Ref awaiting(Ref future);

// Starts `make_work(events)` on `runtime` and returns a coroutine awaiting its outcome, made into
// a Python object by `to_python`. Work that runs tools takes the running loop as well,
// `make_work(events, caller_loop)`, and lends it to them (caller_loop.hpp).
template <typename T, typename MakeWork, typename ToPython>
Ref start_awaitable_run(Runtime& runtime, MakeWork make_work, ToPython to_python, PyObject* stream_callback) {
  Ref loop = running_loop();  // before the run starts: without a loop nothing is sent
  std::shared_ptr<CallerLoop> caller_loop;
  if constexpr (std::is_invocable_v<MakeWork, RunEvents&, const std::shared_ptr<CallerLoop>&>) {
    caller_loop = std::make_shared<CallerLoop>(loop.get());
  }
  RunHandle<T> run = start_run<T>(runtime.executor(), [&](RunEvents& events) {
    if constexpr (std::is_invocable_v<MakeWork, RunEvents&, const std::shared_ptr<CallerLoop>&>) {
      return make_work(events, caller_loop);
    } else {
      return make_work(events);
    }
  });
  return awaiting(await_run(loop.get(), run.events(), [run, to_python] { return to_python(run.take_outcome()); },
                            stream_callback, std::move(caller_loop)));
}

}  // namespace orvane::py
