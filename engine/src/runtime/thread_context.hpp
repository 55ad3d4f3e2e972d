// Marks threads that drive asynchronous work (runtime workers, threads inside block_on), so a
// blocking wait on such a thread is refused instead of deadlocking. Blocking-pool threads are not
// marked: waiting there only parks one pool thread.
#pragma once

namespace orvane {

// True while the current thread drives asynchronous work.
bool in_async_context();

// Marks the current thread as driving asynchronous work for the scope's lifetime. Nests.
class AsyncContextScope {
 public:
  AsyncContextScope();
  ~AsyncContextScope();
  AsyncContextScope(const AsyncContextScope&) = delete;
  AsyncContextScope& operator=(const AsyncContextScope&) = delete;
};

}  // namespace orvane
