// JSON helpers shared by the core: compact writing of generic values (keys sorted, as nlohmann's
// default object keeps them) and readable error texts.
#pragma once

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace orvane {

using Json = nlohmann::json;

// The compact text of a generic value (no whitespace, object keys in ascending byte order).
// Invalid UTF-8 inside strings is replaced with U+FFFD instead of failing.
std::string dump_compact(const Json& value);

// The text of a JSON library error without its "[json.exception.*] " tag, for example
// "parse error at line 1, column 2: syntax error while parsing value - invalid literal; ...".
std::string json_error_text(const std::exception& error);

}  // namespace orvane
