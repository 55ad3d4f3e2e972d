// The process's fork generation: 0 in the process that loaded the library, one more in each
// child made by fork().
//
// Threads do not survive fork, so whatever a thread drives (runtimes, the HTTP I/O thread, Redis
// connections) is useless in a child, and a mutex another thread held at the fork stays locked
// there. Objects that own such things remember the generation they were made in and, in a child,
// make fresh ones instead, leaving the parent's untouched (see PerProcess).
#pragma once

#include <cstdint>

namespace orvane {

// The current generation. The first call installs the fork handler that advances it, so call it
// before making anything that depends on it.
uint64_t fork_generation();

}  // namespace orvane
