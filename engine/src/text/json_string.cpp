/*
 * Decodes a string body that lex_json_string already accepted into its value, copying each run up
 * to the next backslash as it is and replacing each escape. It checks nothing itself: it relies on
 * the lexer having seen complete escapes and matched surrogate pairs.
 */
#include "text/json_string.hpp"

namespace orvane {

void append_decoded_json_string(std::string& out, std::string_view body) {
  using json_string_detail::read_hex4;
  size_t i = 0;
  while (i < body.size()) {
    size_t backslash = body.find('\\', i);
    if (backslash == std::string_view::npos) backslash = body.size();
    out.append(body.substr(i, backslash - i));
    if (backslash == body.size()) break;
    const char kind = body[backslash + 1];
    i = backslash + 2;
    switch (kind) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        const char* at = body.data() + i;
        const char* const end = body.data() + body.size();
        uint32_t unit = 0;
        read_hex4(at, end, unit);
        if (unit >= 0xD800 && unit <= 0xDBFF) {  // the lexer saw its low half follow
          uint32_t low = 0;
          at += 2;
          read_hex4(at, end, low);
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        i = static_cast<size_t>(at - body.data());
        append_utf8(out, unit);
        break;
      }
      default: out.push_back(kind); break;  // '"', '\\', '/'
    }
  }
}

}  // namespace orvane
