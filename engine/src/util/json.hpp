// JSON helpers shared by the core: depth-limited reading of JSON from outside, compact writing
// of generic values (keys sorted, as nlohmann's default object keeps them) and readable error texts.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace orvane {

using Json = nlohmann::json;

// Deepest nesting accepted from outside. The library's writer, copies and comparisons recurse
// once per level, so a deeper value could overflow the stack wherever it travels next.
inline constexpr int kMaxJsonDepth = 128;

// Parses JSON that came from outside (a server, a store, a caller), refusing nesting deeper than
// kMaxJsonDepth before anything is built. Every failure, depth included, throws Json::exception
// (a parse error whose text says where and why). The callback is the library's parser callback.
Json parse_json_limited(std::string_view text, const Json::parser_callback_t& callback = nullptr);

// The byte offset of the bracket that opens level max_depth + 1, if the text nests that deep.
// Exact for valid JSON; for invalid JSON it may report depth where the parser would report syntax.
std::optional<size_t> find_nesting_deeper_than(std::string_view text, int max_depth);

// The compact text of a generic value (no whitespace, object keys in ascending byte order).
// Invalid UTF-8 inside strings is replaced with U+FFFD instead of failing.
std::string dump_compact(const Json& value);

// The text of a JSON library error without its "[json.exception.*] " tag, for example
// "parse error at line 1, column 2: syntax error while parsing value - invalid literal; ...".
std::string json_error_text(const std::exception& error);

}  // namespace orvane
