#include "net/curl_driver.hpp"

#include <cstring>

namespace orvane::detail {

Transfer::~Transfer() {
  if (header_list != nullptr) curl_slist_free_all(header_list);
  if (easy != nullptr) curl_easy_cleanup(easy);  // never part of the multi handle by now
}

Result<CurlDriver*> CurlDriver::instance() {
  // Built once and never destroyed: threads of the never-ending runtimes may use it during exit.
  static const Result<CurlDriver*> driver = []() -> Result<CurlDriver*> {
    if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return Err(std::string("libcurl initialisation failed: ") + curl_easy_strerror(code));
    }
    static CurlDriver* const instance = std::make_unique<CurlDriver>().release();
    return instance;
  }();
  return driver;
}

CurlDriver::CurlDriver() : multi_(curl_multi_init()) {
  thread_ = std::thread([this] { run(); });
}

CurlDriver::~CurlDriver() {
  // Not reached in practice (see instance()); kept correct for completeness.
  if (thread_.joinable()) thread_.detach();
}

void CurlDriver::add(std::shared_ptr<Transfer> transfer) { post(Command::Add, std::move(transfer)); }
void CurlDriver::unpause(std::shared_ptr<Transfer> transfer) { post(Command::Unpause, std::move(transfer)); }
void CurlDriver::cancel(std::shared_ptr<Transfer> transfer) { post(Command::Cancel, std::move(transfer)); }

void CurlDriver::post(Command command, std::shared_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(commands_mutex_);
    commands_.emplace_back(command, std::move(transfer));
  }
  curl_multi_wakeup(multi_);
}

void CurlDriver::apply_commands() {
  std::deque<std::pair<Command, std::shared_ptr<Transfer>>> pending;
  {
    std::lock_guard lock(commands_mutex_);
    pending.swap(commands_);
  }
  for (auto& [command, transfer] : pending) {
    switch (command) {
      case Command::Add:
        if (CURLMcode code = curl_multi_add_handle(multi_, transfer->easy); code != CURLM_OK) {
          std::lock_guard lock(transfer->mutex);
          transfer->failure = std::string("could not start the transfer: ") + curl_multi_strerror(code);
          transfer->finished = true;
          transfer->wake_locked();
        } else {
          active_[transfer->easy] = transfer;
        }
        break;
      case Command::Unpause:
        if (active_.count(transfer->easy) != 0) {
          {
            std::lock_guard lock(transfer->mutex);
            transfer->paused = false;
            transfer->unpause_requested = false;
          }
          curl_easy_pause(transfer->easy, CURLPAUSE_CONT);  // may deliver held data right here
        }
        break;
      case Command::Cancel:
        if (active_.erase(transfer->easy) != 0) curl_multi_remove_handle(multi_, transfer->easy);
        break;
    }
  }
}

void CurlDriver::complete(CURL* easy, CURLcode code) {
  auto found = active_.find(easy);
  if (found == active_.end()) return;
  std::shared_ptr<Transfer> transfer = std::move(found->second);
  active_.erase(found);
  curl_multi_remove_handle(multi_, easy);
  std::lock_guard lock(transfer->mutex);
  if (code == CURLE_OK) {
    if (!transfer->head_ready) {
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &transfer->status);
      transfer->content_type = transfer->block_content_type;
      transfer->head_ready = true;
    }
  } else {
    std::string reason = curl_easy_strerror(code);
    if (transfer->error_buffer[0] != '\0') reason.append(" (").append(transfer->error_buffer).append(")");
    transfer->failure = transfer->head_ready ? "error reading response body: " + reason
                                             : "error sending request for url (" + transfer->url + "): " + reason;
  }
  transfer->finished = true;
  transfer->wake_locked();
}

void CurlDriver::run() {
  while (true) {
    apply_commands();
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) complete(message->easy_handle, message->data.result);
    }
    curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
  }
}

}  // namespace orvane::detail
