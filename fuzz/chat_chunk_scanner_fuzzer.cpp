// The fast chunk scan against the DOM parser: whatever the scan accepts, the DOM parser must
// accept too and read the same fields from.
#include <string>

#include "fuzz_support.hpp"
#include "llm/chat_chunk_scanner.hpp"
#include "text/json_string.hpp"
#include "util/json.hpp"

namespace {

using orvane::Json;

// The scanner's fields hold raw JSON string bodies with their escapes still in place. This decodes
// one so it can be compared with the DOM's value.
std::string decoded(std::string_view body) {
  std::string out;
  orvane::append_decoded_json_string(out, body);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  auto scanned = orvane::scan_chat_chunk(payload);
  // The scan may reject more than the DOM parser does; only accepted inputs are compared.
  if (!scanned) return 0;
  Json value;
  try {
    value = Json::parse(payload);
  } catch (const Json::exception&) {
    FUZZ_CHECK(!"the scan accepted what the DOM parser rejects");
  }
  FUZZ_CHECK(scanned->is_object == value.is_object());
  // The remaining fields only mean something for an object, so a scan result that is not an object
  // is checked no further.
  if (!value.is_object()) return 0;
  FUZZ_CHECK(scanned->has_error == value.contains("error"));

  bool has_finish_reason = false, has_delta = false, has_content = false;
  std::string finish_reason, content;
  Json tool_calls;
  auto choices = value.find("choices");
  // Only the first choice is read, and only when it is an object. The scan's flags must agree with
  // this same reading.
  if (choices != value.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
    const Json& choice = choices->front();
    if (auto reason = choice.find("finish_reason"); reason != choice.end() && reason->is_string()) {
      has_finish_reason = true;
      finish_reason = reason->get<std::string>();
    }
    if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
      has_delta = true;
      if (auto text = delta->find("content"); text != delta->end() && text->is_string()) {
        has_content = true;
        content = text->get<std::string>();
      }
      if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) tool_calls = *calls;
    }
  }
  FUZZ_CHECK(scanned->has_finish_reason == has_finish_reason);
  if (has_finish_reason) FUZZ_CHECK(decoded(scanned->finish_reason) == finish_reason);
  FUZZ_CHECK(scanned->has_delta == has_delta);
  FUZZ_CHECK(scanned->has_content == has_content);
  if (has_content) {
    FUZZ_CHECK(decoded(scanned->content) == content);
    // When the scanner reports no escapes in the content, the raw body must already equal the
    // decoded text.
    if (!scanned->content_escaped) FUZZ_CHECK(scanned->content == content);
  }
  // The scanner's tool_calls text is empty exactly when the delta had no tool_calls array.
  // Otherwise it must parse to the same array.
  FUZZ_CHECK(scanned->tool_calls.empty() == tool_calls.is_null());
  if (!tool_calls.is_null()) FUZZ_CHECK(Json::parse(scanned->tool_calls) == tool_calls);
  return 0;
}
