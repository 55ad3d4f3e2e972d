#include "llm/chat_chunk_scanner.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "text/utf8.hpp"

namespace orvane {
namespace {

constexpr std::string_view kErrorKey = "error";
constexpr std::string_view kChoicesKey = "choices";
constexpr std::string_view kDeltaKey = "delta";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kToolCallsKey = "tool_calls";

// Integer digits plus a positive exponent up to this stay far below the double range; longer
// numbers may overflow, which the DOM parser rejects, so they are left to it.
constexpr long kMaxDecimalMagnitude = 300;

// Where a value sits on the path the decoder reads: choices[0].delta.{content,tool_calls}.
enum class Place : uint8_t { Other, Top, Choices, FirstChoice, Delta, Content, ToolCalls };

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Nonzero when some byte of `word` is zero; its lowest set bit marks the first such byte.
constexpr uint64_t zero_bytes(uint64_t word) { return (word - kOnes) & ~word & kHighBits; }

// Nonzero when some byte of `word` needs a closer look inside a string: a quote, a backslash, a
// control character or a non-ASCII byte. The lowest set bit marks the first such byte.
inline uint64_t special_string_bytes(uint64_t word) {
  uint64_t control = (word - 0x20 * kOnes) & ~word & kHighBits;
  return control | (word & kHighBits) | zero_bytes(word ^ ('"' * kOnes)) | zero_bytes(word ^ ('\\' * kOnes));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at `p` (at least 4 readable bytes), or -1.
int hex4(const char* p) {
  int value = 0;
  for (int i = 0; i < 4; ++i) {
    int digit = hex_value(p[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class ChunkScanner {
 public:
  ChunkScanner(std::string_view text, ChatChunkFields& fields)
      : p_(text.data()), end_(text.data() + text.size()), fields_(fields) {}

  bool scan_document() {
    skip_white_space();
    if (!scan_value(Place::Top)) return false;
    skip_white_space();
    return p_ == end_;
  }

 private:
  // Only the four characters the DOM parser skips; anything else between tokens is an error.
  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool scan_value(Place place) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        if (place == Place::Top) fields_.is_object = true;
        if (place == Place::Delta) fields_.has_delta = true;
        return scan_object(place == Place::Top || place == Place::FirstChoice || place == Place::Delta ? place : Place::Other);
      case '[': {
        const char* start = p_;
        if (!scan_array(place == Place::Choices ? place : Place::Other)) return false;
        if (place == Place::ToolCalls) fields_.tool_calls = std::string_view(start, p_ - start);
        return true;
      }
      case '"': {
        std::string_view body;
        bool escaped = false;
        if (!scan_string(body, escaped)) return false;
        if (place == Place::Content) {
          fields_.has_content = true;
          fields_.content = body;
          fields_.content_escaped = escaped;
        }
        return true;
      }
      case 't': return scan_literal("true");
      case 'f': return scan_literal("false");
      case 'n': return scan_literal("null");
      default: return scan_number();
    }
  }

  // `place` is Top, FirstChoice or Delta for the objects whose members are looked up, else Other.
  bool scan_object(Place place) {
    if (++depth_ > kMaxScanDepth) return false;
    ++p_;  // '{'
    skip_white_space();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      --depth_;
      return true;
    }
    while (true) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!scan_string(key, escaped)) return false;
      // An escaped key might spell a looked-up name; comparing decoded keys is not worth it here.
      if (escaped && place != Place::Other) return false;
      skip_white_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_white_space();
      if (!scan_value(member_place(place, key))) return false;
      skip_white_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_white_space();
    }
  }

  // The place of member `key` of an object at `place`. A repeated member replaces the earlier
  // one, so everything read below it is forgotten before its value is scanned.
  Place member_place(Place place, std::string_view key) {
    switch (place) {
      case Place::Top:
        if (key == kErrorKey) fields_.has_error = true;
        if (key != kChoicesKey) return Place::Other;
        fields_.has_delta = false;
        forget_delta_members();
        return Place::Choices;
      case Place::FirstChoice:
        if (key != kDeltaKey) return Place::Other;
        fields_.has_delta = false;
        forget_delta_members();
        return Place::Delta;
      case Place::Delta:
        if (key == kContentKey) {
          fields_.has_content = false;
          fields_.content_escaped = false;
          fields_.content = {};
          return Place::Content;
        }
        if (key == kToolCallsKey) {
          fields_.tool_calls = {};
          return Place::ToolCalls;
        }
        return Place::Other;
      default:
        return Place::Other;
    }
  }

  void forget_delta_members() {
    fields_.has_content = false;
    fields_.content_escaped = false;
    fields_.content = {};
    fields_.tool_calls = {};
  }

  // `place` is Choices for the array whose first element is looked into, else Other.
  bool scan_array(Place place) {
    if (++depth_ > kMaxScanDepth) return false;
    ++p_;  // '['
    skip_white_space();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      --depth_;
      return true;
    }
    Place element_place = place == Place::Choices ? Place::FirstChoice : Place::Other;
    while (true) {
      if (!scan_value(element_place)) return false;
      element_place = Place::Other;
      skip_white_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        --depth_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
      skip_white_space();
    }
  }

  bool scan_literal(std::string_view literal) {
    if (static_cast<size_t>(end_ - p_) < literal.size() || std::memcmp(p_, literal.data(), literal.size()) != 0) {
      return false;
    }
    p_ += literal.size();
    return true;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool scan_number() {
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    long magnitude = 1;
    if (*p_ == '0') {
      ++p_;
    } else {
      const char* digits = p_;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      magnitude = p_ - digits;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      bool negative = false;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) negative = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) return false;
      long exponent = 0;
      while (p_ != end_ && is_digit(*p_)) {
        if (exponent <= kMaxDecimalMagnitude) exponent = exponent * 10 + (*p_ - '0');
        ++p_;
      }
      if (!negative) magnitude += exponent;
    }
    return magnitude <= kMaxDecimalMagnitude;
  }

  // At the opening quote; on success `body` is the raw text between the quotes.
  bool scan_string(std::string_view& body, bool& escaped) {
    const char* start = ++p_;
    while (true) {
      while (end_ - p_ >= 8) {
        uint64_t word;
        std::memcpy(&word, p_, sizeof word);
        uint64_t special = special_string_bytes(word);
        if (special != 0) {
          if constexpr (std::endian::native == std::endian::little) p_ += std::countr_zero(special) / 8;
          break;
        }
        p_ += 8;
      }
      if (p_ == end_) return false;
      auto byte = static_cast<unsigned char>(*p_);
      if (byte == '"') {
        body = std::string_view(start, p_ - start);
        ++p_;
        return true;
      }
      if (byte < 0x20) return false;
      if (byte == '\\') {
        escaped = true;
        if (!scan_escape()) return false;
      } else if (byte >= 0x80) {
        Utf8Char character = decode_utf8(reinterpret_cast<const unsigned char*>(p_), end_ - p_);
        if (character.code_point == Utf8Char::kInvalidCodePoint) return false;
        p_ += character.length;
      } else {
        ++p_;
      }
    }
  }

  // At a backslash inside a string. A lone surrogate is an error for the DOM parser too, but its
  // exact message is left to it.
  bool scan_escape() {
    ++p_;
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p_;
        return true;
      case 'u': {
        ++p_;
        if (end_ - p_ < 4) return false;
        int unit = hex4(p_);
        if (unit < 0) return false;
        p_ += 4;
        if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
        if (unit < 0xD800 || unit > 0xDBFF) return true;
        if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
        int low = hex4(p_ + 2);
        if (low < 0xDC00 || low > 0xDFFF) return false;
        p_ += 6;
        return true;
      }
      default:
        return false;
    }
  }

  const char* p_;
  const char* end_;
  ChatChunkFields& fields_;
  int depth_ = 0;
};

void append_utf8(std::string& out, uint32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

std::optional<ChatChunkFields> scan_chat_chunk(std::string_view payload) {
  ChatChunkFields fields;
  if (!ChunkScanner(payload, fields).scan_document()) return std::nullopt;
  return fields;
}

void append_decoded_json_string(std::string& out, std::string_view body) {
  size_t i = 0;
  while (i < body.size()) {
    size_t backslash = body.find('\\', i);
    if (backslash == std::string_view::npos) backslash = body.size();
    out.append(body.substr(i, backslash - i));
    if (backslash == body.size()) break;
    char kind = body[backslash + 1];
    i = backslash + 2;
    switch (kind) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto unit = static_cast<uint32_t>(hex4(body.data() + i));
        i += 4;
        if (unit >= 0xD800 && unit <= 0xDBFF) {  // the scanner saw its low half follow
          auto low = static_cast<uint32_t>(hex4(body.data() + i + 2));
          i += 6;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, unit);
        break;
      }
      default: out.push_back(kind); break;  // '"', '\\', '/'
    }
  }
}

}  // namespace orvane
