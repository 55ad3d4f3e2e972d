// The Python side of waiting for runs (run_wait.hpp).
#include "run_wait.hpp"

#include "runtime/runtime.hpp"
#include "runtime/thread_context.hpp"

namespace orvane::py {

void wait_for_run(RunEvents& events, const FragmentSink* deliver) {
  // On a runtime worker the wait is refused at once with the panic exception rather than blocking
  // that thread.
  if (in_async_context()) throw Panic(NestedBlockOnError().what());
  // Whatever ends the wait early (a signal handler's exception, a failing sink) abandons the run.
  struct CancelUnlessFinished {
    RunEvents& events;
    bool finished = false;
    ~CancelUnlessFinished() {
      // This fires on any early exit, whether from a throwing sink or a signal handler's
      // exception, so an abandoned run is cancelled rather than left running.
      if (!finished) events.cancel();
    }
  } guard{events};
  while (true) {
    RunEvents::Batch batch;
    {
      // The lock is released only for the wait itself, so fragments go to the sink with the lock
      // held.
      GilRelease unlocked;
      batch = events.wait_for(kSignalCheckInterval);
    }
    if (deliver != nullptr) {
      for (const std::string& fragment : batch.fragments) (*deliver)(fragment);
    }
    // Signals are checked after the batch is delivered, so fragments already taken reach the sink
    // before an interrupt ends the wait.
    if (PyErr_CheckSignals() != 0) throw ErrorAlreadySet{};
    if (batch.finished) {
      guard.finished = true;
      return;
    }
  }
}

RunEvents::Batch wait_for_batch(RunEvents& events) {
  if (in_async_context()) throw Panic(NestedBlockOnError().what());
  while (true) {
    RunEvents::Batch batch;
    {
      GilRelease unlocked;
      batch = events.wait_for(kSignalCheckInterval);
    }
    if (PyErr_CheckSignals() != 0) {
      // There is no guard here, so this is the only place the run is cancelled before the
      // exception leaves.
      events.cancel();
      throw ErrorAlreadySet{};
    }
    // A timeout with nothing new returns an empty, unfinished batch; it loops instead of being
    // handed back.
    if (!batch.fragments.empty() || batch.finished) return batch;
  }
}

}  // namespace orvane::py
