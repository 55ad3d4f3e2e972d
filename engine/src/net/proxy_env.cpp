/*
 * Picks proxy settings for a URL from environment variables. The scheme, which is the lower-cased
 * text before "://", selects the http or https pair of variables, and all_proxy fills in when that
 * pair gives nothing. no_proxy is read for every URL. A variable set to empty counts as unset, so
 * the other spelling is tried.
 */
#include "net/proxy_env.hpp"

#include <cctype>
#include <cstdlib>

namespace orvane {
namespace {

std::string env_either(const char* lower, const char* upper) {
  if (const char* value = std::getenv(lower); value != nullptr && *value != '\0') return value;
  if (const char* value = std::getenv(upper); value != nullptr && *value != '\0') return value;
  return {};
}

std::string scheme_of(std::string_view url) {
  auto colon = url.find("://");
  // Without "://" the scheme is empty, so only all_proxy can supply a proxy.
  if (colon == std::string_view::npos) return {};
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

}  // namespace

ProxySettings proxy_for_url(std::string_view url) {
  ProxySettings settings;
  std::string scheme = scheme_of(url);
  if (scheme == "http") settings.proxy = env_either("http_proxy", "HTTP_PROXY");
  else if (scheme == "https") settings.proxy = env_either("https_proxy", "HTTPS_PROXY");
  if (settings.proxy.empty()) settings.proxy = env_either("all_proxy", "ALL_PROXY");
  settings.no_proxy = env_either("no_proxy", "NO_PROXY");
  return settings;
}

}  // namespace orvane
