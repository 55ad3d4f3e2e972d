// Writing JSON strings by hand for records whose member order is fixed (messages, chunks,
// tasks): the same escaping as the JSON library's compact writer, without building a value.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// Appends `text` as a quoted JSON string: '"' and '\\' escaped, control characters as \b \f \n
// \r \t or \u00XX, everything else (UTF-8 included) copied unchanged.
void append_json_string(std::string& out, std::string_view text);

}  // namespace orvane
