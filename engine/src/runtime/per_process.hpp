// PerProcess<T>: one lazily made T for the current process, remade in a forked child.
//
// The first get() in a process (the original or a forked child) makes the value; later calls
// return it. A child never touches the parent's value nor its lock, which another thread may have
// held at the fork: it makes its own and leaves the parent's leaked. Safe for concurrent use from
// any number of threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "runtime/fork_generation.hpp"

namespace orvane {

template <typename T>
class PerProcess {
 public:
  PerProcess() = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;
  ~PerProcess() {
    Slot* slot = slot_.load(std::memory_order_acquire);
    if (slot == nullptr || slot->generation != fork_generation()) return;  // the parent's: leaked
    std::unique_ptr<Slot> owned(slot);
    std::unique_ptr<T> value(slot->value.load(std::memory_order_acquire));
  }

  // The value of this process, made by `make()` (a std::unique_ptr<T>) on the first call. When
  // `make` throws, nothing is kept and the exception propagates; the next call tries again.
  template <typename Make>
  T& get(Make make) {
    Slot& slot = current_slot();
    if (T* ready = slot.value.load(std::memory_order_acquire)) return *ready;
    std::lock_guard lock(slot.mutex);
    if (T* ready = slot.value.load(std::memory_order_acquire)) return *ready;
    std::unique_ptr<T> made = make();
    T* value = made.release();
    slot.value.store(value, std::memory_order_release);
    return *value;
  }

 private:
  struct Slot {
    explicit Slot(uint64_t made_in) : generation(made_in) {}
    const uint64_t generation;
    std::mutex mutex;  // guards the making only
    std::atomic<T*> value{nullptr};
  };

  Slot& current_slot() {
    const uint64_t generation = fork_generation();
    Slot* slot = slot_.load(std::memory_order_acquire);
    while (slot == nullptr || slot->generation != generation) {
      auto fresh = std::make_unique<Slot>(generation);
      if (slot_.compare_exchange_strong(slot, fresh.get(), std::memory_order_acq_rel)) {
        return *fresh.release();  // a parent's slot it replaced stays leaked
      }
      // Another thread installed a slot first: `slot` now holds it; check its generation again.
    }
    return *slot;
  }

  std::atomic<Slot*> slot_{nullptr};
};

}  // namespace orvane
