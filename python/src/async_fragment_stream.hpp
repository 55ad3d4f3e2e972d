// The asyncio form of FragmentStream (fragment_stream.hpp): `async for fragment in
// agent.stream_async(...)`. __anext__ takes what the run has ready without blocking; when nothing
// is, it returns a Future that the run's loop (async_run.hpp: one eventfd per loop) settles once
// something arrives. Fragments wait with the run until the consumer asks, so back-pressure holds.
// Cancelling the task that awaits __anext__, aclose() or dropping the iterator cancels the run.
#pragma once

#include <memory>

#include "async_run.hpp"
#include "py.hpp"
#include "runtime/run_handle.hpp"

namespace orvane::py {

// A new AsyncFragmentStream over a started run, watched from `loop` (the running loop); `settle`
// gives the value of the ended run. `caller_loop` (may be null) is the loop as lent to the run's
// tool calls: cancelling the run cancels their coroutines too.
Ref async_fragment_stream(PyObject* loop, std::shared_ptr<RunEvents> events, SettleRun settle,
                          std::shared_ptr<CallerLoop> caller_loop = nullptr);

PyTypeObject* async_fragment_stream_type();

}  // namespace orvane::py
