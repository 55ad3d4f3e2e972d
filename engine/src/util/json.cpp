/*
 * Guards JSON parsing with a cheap bracket count, so nesting beyond kMaxJsonDepth fails as a parse
 * error before any value is built. It also holds compact dumping and stripping the library's tag
 * from error texts.
 */
#include "util/json.hpp"

#include <string_view>

#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kTooDeep = "JSON nested deeper than {} levels";

}  // namespace

std::optional<size_t> find_nesting_deeper_than(std::string_view text, int max_depth) {
  int depth = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    switch (text[at]) {
      case '"':  // skip the string, escapes included, so brackets inside it do not count
        for (++at; at < text.size() && text[at] != '"'; ++at) {
          if (text[at] == '\\') ++at;
        }
        break;
      case '[':
      case '{':
        // With max_depth 2, the text "[[[" reaches depth 3 at the third bracket and returns offset
        // 2.
        if (++depth > max_depth) return at;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

Json parse_json_limited(std::string_view text, const Json::parser_callback_t& callback) {
  if (auto too_deep = find_nesting_deeper_than(text, kMaxJsonDepth)) {
    // Adding one turns the zero-based offset into the number of bytes read up to and including the
    // offending bracket.
    throw Json::parse_error::create(101, *too_deep + 1, fill_template(kTooDeep, std::to_string(kMaxJsonDepth)),
                                    nullptr);
  }
  return Json::parse(text, callback);
}

std::string dump_compact(const Json& value) {
  // Indent -1 means no whitespace, and false keeps non-ASCII UTF-8 unescaped.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string json_error_text(const std::exception& error) {
  std::string_view text = error.what();
  // Texts without the tag, or without the "] " that ends it, are returned whole.
  if (text.starts_with("[json.exception.")) {
    if (auto close = text.find("] "); close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  return std::string(text);
}

}  // namespace orvane
