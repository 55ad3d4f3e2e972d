// Lower case by the Unicode simple lower-case mapping: one code point to one code point, over the
// whole of Unicode, with no context (a final sigma is lower-cased like any other). The table is
// generated (lower_case_table.inc, by scripts/gen_char_classes.py).
#pragma once

#include <string>
#include <string_view>

namespace orvane {

// The simple lower-case mapping of one code point; code points without one map to themselves.
char32_t simple_lower_case(char32_t code_point);

// `text` with every character lower-cased by simple_lower_case; invalid UTF-8 bytes are kept as
// they are.
std::string lower_case(std::string_view text);

}  // namespace orvane
