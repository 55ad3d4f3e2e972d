// The proxy to use for a URL, from the usual environment variables in lower or upper case:
// http_proxy/HTTP_PROXY, https_proxy/HTTPS_PROXY, all_proxy/ALL_PROXY, no_proxy/NO_PROXY.
// (libcurl by itself ignores upper-case HTTP_PROXY, so we read them all ourselves.)
#pragma once

#include <string>
#include <string_view>

namespace orvane {

struct ProxySettings {
  std::string proxy;     // empty: connect directly
  std::string no_proxy;  // hosts that bypass the proxy, in the variable's own syntax
};

// Lower case wins when both spellings are set; the scheme's own variable wins over all_proxy.
ProxySettings proxy_for_url(std::string_view url);

}  // namespace orvane
