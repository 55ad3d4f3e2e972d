// Test tool for tests/test_tokenizer.py: prints, for every Unicode scalar value 0..10FFFF (surrogates
// left out), the code points of lower_case applied to that one character, in hex, one line each.
#include <cstdio>
#include <string>

#include "text/lower_case.hpp"
#include "text/utf8.hpp"
#include "util/console.hpp"

int main() {
  std::string output;
  std::string character;
  char number[16];
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    if (code_point >= 0xD800 && code_point <= 0xDFFF) continue;
    character.clear();
    orvane::append_utf8(character, code_point);
    const std::string lowered = orvane::lower_case(character);
    for (size_t at = 0; at < lowered.size();) {
      const orvane::Utf8Char decoded = orvane::decode_utf8(lowered, at);
      if (at > 0) output.push_back(' ');
      std::snprintf(number, sizeof number, "%X", static_cast<unsigned>(decoded.code_point));
      output += number;
      at += decoded.length;
    }
    output.push_back('\n');
    if (output.size() >= (1 << 16)) {
      orvane::console::out(output);
      output.clear();
    }
  }
  orvane::console::out(output);
  return 0;
}
