// UTF-8 helpers for text that arrives from the network: lossy decoding and Unicode-aware trimming.
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD (one per maximal invalid
// subpart, as the Unicode standard recommends). Returns the input unchanged when it is valid.
std::string utf8_lossy(std::string_view bytes);

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// `text` without leading and trailing Unicode white space (White_Space property), for example
// spaces, tabs, CR, LF, NBSP and the ideographic space.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace orvane
