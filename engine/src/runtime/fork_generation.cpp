#include "runtime/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace orvane {
namespace {

std::atomic<uint64_t> generation{0};

// Runs in the child alone, right after fork: only async-signal-safe work here.
void advance_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t fork_generation() {
  static const bool installed = pthread_atfork(nullptr, nullptr, advance_in_child) == 0;
  (void)installed;
  return generation.load(std::memory_order_relaxed);
}

}  // namespace orvane
