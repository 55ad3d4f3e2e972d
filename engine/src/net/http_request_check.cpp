/*
 * Checks a request before it is sent. The URL must parse with libcurl's URL API exactly as written
 * and must name the http or https scheme. No header name or value may contain CR, LF or NUL.
 * check_http_request runs the URL check first and then scans the headers in order, returning the
 * first refusal it meets. Every refusal goes through refusal(), so all failures share one prefix.
 */
#include "net/http_request_check.hpp"

#include <curl/curl.h>

#include <memory>
#include <string>

namespace orvane {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

std::string refusal(std::string_view url, std::string_view reason) {
  return "error sending request for url (" + std::string(url) + "): " + std::string(reason);
}

// The explicit length 3 makes the NUL part of the searched set; a plain literal would be measured
// only up to that NUL.
bool holds_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

}  // namespace

Status check_http_url(std::string_view url) {
  std::unique_ptr<CURLU, UrlHandleDeleter> handle(curl_url());
  if (!handle) return Err(refusal(url, "out of memory"));
  // No CURLU_GUESS_SCHEME: "example.com/v1" is refused instead of becoming http://example.com/v1.
  const std::string text(url);
  if (CURLUcode code = curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0); code != CURLUE_OK) {
    return Err(refusal(url, std::string("invalid URL: ") + curl_url_strerror(code)));
  }
  char* raw_scheme = nullptr;
  if (CURLUcode code = curl_url_get(handle.get(), CURLUPART_SCHEME, &raw_scheme, 0); code != CURLUE_OK) {
    return Err(refusal(url, std::string("invalid URL: ") + curl_url_strerror(code)));
  }
  // curl_url_get allocated this text, so from here on curl_free releases it on every return path.
  std::unique_ptr<char, CurlTextDeleter> scheme(raw_scheme);  // lower case
  const std::string_view name(scheme.get());
  if (name != "http" && name != "https") {
    return Err(refusal(url, "the URL scheme '" + std::string(name) + "' is not allowed (only http and https are)"));
  }
  return {};
}

Status check_http_request(const HttpRequest& request) {
  // A URL refusal is returned as it is, and the headers are not scanned.
  if (Status url = check_http_url(request.url); !url.ok()) return url;
  for (const auto& [name, value] : request.headers) {
    if (holds_line_break(name) || holds_line_break(value)) {
      return Err(refusal(request.url, "header '" + name + "' holds a line break or NUL"));
    }
  }
  return {};
}

}  // namespace orvane
