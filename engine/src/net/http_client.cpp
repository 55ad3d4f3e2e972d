/*
 * Turns an HttpRequest into a configured libcurl easy handle, hands it to the shared CurlDriver
 * and lets coroutines read the reply. The curl callbacks run on the driver's thread: on_header
 * tracks the current header block and publishes the final response's head, and on_body queues body
 * pieces and pauses the transfer once too much is waiting. HttpClient::send waits until a head or
 * an ending is published. HttpResponse then drains the queued pieces with next_chunk, asking the
 * driver to unpause once the backlog falls, and cancels an unfinished transfer when it is dropped.
 * Every handoff goes through the transfer's mutex and its single waiter.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>

#include "net/curl_driver.hpp"
#include "net/http_request_check.hpp"
#include "net/http_status.hpp"
#include "net/proxy_env.hpp"

namespace orvane {
namespace {

using detail::CurlDriver;
using detail::Transfer;

// Flow control: the I/O thread stops reading a body when this much waits for the consumer,
// and reading resumes once the consumer has taken it below the low mark.
constexpr size_t kPauseAbove = 4u << 20;
// Between the marks the transfer stays paused: it pauses with 4 MiB waiting and resumes only when
// next_chunk leaves under 1 MiB, so pausing is not toggled on every piece.
constexpr size_t kResumeBelow = 1u << 20;
// Curl fails the transfer once a redirect chain goes past this many hops.
constexpr long kMaxRedirects = 10;
constexpr long kReadBuffer = 64 * 1024;
// read_all reserves the announced body length up to this much; a larger claim grows as it comes.
constexpr size_t kMostReserved = 256u << 20;

// Strips leading blanks and the trailing blanks and line ending curl passes with each header line,
// so " text/html\r\n" becomes "text/html".
std::string trim_header_value(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n')) {
    value.remove_suffix(1);
  }
  return std::string(value);
}

// The head of a response curl follows (a redirect status with a Location header) is not published,
// since another header block comes after it.
bool is_followed_redirect(long status, bool has_location) {
  return has_location && (status == 301 || status == 302 || status == 303 || status == 307 || status == 308);
}

// Curl calls this once per header line, for every interim and redirect block too; the block_
// fields describe only the latest block and are reset at each status line.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_received = std::chrono::steady_clock::now();
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    transfer->block_has_location = false;
    transfer->block_status = 0;
    transfer->block_content_type.clear();
    transfer->block_content_length.reset();
    auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // Parses the number after the first space, so "HTTP/1.1 200 OK" gives 200; a failed parse
      // leaves 0, and such a block is never published.
      std::from_chars(line.data() + space + 1, line.data() + line.size(), transfer->block_status);
    }
  } else if (line.size() >= 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    transfer->block_has_location = true;
  } else if (line.size() >= 13 && strncasecmp(line.data(), "content-type:", 13) == 0) {
    transfer->block_content_type = trim_header_value(line.substr(13));
  } else if (line.size() >= 15 && strncasecmp(line.data(), "content-length:", 15) == 0) {
    const std::string value = trim_header_value(line.substr(15));
    size_t length = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
    // Only a value made wholly of digits that fits size_t is kept; "12abc" or an overflowing
    // number leaves no length.
    if (error == std::errc() && end == value.data() + value.size()) transfer->block_content_length = length;
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a block: 1xx blocks and followed redirects are skipped, the first other
    // block becomes the head, and head_ready keeps any later block from replacing it.
    long status = transfer->block_status;
    if (status >= 200 && !is_followed_redirect(status, transfer->block_has_location)) {
      std::lock_guard lock(transfer->mutex);
      if (!transfer->head_ready) {
        transfer->status = status;
        transfer->content_type = transfer->block_content_type;
        transfer->content_length = transfer->block_content_length;
        transfer->head_ready = true;
        transfer->wake_locked();
      }
    }
  }
  // Returning fewer bytes than given would make curl fail the transfer.
  return size * count;
}

// Runs on the I/O thread for each piece of the decoded body.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->last_received = std::chrono::steady_clock::now();
  size_t bytes = size * count;
  std::lock_guard lock(transfer->mutex);
  // Checked before the piece is added, so the backlog can exceed kPauseAbove by the piece that
  // crossed it.
  if (transfer->buffered >= kPauseAbove) {
    transfer->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl keeps these bytes and delivers them again on unpause
  }
  // Body bytes can arrive with no head published by on_header; the head is then taken from curl's
  // status and the latest block before the first piece is queued.
  if (!transfer->head_ready) {
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &transfer->status);
    transfer->content_type = transfer->block_content_type;
    transfer->content_length = transfer->block_content_length;
    transfer->head_ready = true;
  }
  transfer->chunks.emplace_back(data, bytes);
  transfer->buffered += bytes;
  transfer->wake_locked();
  return bytes;
}

// The Transfer pointer is curl's private, header and write data, so every callback reaches the
// transfer without a lookup.
Result<std::shared_ptr<Transfer>> make_transfer(HttpRequest request, const HttpClientOptions& options) {
  auto transfer = std::make_shared<Transfer>();
  transfer->easy = curl_easy_init();
  // On this early return the transfer's destructor frees what was set up; easy is null, so nothing
  // is cleaned up twice.
  if (transfer->easy == nullptr) return Err("error sending request for url (" + request.url + "): curl_easy_init failed");
  transfer->url = std::move(request.url);
  transfer->request_body = std::move(request.body);
  CURL* easy = transfer->easy;
  curl_easy_setopt(easy, CURLOPT_URL, transfer->url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_buffer);
  // Curl must not use signals for its timeouts in a process with several threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
  // Large replies (embeddings) arrive in fewer, larger pieces: fewer hand-offs to the consumer.
  // Still under malloc's mmap threshold, so each piece comes from the heap, not fresh pages.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBuffer);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Headers from a proxy CONNECT reply never reach on_header, so a proxy's "200 Connection
  // established" block cannot become the head.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Only the web's own protocols, also after a redirect: never file:, which would read local files.
#if LIBCURL_VERSION_NUM >= 0x075500
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
  // Older libcurl: the same http/https restriction through bitmasks.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
  // "" offers every encoding this libcurl decodes (gzip, ...) and decodes the reply accordingly.
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  // No overall limit: a reply may take as long as its server keeps sending (see net/time_limits).
  transfer->connect_limit = options.limits.connect;
  transfer->idle_limit = options.limits.idle;
  // Only connecting has a curl timeout; the idle limit is enforced by the driver's
  // expire_idle_transfers.
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.limits.connect.count()));
  // POST always sends the body, even an empty one; other verbs besides GET go as custom requests
  // with a body only when one is given; a GET sends none.
  if (request.method == "POST") {
    // CURLOPT_POSTFIELDS keeps the pointer without copying, so the body must live in the transfer
    // as long as the handle does.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
  } else if (request.method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!transfer->request_body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->request_body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->request_body.size()));
    }
  }
  // Resolved per URL, so each request gets the proxy and exclusions that apply to its host.
  ProxySettings proxy = proxy_for_url(transfer->url);
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.proxy.c_str());  // "" disables curl's own env lookup
  if (!proxy.no_proxy.empty()) curl_easy_setopt(easy, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
  for (const auto& [name, value] : request.headers) {
    std::string line = name + ": " + value;
    // curl_slist_append copies each line; the list is freed in Transfer's destructor.
    transfer->header_list = curl_slist_append(transfer->header_list, line.c_str());
  }
  // No "Expect: 100-continue" round trip for large bodies.
  transfer->header_list = curl_slist_append(transfer->header_list, "Expect:");
  // Curl keeps this list pointer, so the list must live in the transfer rather than in this
  // function.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->header_list);
  return transfer;
}

}  // namespace

HttpResponse::HttpResponse(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
// The old transfer moves into a temporary whose destructor cancels it if unfinished, before this
// object takes the other's transfer.
HttpResponse& HttpResponse::operator=(HttpResponse&& other) noexcept {
  if (this != &other) {
    HttpResponse dropped(std::move(*this));
    transfer_ = std::move(other.transfer_);
  }
  return *this;
}

// A moved-from response has no transfer and does nothing; a finished one needs no cancel, and
// without a driver nothing is cancelled.
HttpResponse::~HttpResponse() {
  if (!transfer_) return;
  bool finished;
  {
    std::lock_guard lock(transfer_->mutex);
    finished = transfer_->finished;
  }
  if (!finished) {
    if (auto driver = CurlDriver::instance(); driver.ok()) (*driver)->cancel(std::move(transfer_));
  }
}

// Read without the mutex: send hands out a response only after seeing head_ready under the lock,
// and status is not changed after that.
long HttpResponse::status() const { return transfer_->status; }
const std::string& HttpResponse::content_type() const { return transfer_->content_type; }
std::string HttpResponse::status_text() const { return http_status_text(transfer_->status); }

// Queued pieces come first even after the transfer ended, so a failure is reported only once every
// received byte has been taken.
Task<Result<std::optional<std::string>>> HttpResponse::next_chunk() {
  Transfer* transfer = transfer_.get();
  while (true) {
    bool resume_reading = false;
    {
      std::lock_guard lock(transfer->mutex);
      if (!transfer->chunks.empty()) {
        std::string chunk = std::move(transfer->chunks.front());
        transfer->chunks.pop_front();
        transfer->buffered -= chunk.size();
        // unpause_requested keeps a single unpause in flight until the driver resumes the handle
        // and clears both flags.
        if (transfer->paused && !transfer->unpause_requested && transfer->buffered < kResumeBelow) {
          transfer->unpause_requested = true;
          resume_reading = true;
        }
        if (resume_reading) {
          if (auto driver = CurlDriver::instance(); driver.ok()) (*driver)->unpause(transfer_);
        }
        co_return std::optional<std::string>(std::move(chunk));
      }
      if (transfer->finished) {
        if (transfer->failure) co_return Err(*transfer->failure);
        co_return std::optional<std::string>();
      }
    }
    // The callback checks again under the lock, so a piece or ending that arrived after the lock
    // above was released is not missed; otherwise the resume waits in waiter for wake_locked.
    co_await suspend_cancellable([transfer](Resume resume) {
      std::lock_guard lock(transfer->mutex);
      if (!transfer->chunks.empty() || transfer->finished) {
        resume();
      } else {
        transfer->waiter = std::move(resume);
      }
    });
  }
}

// Example: a Content-Length of 1 GiB reserves 256 MiB and the body grows past it; the length is as
// sent, so a compressed body may decode larger than the reservation.
Task<Result<std::string>> HttpResponse::read_all() {
  std::string body;
  {
    std::lock_guard lock(transfer_->mutex);
    // One allocation for an announced body, rather than growing by copies and fresh pages.
    if (transfer_->content_length) body.reserve(std::min(*transfer_->content_length, kMostReserved));
  }
  while (true) {
    auto chunk = co_await next_chunk();
    if (!chunk.ok()) co_return Err(std::move(chunk).error());
    if (!chunk.value()) co_return body;
    body.append(*chunk.value());
  }
}

// Reports a libcurl failure at creation; send still checks again on every call.
Result<HttpClient> HttpClient::create(HttpClientOptions options) {
  auto driver = CurlDriver::instance();
  if (!driver.ok()) return Err(driver.error());
  return HttpClient(std::move(options));
}

// Checks the request before any curl handle exists, so a refused request never reaches the driver.
Task<Result<HttpResponse>> HttpClient::send(HttpRequest request) const {
  if (Status checked = check_http_request(request); !checked.ok()) co_return Err(std::move(checked).error());
  auto driver = CurlDriver::instance();
  if (!driver.ok()) co_return Err(driver.error());
  auto made = make_transfer(std::move(request), options_);
  if (!made.ok()) co_return Err(std::move(made).error());
  std::shared_ptr<Transfer> transfer = std::move(made).value();
  // The lambda below captures this raw pointer because transfer is moved into response, which
  // keeps it alive across the wait.
  Transfer* raw = transfer.get();
  (*driver)->add(transfer);
  // Owns the transfer from here: when a cancelled run unwinds this frame, the transfer is
  // abandoned and its connection closed.
  HttpResponse response(std::move(transfer));
  co_await suspend_cancellable([raw](Resume resume) {
    std::lock_guard lock(raw->mutex);
    if (raw->head_ready || raw->finished) {
      resume();
    } else {
      raw->waiter = std::move(resume);
    }
  });
  {
    std::lock_guard lock(raw->mutex);
    // Without a head the transfer has ended in failure; finish's text starts "error sending
    // request for url (...)", and the fallback covers an ending with neither head nor failure.
    if (!raw->head_ready) co_return Err(raw->failure.value_or("error sending request: no response"));
  }
  // The head is ready; the body is read through the returned response.
  co_return std::move(response);
}

}  // namespace orvane
