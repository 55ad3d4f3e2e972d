/*
 * Builds an LLMConfig from a model, an optional key, an optional provider and an optional
 * endpoint. When no endpoint is given, it is filled from a fixed table of four provider names.
 * create first vets the model, key and provider through check_texts, then resolves the URL, and
 * only then moves the model and key into the result.
 */
#include "llm/llm_config.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "util/control_characters.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kDefaultProvider = "openai";
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kDefaultEndpoints = {{
    {"openai", "https://api.openai.com/v1/chat/completions"},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions"},
    {"ollama", "http://localhost:11434/v1/chat/completions"},
    {"anthropic", "https://api.anthropic.com/v1/messages"},
}};
constexpr std::string_view kUnknownProvider = "Unknown provider: '{}'. Known values: gemini, openai, ollama, anthropic. If you want to use a different provider, specify the base_url manually.";

}  // namespace

Result<LLMConfig, AgentError> LLMConfig::create(std::string model, std::optional<std::string> api_key,
                                                std::optional<std::string> provider,
                                                std::optional<std::string> base_url) {
  LLMConfig config;
  config.provider = provider ? std::move(*provider) : std::string(kDefaultProvider);
  // Runs on the defaulted provider, so an omitted provider is checked as "openai". A
  // control-character failure here is returned before any unknown-provider failure.
  if (Status clean = check_texts(model, api_key, config.provider); !clean.ok()) {
    return Err(AgentError::internal(std::move(clean).error()));
  }
  if (base_url) {
    config.base_url = std::move(*base_url);
  } else {
    // Names are compared byte for byte, so "Gemini" matches no entry. It leaves base_url empty and
    // fails below.
    for (const auto& [name, endpoint] : kDefaultEndpoints) {
      if (name == config.provider) config.base_url = endpoint;
    }
    if (config.base_url.empty()) {
      return Err(AgentError::internal(fill_template(kUnknownProvider, config.provider)));
    }
  }
  // Moved only now, after check_texts has read them through views.
  config.model = std::move(model);
  config.api_key = std::move(api_key);
  return config;
}

Status LLMConfig::check_texts(std::string_view model, const std::optional<std::string>& api_key,
                              std::string_view provider) {
  if (Status clean = refuse_control_characters("model", model); !clean.ok()) return clean;
  if (api_key) {
    if (Status clean = refuse_control_characters("api_key", *api_key); !clean.ok()) return clean;
  }
  return refuse_control_characters("provider", provider);
}

}  // namespace orvane
