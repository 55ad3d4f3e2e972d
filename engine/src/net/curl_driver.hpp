// CurlDriver: the process-wide libcurl multi handle and the one thread that drives it.
//
// Coroutines hand transfers in (add), ask for paused transfers to resume (unpause) or give them
// up (cancel); the thread performs them with curl_multi_poll and is woken with
// curl_multi_wakeup. No curl call on a transfer happens off this thread. The thread also ends
// transfers that have received nothing for their idle limit. The driver lives for the whole
// process (runtime threads may still use it while the process exits); a forked child makes its
// own on first use.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "runtime/suspend.hpp"
#include "util/result.hpp"

namespace orvane::detail {

// One request/response exchange, shared by the I/O thread and the consuming coroutine.
struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer();

  // Set up before the transfer is added; touched afterwards only by the I/O thread.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;
  std::string request_body;
  char error_buffer[CURL_ERROR_SIZE] = {};
  long block_status = 0;          // status line of the header block being read
  bool block_has_location = false;
  std::string block_content_type;  // ... and its Content-Type
  std::optional<size_t> block_content_length;  // ... and its Content-Length, when it has one
  std::chrono::milliseconds connect_limit{0};            // named in the error text when it expires
  std::chrono::milliseconds idle_limit{0};               // 0: none
  std::chrono::steady_clock::time_point last_received;  // start, last byte, or last unpause

  // Shared state, under `mutex`.
  std::mutex mutex;
  bool head_ready = false;
  long status = 0;
  std::string content_type;  // of the final response; set with head_ready
  std::optional<size_t> content_length;  // of the final response (as sent, maybe compressed); set with head_ready
  std::deque<std::string> chunks;
  size_t buffered = 0;
  bool paused = false;            // the write callback refused data until unpaused
  bool unpause_requested = false;
  bool finished = false;
  std::optional<std::string> failure;  // transport error text
  Resume waiter;                  // the consumer waiting for a head, a chunk or the end

  void wake_locked() {
    if (waiter) {
      Resume resume = std::move(waiter);
      waiter = nullptr;
      resume();
    }
  }
};

class CurlDriver {
 public:
  // The driver, starting its thread on first use; an error when libcurl cannot be initialised.
  static Result<CurlDriver*> instance();

  void add(std::shared_ptr<Transfer> transfer);
  void unpause(std::shared_ptr<Transfer> transfer);
  void cancel(std::shared_ptr<Transfer> transfer);

  CurlDriver();
  ~CurlDriver();

 private:
  enum class Command { Add, Unpause, Cancel };
  void post(Command command, std::shared_ptr<Transfer> transfer);
  void run();
  void apply_commands();
  void complete(CURL* easy, CURLcode code);
  // Ends the transfers idle past their limit; returns how long until the next one could be.
  std::chrono::milliseconds expire_idle_transfers();
  // Detaches `transfer` from the multi handle and wakes its consumer with `failure` (none: success).
  void finish(std::shared_ptr<Transfer> transfer, std::optional<std::string> reason);

  CURLM* multi_ = nullptr;
  std::mutex commands_mutex_;
  std::deque<std::pair<Command, std::shared_ptr<Transfer>>> commands_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::thread thread_;
};

}  // namespace orvane::detail
