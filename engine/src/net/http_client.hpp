// HttpClient: asynchronous HTTP(S) requests with streamed response bodies, on libcurl.
//
// TLS uses the system's root certificates; connections are kept alive and reused; the proxy
// variables are honoured in both cases (see proxy_env.hpp); redirects are followed, to http and
// https only; every content encoding libcurl supports is offered and decoded. All
// transfers of the process run on one dedicated I/O thread (net/curl_driver), which hands body
// bytes to the waiting coroutine. HttpClient is a small value, safe to share and use from any
// number of threads; an HttpResponse is consumed by one coroutine at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/time_limits.hpp"
#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace orvane {

namespace detail {
struct Transfer;
}

struct HttpRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::string body;
};

struct HttpClientOptions {
  // Connecting must succeed within `limits.connect`; the exchange fails once no byte of the
  // response has arrived for `limits.idle` (a body still arriving is never cut).
  HttpTimeLimits limits = {};
};

class HttpResponse {
 public:
  explicit HttpResponse(std::shared_ptr<detail::Transfer> transfer);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  // Dropping an unfinished response abandons the transfer (its connection is closed).
  ~HttpResponse();

  long status() const;
  // The final response's Content-Type value as sent (parameters included), "" when it had none.
  const std::string& content_type() const;
  // The status with its standard reason phrase, for example "503 Service Unavailable".
  std::string status_text() const;

  // The next piece of the body as it arrived, std::nullopt at its end, or the transport error
  // text ("error reading response body: ...", for example when the idle limit expires).
  Task<Result<std::optional<std::string>>> next_chunk();
  // The rest of the body.
  Task<Result<std::string>> read_all();

 private:
  std::shared_ptr<detail::Transfer> transfer_;
};

class HttpClient {
 public:
  // Fails only when libcurl cannot be initialised.
  static Result<HttpClient> create(HttpClientOptions options = {});

  // Sends the request and waits for the response head. Fails with
  // "error sending request for url (<url>): <reason>" when no head arrives (connection refused,
  // name resolution, TLS, a time limit) or the request is refused unsent (check_http_request: a URL
  // that is invalid or not http/https, a header holding a line break).
  Task<Result<HttpResponse>> send(HttpRequest request) const;

  const HttpClientOptions& options() const { return options_; }

 private:
  explicit HttpClient(HttpClientOptions options) : options_(std::move(options)) {}
  HttpClientOptions options_;
};

}  // namespace orvane
