// CallerLoop: the event loop a run is awaited on, lent to that run's tool calls (RunContext). An
// `async def` tool of such a run is awaited there, beside the caller's other tasks and with its
// loop-bound objects usable, instead of on a private loop: the tool's blocking-pool thread hands
// the coroutine to the loop (asyncio.run_coroutine_threadsafe) and waits for it with the
// interpreter lock released. The loop's thread never waits for a tool, so awaiting on the very
// loop that awaits the run cannot deadlock.
#pragma once

#include "agent/run_context.hpp"
#include "py.hpp"

namespace orvane::py {

class CallerLoop final : public RunContext {
 public:
  // Needs the interpreter lock.
  explicit CallerLoop(PyObject* loop);

  // Awaits `coroutine` on the loop and returns its result (a new reference), or NULL with the
  // Python exception set: the coroutine's own, or CancelledError once the run was cancelled.
  // Called with the interpreter lock held, never on the loop's thread; releases the lock while
  // it waits.
  PyObject* await_coroutine(PyObject* coroutine);

  // Cancels the coroutines awaited now (they see CancelledError) and refuses later ones. Whoever
  // cancels the run on the loop calls it. Needs the interpreter lock.
  void cancel();

 private:
  DetachedRef loop_;
  // Touched only with the interpreter lock held, with no Python code run between a check of
  // `cancelled_` and a change of `in_flight_`, so cancel() misses no coroutine.
  DetachedRef in_flight_;  // a set of concurrent.futures.Future
  bool cancelled_ = false;
};

}  // namespace orvane::py
