// Refusing control characters in texts that end up in request lines and headers (keys, model and
// provider names): a CR or LF there would let the text add headers of its own.
#pragma once

#include <optional>
#include <string_view>

#include "util/result.hpp"

namespace orvane {

// The first control character (U+0000-U+001F, U+007F-U+009F) of the UTF-8 `text`, if any.
std::optional<char32_t> first_control_character(std::string_view text);

// Fails with "<field> must not contain control characters (found U+XXXX)" when `text` holds
// one. The text itself is not quoted: it may be a secret.
Status refuse_control_characters(std::string_view field, std::string_view text);

}  // namespace orvane
