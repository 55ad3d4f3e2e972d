// LLMConfig: which chat service an agent talks to — provider family, model, key and the full
// endpoint URL. A plain value; safe to copy and share read-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "conversation/agent_error.hpp"
#include "util/result.hpp"

namespace orvane {

struct LLMConfig {
  std::string base_url;  // the complete URL chat requests are posted to; nothing is appended
  std::string model;
  std::string provider;  // compared byte for byte
  std::optional<std::string> api_key;

  // Provider defaults to "openai". A given `base_url` is used verbatim whatever the provider
  // (then an unknown provider is accepted); otherwise the provider's default endpoint is used,
  // and an unknown provider fails with Internal "Unknown provider: '...'. Known values: ...".
  // Before anything else, a model, provider or key holding a control character fails with
  // Internal carrying check_texts' text: such a text could add request headers of its own.
  static Result<LLMConfig, AgentError> create(std::string model, std::optional<std::string> api_key,
                                              std::optional<std::string> provider,
                                              std::optional<std::string> base_url);

  // "<field> must not contain control characters (found U+XXXX)" for the first of model,
  // api_key and provider that holds one (see util/control_characters.hpp).
  static Status check_texts(std::string_view model, const std::optional<std::string>& api_key,
                            std::string_view provider);
};

}  // namespace orvane
