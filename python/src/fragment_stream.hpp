// Runs read as iterators of their streamed fragments: `for fragment in agent.stream(...)` (here)
// and `async for fragment in agent.stream_async(...)` (async_fragment_stream.hpp). The consumer pulls: fragments it has not taken
// stay with the run, which is held back once they reach its capacity (runtime/run_handle.hpp),
// so a slow consumer slows the reading of the reply instead of buffering all of it. When the run
// ends, its final value is the iterator's `result`. Leaving early (close, aclose, a context
// manager's exit, dropping the iterator, cancelling the awaiting task) cancels the run the way
// Ctrl-C does.
//
// FragmentStream.__next__ waits as blocking runs do (run_wait.hpp): lock released, signals
// checked; Ctrl-C cancels the run and raises. The run's error, if it fails, is raised by the
// __next__ after its last fragment.
#pragma once

#include <memory>

#include "async_run.hpp"  // SettleRun
#include "py.hpp"
#include "runtime/run_handle.hpp"

namespace orvane::py {

// A new FragmentStream over a started run; `settle` gives the value of the ended run.
Ref fragment_stream(std::shared_ptr<RunEvents> events, SettleRun settle);

PyTypeObject* fragment_stream_type();

}  // namespace orvane::py
