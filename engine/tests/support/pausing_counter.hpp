// A one-token-per-byte counter whose first call blocks until the test lets it go, so that a test
// can act between a pruning pass's read and its write-back: the interleaving is forced, not hoped
// for. The counter shares the gate, so a test that fails early (destroying this object, which
// lets go) leaves nothing dangling.
#pragma once

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string_view>

#include "memory/pruning.hpp"

namespace orvane::testing {

class PausingCounter {
 public:
  ~PausingCounter() { let_go(); }

  TokenCounterFactory factory() {
    return [gate = gate_]() -> Result<TokenCounter> {
      return TokenCounter([gate](std::string_view text) {
        if (!gate->paused_once.exchange(true)) {
          gate->entered.set_value();
          gate->released.wait();
        }
        return text.size();
      });
    };
  }
  bool wait_until_counting() {
    return gate_->entered_seen.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  void let_go() {
    if (!gate_->let_go.exchange(true)) gate_->release.set_value();
  }

 private:
  struct Gate {
    std::promise<void> entered;
    std::future<void> entered_seen = entered.get_future();
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> paused_once{false};
    std::atomic<bool> let_go{false};
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace orvane::testing
