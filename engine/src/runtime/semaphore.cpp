/*
 * Free permits are counted in State::available, and each Permit shares the State, so giving a
 * permit back works even after the AsyncSemaphore is gone. acquire() first tries try_acquire() and
 * otherwise parks a Waiter with a shared granted flag. release() hands a permit straight to the
 * oldest waiter by setting that flag, without raising available, so a newcomer cannot take it
 * first. close() resumes every waiter with the flag still false.
 */
#include "runtime/semaphore.hpp"

namespace orvane {

namespace {
constexpr const char* kClosedText = "semaphore closed";
}

AsyncSemaphore::Permit& AsyncSemaphore::Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    // The permit this object holds is given back before it takes over the other's.
    if (state_) state_->release();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncSemaphore::Permit::~Permit() {
  if (state_) state_->release();
}

void AsyncSemaphore::State::release() {
  std::lock_guard lock(mutex);
  // After close() the queue has been emptied, so a returned permit goes back to the count.
  if (!waiters.empty() && !closed) {
    // Hand the permit straight to the oldest waiter.
    Waiter next = std::move(waiters.front());
    waiters.pop_front();
    *next.granted = true;
    next.resume();
    return;
  }
  ++available;
}

AsyncSemaphore::AsyncSemaphore(size_t permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

Task<Result<AsyncSemaphore::Permit>> AsyncSemaphore::acquire() {
  if (auto permit = try_acquire()) co_return std::move(*permit);
  // The flag is shared because the Waiter holding it sits in the State's queue and release()
  // writes through it.
  auto granted = std::make_shared<bool>(false);
  bool closed = false;
  // Lambdas inside co_await expressions capture only references and pointers: GCC 12 may
  // destroy such temporaries twice, which is harmless only when their destructor is trivial.
  State* state = state_.get();
  co_await suspend([&](Resume resume) {
    std::lock_guard lock(state->mutex);
    if (state->closed) {
      closed = true;
      resume();
    } else if (state->available > 0 && state->waiters.empty()) {
      --state->available;
      *granted = true;
      resume();
    } else {
      state->waiters.push_back(Waiter{std::move(resume), granted});
    }
  });
  // A waiter resumed without a grant was taken out of the queue by close().
  if (closed || !*granted) co_return Err(kClosedText);
  co_return Permit(state_);
}

std::optional<Result<AsyncSemaphore::Permit>> AsyncSemaphore::try_acquire() {
  std::lock_guard lock(state_->mutex);
  // Once closed, the closure is reported even when permits are free.
  if (state_->closed) return Result<Permit>(Err(kClosedText));
  if (state_->available == 0 || !state_->waiters.empty()) return std::nullopt;
  --state_->available;
  return Result<Permit>(Permit(state_));
}

void AsyncSemaphore::close() {
  std::deque<Waiter> failed;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    // Waiters are swapped out under the lock and resumed after it is released.
    failed.swap(state_->waiters);
  }
  for (auto& waiter : failed) waiter.resume();  // resumed without a grant: they report the closure
}

size_t AsyncSemaphore::available() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

}  // namespace orvane
