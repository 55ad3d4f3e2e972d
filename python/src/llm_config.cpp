// LLMConfig: converting the constructor's arguments into the core's provider configuration; a
// configuration error becomes RuntimeError with its display text.
#include "llm_config.hpp"

#include <optional>
#include <string>
#include <utility>

namespace orvane::py {
namespace {

using LLMConfigObject = Object<LLMConfig>;

// Parses the arguments, checks the texts, then builds the configuration; exceptions thrown inside
// `entry` become a Python exception and a NULL return.
PyObject* llm_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return entry([&] {
    // Only `model` is required, as in the text signature; the other three may be omitted or None.
    Arguments arguments("LLMConfig.__new__", {"model", "api_key", "provider", "base_url"}, 1);
    arguments.parse(args, kwargs);
    std::string model = to_text(arguments[0], "model");
    std::optional<std::string> api_key = to_optional_text(arguments[1], "api_key");
    std::optional<std::string> provider = to_optional_text(arguments[2], "provider");
    std::optional<std::string> base_url = to_optional_text(arguments[3], "base_url");
    // Text checks run before `create`, so they raise ValueError, while `create`'s failures raise
    // RuntimeError; an absent provider is checked as empty text.
    if (Status clean = LLMConfig::check_texts(model, api_key, provider.value_or("")); !clean.ok()) {
      raise(PyExc_ValueError, clean.error());
    }
    Result<LLMConfig, AgentError> config =
        LLMConfig::create(std::move(model), std::move(api_key), std::move(provider), std::move(base_url));
    if (!config.ok()) raise(PyExc_RuntimeError, config.error().display());
    // The configuration is moved into the new object of `type`, the class `__new__` was called on.
    return LLMConfigObject::create(type, std::move(config.value())).release();
  });
}

BindingClass<LLMConfig> llm_config_class("_orvane.LLMConfig",
                                         "LLMConfig(model, api_key=None, provider=None, base_url=None)\n--\n\n",
                                         llm_config_new, nullptr);

}  // namespace

PyTypeObject* llm_config_type() { return llm_config_class.type(); }

BorrowFlag& llm_config_borrow(PyObject* config) { return LLMConfigObject::from(config)->borrow; }

// Returns a reference into the object, so it is valid only while the caller keeps `config` alive.
const LLMConfig& llm_config_of(PyObject* config) { return LLMConfigObject::from(config)->value(); }

}  // namespace orvane::py
