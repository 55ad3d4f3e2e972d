/*
 * Runs every libcurl transfer of the process on one background thread. Other threads only queue
 * commands under commands_mutex_ and wake the multi handle. Each pass of the thread's loop applies
 * the queued commands, lets curl perform, turns each finished easy handle into a completion, ends
 * transfers idle past their limit and then polls until the next idle deadline or a wakeup.
 * Completions and expiries end in finish, which records success or a failure text under the
 * transfer's mutex, marks it finished and resumes its waiting consumer. active_ maps each easy
 * handle now in the multi handle to its transfer, and only the thread touches it.
 */
#include "net/curl_driver.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "runtime/per_process.hpp"
#include "util/text_template.hpp"

namespace orvane::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Filled with the idle limit in milliseconds, so an idle limit of 30000 reads "no byte received
// for 30000 milliseconds".
constexpr std::string_view kIdleLimitReached =
    "Timeout was reached (no byte received for {} milliseconds: the idle time limit)";
// Appended to curl's own timeout text in complete, with the connect limit in milliseconds.
constexpr std::string_view kConnectLimitNote = "; the connect time limit is {} milliseconds";
// The longest the thread sleeps without looking at idle transfers or commands.
constexpr std::chrono::milliseconds kLongestPoll{1000};

}  // namespace

// Runs when the last shared owner lets go; active_ and the command queue hold shared_ptrs, so a
// transfer the driver still knows is not destroyed here.
Transfer::~Transfer() {
  if (header_list != nullptr) curl_slist_free_all(header_list);
  if (easy != nullptr) curl_easy_cleanup(easy);  // never part of the multi handle by now
}

Result<CurlDriver*> CurlDriver::instance() {
  // A function-local static, so curl_global_init runs once on the first call; a failure is kept
  // and every later call returns the same error.
  static const CURLcode initialised = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (initialised != CURLE_OK) {
    return Err(std::string("libcurl initialisation failed: ") + curl_easy_strerror(initialised));
  }
  // Never destroyed: threads of the never-ending runtimes may use it during exit. A forked child
  // has no I/O thread, so it makes its own driver and leaves the parent's alone.
  static PerProcess<CurlDriver>* const drivers = std::make_unique<PerProcess<CurlDriver>>().release();
  // The constructor starts a thread, which throws std::system_error when none can be started; that
  // becomes an error result instead of escaping.
  try {
    return &drivers->get([] { return std::make_unique<CurlDriver>(); });
  } catch (const std::system_error& error) {
    return Err(std::string("libcurl I/O thread could not be started: ") + error.what());
  }
}

// multi_ is declared before thread_, so the multi handle exists before run starts using it.
CurlDriver::CurlDriver() : multi_(curl_multi_init()) {
  thread_ = std::thread([this] { run(); });
}

CurlDriver::~CurlDriver() {
  // Not reached in practice (see instance()); kept correct for completeness.
  if (thread_.joinable()) thread_.detach();
}

// These only queue a command; the add, resume or removal happens later on the I/O thread, after
// the call has returned.
void CurlDriver::add(std::shared_ptr<Transfer> transfer) { post(Command::Add, std::move(transfer)); }
void CurlDriver::unpause(std::shared_ptr<Transfer> transfer) { post(Command::Unpause, std::move(transfer)); }
void CurlDriver::cancel(std::shared_ptr<Transfer> transfer) { post(Command::Cancel, std::move(transfer)); }

void CurlDriver::post(Command command, std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(commands_mutex_);
    commands_.emplace_back(command, std::move(transfer));
  }
  // Called outside the lock; it interrupts curl_multi_poll so the loop picks up the command
  // without waiting out the poll timeout.
  curl_multi_wakeup(multi_);
}

void CurlDriver::apply_commands() {
  // Swapping the whole queue out lets callers keep posting while the batch runs, and no curl call
  // is made with commands_mutex_ held.
  std::deque<std::pair<Command, std::shared_ptr<Transfer>>> pending;
  {
    std::lock_guard lock(commands_mutex_);
    pending.swap(commands_);
  }
  for (auto& [command, transfer] : pending) {
    switch (command) {
      case Command::Add:
        // A handle the multi handle refuses never enters active_; its consumer is woken at once
        // with the failure.
        if (CURLMcode code = curl_multi_add_handle(multi_, transfer->easy); code != CURLM_OK) {
          std::lock_guard lock(transfer->mutex);
          transfer->failure = std::string("could not start the transfer: ") + curl_multi_strerror(code);
          transfer->finished = true;
          transfer->wake_locked();
        } else {
          // The idle clock starts at the add, so a server that never answers is measured from
          // here.
          transfer->last_received = Clock::now();
          active_[transfer->easy] = transfer;
        }
        break;
      case Command::Unpause:
        // A transfer that already completed, expired or was cancelled is no longer in active_, so
        // a late unpause is ignored.
        if (active_.count(transfer->easy) != 0) {
          {
            std::lock_guard lock(transfer->mutex);
            transfer->paused = false;
            transfer->unpause_requested = false;
          }
          transfer->last_received = Clock::now();  // the wait was the consumer's, not the server's
          curl_easy_pause(transfer->easy, CURLPAUSE_CONT);  // may deliver held data right here
        }
        break;
      case Command::Cancel:
        // Cancelling an ended transfer does nothing; otherwise the handle is removed without
        // finish, so no failure is recorded and no waiter is woken.
        if (active_.erase(transfer->easy) != 0) curl_multi_remove_handle(multi_, transfer->easy);
        break;
    }
  }
}

// Called for each CURLMSG_DONE message; a handle missing from active_ (already expired or
// cancelled) is ignored.
void CurlDriver::complete(CURL* easy, CURLcode code) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  // Moved out before the erase, so the transfer stays alive through finish.
  std::shared_ptr<Transfer> transfer = std::move(found->second);
  active_.erase(found);
  if (code == CURLE_OK) {
    finish(std::move(transfer), std::nullopt);
    return;
  }
  std::string reason = curl_easy_strerror(code);
  // error_buffer holds curl's detail text for this failure; when it is not empty it follows the
  // generic text in parentheses.
  if (transfer->error_buffer[0] != '\0') reason.append(" (").append(transfer->error_buffer).append(")");
  // Without an overall limit, only connecting can time out in curl itself.
  if (code == CURLE_OPERATION_TIMEDOUT) reason += fill_template(kConnectLimitNote, std::to_string(transfer->connect_limit.count()));
  finish(std::move(transfer), std::move(reason));
}

// On expiry this stops a transfer that is still running; after a DONE message it only detaches the
// handle.
void CurlDriver::finish(std::shared_ptr<Transfer> transfer, std::optional<std::string> reason) {
  curl_multi_remove_handle(multi_, transfer->easy);
  std::lock_guard lock(transfer->mutex);
  if (!reason) {
    // A success with no head published yet takes the status from curl and the last header block's
    // fields, so a successful transfer always presents a head.
    if (!transfer->head_ready) {
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->status);
      transfer->content_type = transfer->block_content_type;
      transfer->content_length = transfer->block_content_length;
      transfer->head_ready = true;
    }
  } else {
    // The prefix separates a failure during the body from one before any head; send reports the
    // second kind and next_chunk the first.
    transfer->failure = transfer->head_ready ? "error reading response body: " + *reason
                                             : "error sending request for url (" + transfer->url + "): " + *reason;
  }
  transfer->finished = true;
  transfer->wake_locked();
}

// Example: with idle limits of 5000 ms and 3000 ms, idle for 4200 ms and 1000 ms, neither expires
// and the result is min(1000, 800, 2000) = 800 ms.
std::chrono::milliseconds CurlDriver::expire_idle_transfers() {
  const Clock::time_point now = Clock::now();
  auto next_check = kLongestPoll;
  std::vector<std::shared_ptr<Transfer>> expired;
  for (const auto& [easy, transfer] : active_) {
    if (transfer->idle_limit.count() <= 0) continue;
    {
      std::lock_guard lock(transfer->mutex);
      if (transfer->paused) continue;  // the consumer is behind: the server is not idle
    }
    const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->last_received);
    if (idle >= transfer->idle_limit) expired.push_back(transfer);
    else next_check = std::min(next_check, transfer->idle_limit - idle);
  }
  // Collected first and erased here, because erasing from active_ inside the range-for above would
  // invalidate its iterator.
  for (auto& transfer : expired) {
    active_.erase(transfer->easy);
    std::string reason = fill_template(kIdleLimitReached, std::to_string(transfer->idle_limit.count()));
    finish(std::move(transfer), std::move(reason));
  }
  // Keeps the poll timeout at least 1 ms.
  return std::max(next_check, std::chrono::milliseconds(1));
}

// Never returns; each pass applies commands before performing so a new handle starts in the same
// pass.
void CurlDriver::run() {
  while (true) {
    apply_commands();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) complete(message->easy_handle, message->data.result);
    }
    const auto next_check = expire_idle_transfers();
    // Sleeps until socket activity, a wakeup from post, or the next idle deadline; the return code
    // is ignored.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(next_check.count()), nullptr);
  }
}

}  // namespace orvane::detail
