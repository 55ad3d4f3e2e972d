#include "rag/embedding_reply.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "text/json_string.hpp"
#include "text/utf8_lossy.hpp"
#include "util/json.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

// Error texts; "{}" parts are filled in where they are raised.
constexpr std::string_view kEndOfInput = "EOF while parsing a value";
constexpr std::string_view kEndInObject = "EOF while parsing an object";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone surrogate in hex escape";
constexpr std::string_view kInvalidUtf8 = "invalid unicode code point";
constexpr std::string_view kTooDeep = "recursion limit exceeded";
constexpr std::string_view kInvalidType = "invalid type: {}, expected {}";
constexpr std::string_view kMissingField = "missing field `{}`";
constexpr std::string_view kDuplicateField = "duplicate field `{}`";

constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectIndex = "usize";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The powers of ten that are exact doubles.
constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Whether the exact double `d` lies exactly halfway between two floats, where rounding it to
// float could go the wrong way: the 29 mantissa bits a float drops hold exactly one half of its
// last place.
bool rounds_to_a_tie(double d) {
  if (d == 0.0) return false;
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return (bits & ((uint64_t{1} << 29) - 1)) == (uint64_t{1} << 28);
}

// The float nearest to a JSON number token, computed without a library call in the usual case:
// up to 19 digits and a decimal exponent within +-22, so that the digits and the power of ten
// are exact doubles and one double operation gives the correctly rounded double d. Rounding d
// to float then gives the float nearest to the number unless d lies exactly halfway between two
// floats (then the number may lie on either side): that case, and every other, is left to the
// caller (false).
bool read_float_quickly(const char* first, const char* last, float& value) {
  const char* at = first;
  const bool negative = *at == '-';
  if (negative) ++at;
  uint64_t digits = 0;
  int digit_count = 0;
  int exponent = 0;
  for (; at < last && is_digit(*at); ++at, ++digit_count) digits = digits * 10 + static_cast<uint64_t>(*at - '0');
  if (at < last && *at == '.') {
    for (++at; at < last && is_digit(*at); ++at, ++digit_count, --exponent) {
      digits = digits * 10 + static_cast<uint64_t>(*at - '0');
    }
  }
  if (digit_count > 19) return false;
  if (at < last) {  // the exponent part
    ++at;
    const bool negative_exponent = *at == '-';
    if (*at == '-' || *at == '+') ++at;
    int written = 0;
    for (; at < last; ++at) {
      if (written > 1000) return false;
      written = written * 10 + (*at - '0');
    }
    exponent += negative_exponent ? -written : written;
  }
  if (digits > (uint64_t{1} << 53) || exponent < -22 || exponent > 22) return false;
  double exact = static_cast<double>(digits);
  exact = exponent < 0 ? exact / kPowersOfTen[-exponent] : exact * kPowersOfTen[exponent];
  if (rounds_to_a_tie(exact)) return false;
  value = static_cast<float>(negative ? -exact : exact);
  return true;
}

// A hand-written reader over the reply text. Each step returns false after recording the first
// error; the caller then stops.
class ReplyReader {
 public:
  explicit ReplyReader(std::string_view text) : text_(text) {}

  Result<std::vector<StandardEmbeddingData>> read() {
    std::vector<StandardEmbeddingData> entries;
    if (!is_valid_utf8(text_)) {
      fail(kInvalidUtf8);
    } else if (read_response(entries)) {
      skip_space();
      if (pos_ == text_.size()) return entries;
      fail("trailing characters");
    }
    return Err(std::move(error_));
  }

 private:
  // Records `message` with the line and column of `position` (default: the character where
  // reading stopped, or the end of the text).
  bool fail(std::string_view message) { return fail_at(pos_, message); }
  // For a token already read: places the error at its last character.
  bool fail_after(std::string_view message) { return fail_at(pos_ > 0 ? pos_ - 1 : 0, message); }

  bool fail_at(size_t position, std::string_view message) {
    if (!error_.empty()) return false;
    size_t line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < position && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    const size_t column = position - line_start + (position < text_.size() ? 1 : 0);
    error_ = std::string(message);
    error_ += fill_template(" at line {} column {}", std::to_string(line), std::to_string(column));
    return false;
  }

  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_space() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  // What the value starting here is, for "invalid type" texts.
  std::string_view kind_here() const {
    switch (peek()) {
      case '"': return "string";
      case '[': return "sequence";
      case '{': return "map";
      case 't':
      case 'f': return "boolean";
      case 'n': return "null";
      default: return "number";
    }
  }

  bool wrong_type(std::string_view expected) { return fail(fill_template(kInvalidType, kind_here(), expected)); }

  // A value of another type than `expected` starts here, or no value at all.
  bool unexpected(std::string_view expected) {
    const char c = peek();
    const std::string_view rest = text_.substr(pos_);
    const bool starts_value = c == '"' || c == '[' || c == '{' || c == '-' || is_digit(c) || rest.starts_with("true") ||
                              rest.starts_with("false") || rest.starts_with("null");
    return starts_value ? wrong_type(expected) : fail(kExpectedValue);
  }

  // A string starting at the opening quote; its decoded text goes to `out` when given. The whole
  // text is valid UTF-8 (checked first), so the lexer need not check it again.
  bool read_string(std::string* out) {
    ++pos_;  // the opening quote
    const char* at = text_.data() + pos_;
    std::string_view body;
    bool escaped = false;
    const JsonStringError error = lex_json_string<false>(at, text_.data() + text_.size(), body, escaped);
    pos_ = static_cast<size_t>(at - text_.data());
    switch (error) {
      case JsonStringError::kNone: break;
      case JsonStringError::kEndOfText: return fail("EOF while parsing a string");
      case JsonStringError::kControlCharacter: return fail(kControlCharacter);
      case JsonStringError::kLoneSurrogate: return fail(kLoneSurrogate);
      case JsonStringError::kInvalidEscape: return fail(kInvalidEscape);
      case JsonStringError::kInvalidUtf8: return fail(kInvalidUtf8);
    }
    if (out) append_json_string_value(*out, body, escaped);
    return true;
  }

  // Checks the JSON number grammar from here: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool scan_number(size_t& begin, bool& integral) {
    begin = pos_;
    integral = true;
    if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
    if (at_end() || !is_digit(peek())) return fail(kInvalidNumber);
    if (peek() == '0') {
      ++pos_;
    } else {
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (at_end() || !is_digit(peek())) return fail(kInvalidNumber);
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (at_end() || !is_digit(peek())) return fail(kInvalidNumber);
      while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    }
    return true;
  }

  // Whether a number whose float value is out of range is too large (rather than too small):
  // the sign of its decimal magnitude, counted from its digits and exponent.
  static bool overflows(std::string_view number) {
    if (!number.empty() && number.front() == '-') number.remove_prefix(1);
    long magnitude = 0;
    size_t at = 0;
    if (number[0] == '0') {
      at = 1;
      if (at < number.size() && number[at] == '.') {
        ++at;
        while (at < number.size() && number[at] == '0') {
          --magnitude;
          ++at;
        }
      }
    } else {
      while (at < number.size() && is_digit(number[at])) {
        ++magnitude;
        ++at;
      }
    }
    if (auto e = number.find_first_of("eE"); e != std::string_view::npos) {
      long exponent = 0;
      size_t digit = e + 1;
      const bool negative = digit < number.size() && number[digit] == '-';
      if (digit < number.size() && (number[digit] == '-' || number[digit] == '+')) ++digit;
      for (; digit < number.size(); ++digit) {
        if (exponent < 100000) exponent = exponent * 10 + (number[digit] - '0');
      }
      magnitude += negative ? -exponent : exponent;
    }
    return magnitude > 0;
  }

  // A number token starting here, where a value of type `expected` is due.
  bool read_number_token(std::string_view expected, size_t& begin, bool& integral) {
    if (at_end()) return fail(kEndOfInput);
    const char c = peek();
    if (c != '-' && !is_digit(c)) return unexpected(expected);
    return scan_number(begin, integral);
  }

  // The common number, -?(0|[1-9][0-9]*)(.[0-9]+)? with at most 19 digits, checked and converted
  // in one pass as read_float_quickly would; false (nothing consumed) for anything else.
  bool read_plain_float(float& value) {
    const char* at = text_.data() + pos_;
    const char* const end = text_.data() + text_.size();
    const bool negative = at < end && *at == '-';
    if (negative) ++at;
    if (at == end || !is_digit(*at)) return false;
    uint64_t digits = 0;
    int digit_count = 0;
    int fraction_count = 0;
    if (*at == '0') {
      ++at;
    } else {
      for (; at < end && is_digit(*at); ++at, ++digit_count) digits = digits * 10 + static_cast<uint64_t>(*at - '0');
    }
    if (at < end && *at == '.') {
      ++at;
      if (at == end || !is_digit(*at)) return false;
      for (; at < end && is_digit(*at); ++at, ++fraction_count) digits = digits * 10 + static_cast<uint64_t>(*at - '0');
    }
    if (at < end && (*at == 'e' || *at == 'E')) return false;
    if (digit_count + fraction_count > 19 || digits > (uint64_t{1} << 53)) return false;
    double exact = static_cast<double>(digits) / kPowersOfTen[fraction_count];
    if (rounds_to_a_tie(exact)) return false;
    value = static_cast<float>(negative ? -exact : exact);
    pos_ = static_cast<size_t>(at - text_.data());
    return true;
  }

  bool read_float(float& value) {
    if (read_plain_float(value)) return true;
    size_t begin = 0;
    bool integral = false;
    if (!read_number_token("f32", begin, integral)) return false;
    const char* first = text_.data() + begin;
    const char* last = text_.data() + pos_;
    if (read_float_quickly(first, last, value)) return true;
    auto [end, error] = std::from_chars(first, last, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
      const bool negative = *first == '-';
      const float magnitude = overflows(std::string_view(first, static_cast<size_t>(last - first)))
                                  ? std::numeric_limits<float>::infinity()
                                  : 0.0f;
      value = negative ? -magnitude : magnitude;
      return true;
    }
    if (error != std::errc() || end != last) return fail(kInvalidNumber);
    return true;
  }

  bool read_index(uint64_t& index) {
    size_t begin = 0;
    bool integral = false;
    if (!read_number_token(kExpectIndex, begin, integral)) return false;
    if (!integral) return fail_after(fill_template(kInvalidType, "floating point", kExpectIndex));
    if (text_[begin] == '-') {
      if (text_.substr(begin, pos_ - begin) == "-0") {
        index = 0;
        return true;
      }
      return fail_after("invalid value: negative integer, expected usize");
    }
    auto [end, error] = std::from_chars(text_.data() + begin, text_.data() + pos_, index);
    if (error != std::errc() || end != text_.data() + pos_) {
      return fail_after("invalid value: number out of range, expected usize");
    }
    return true;
  }

  // Any value, checked and dropped.
  bool skip_value(int depth) {
    skip_space();
    if (at_end()) return fail(kEndOfInput);
    switch (peek()) {
      case '"': return read_string(nullptr);
      case '[':
        if (depth >= kMaxJsonDepth) return fail(kTooDeep);
        return read_elements([&] { return skip_value(depth + 1); });
      case '{':
        if (depth >= kMaxJsonDepth) return fail(kTooDeep);
        return read_members(nullptr, [&] { return skip_value(depth + 1); });
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: {
        if (peek() != '-' && !is_digit(peek())) return fail(kExpectedValue);
        size_t begin = 0;
        bool integral = false;
        return scan_number(begin, integral);
      }
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) {
      return fail(text_.size() - pos_ < word.size() ? kEndOfInput : kExpectedValue);
    }
    pos_ += word.size();
    return true;
  }

  // The elements of the list whose opening bracket is next, each read by `read_element`.
  template <typename ReadElement>
  bool read_elements(ReadElement read_element) {
    ++pos_;
    skip_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      if (!read_element()) return false;
      if (!list_continues()) return error_.empty();
    }
  }

  // The members of the object whose opening brace is next: each key goes to `key` (when given),
  // then `read_member` reads its value.
  template <typename ReadMember>
  bool read_members(std::string* key, ReadMember read_member) {
    ++pos_;
    bool first = true;
    while (true) {
      bool more = false;
      if (!next_key(first, more, key)) return false;
      if (!more) return true;
      if (!read_member()) return false;
    }
  }

  // After a list element: true when another element follows (the comma is consumed), false at
  // the closing bracket (consumed) or on an error.
  bool list_continues() {
    skip_space();
    if (at_end()) return fail("EOF while parsing a list");
    if (peek() == ',') {
      ++pos_;
      skip_space();
      return true;
    }
    if (peek() == ']') {
      ++pos_;
      return false;
    }
    return fail("expected `,` or `]`");
  }

  // Reads the next member's key and its colon (`more`), or the closing brace (`!more`). The
  // opening brace is already consumed; `first` tells whether a comma is due.
  bool next_key(bool& first, bool& more, std::string* key) {
    skip_space();
    if (at_end()) return fail(kEndInObject);
    if (peek() == '}') {
      ++pos_;
      more = false;
      return true;
    }
    if (!first) {
      if (peek() != ',') return fail("expected `,` or `}`");
      ++pos_;
      skip_space();
      if (at_end()) return fail(kEndInObject);
    }
    first = false;
    if (peek() != '"') return fail("key must be a string");
    if (key) key->clear();
    if (!read_string(key)) return false;
    skip_space();
    if (at_end()) return fail(kEndInObject);
    if (peek() != ':') return fail("expected `:`");
    ++pos_;
    skip_space();
    more = true;
    return true;
  }

  bool read_float_list(std::vector<float>& values) {
    if (at_end()) return fail(kEndOfInput);
    if (peek() != '[') return unexpected(kExpectSequence);
    return read_elements([&] {
      float value;
      if (!read_float(value)) return false;
      values.push_back(value);
      return true;
    });
  }

  bool read_entry(StandardEmbeddingData& entry, size_t expected_length) {
    if (at_end()) return fail(kEndOfInput);
    if (peek() != '{') return unexpected("struct StandardEmbeddingData");
    bool seen_embedding = false;
    bool seen_index = false;
    const bool read = read_members(&key_, [&] {
      if (key_ == "embedding") {
        if (seen_embedding) return fail(fill_template(kDuplicateField, "embedding"));
        seen_embedding = true;
        entry.embedding.reserve(expected_length);
        return read_float_list(entry.embedding);
      }
      if (key_ == "index") {
        if (seen_index) return fail(fill_template(kDuplicateField, "index"));
        seen_index = true;
        return read_index(entry.index);
      }
      return skip_value(2);
    });
    if (!read) return false;
    if (!seen_embedding) return fail_after(fill_template(kMissingField, "embedding"));
    if (!seen_index) return fail_after(fill_template(kMissingField, "index"));
    return true;
  }

  bool read_data(std::vector<StandardEmbeddingData>& entries) {
    if (at_end()) return fail(kEndOfInput);
    if (peek() != '[') return unexpected(kExpectSequence);
    return read_elements([&] {
      // Vectors of one reply share their length; the previous one sizes the next.
      const size_t expected_length = entries.empty() ? 0 : entries.back().embedding.size();
      entries.emplace_back();
      return read_entry(entries.back(), expected_length);
    });
  }

  bool read_response(std::vector<StandardEmbeddingData>& entries) {
    skip_space();
    if (at_end()) return fail(kEndOfInput);
    if (peek() != '{') return unexpected("struct StandardEmbeddingResponse");
    bool seen_data = false;
    const bool read = read_members(&key_, [&] {
      if (key_ != "data") return skip_value(1);
      if (seen_data) return fail(fill_template(kDuplicateField, "data"));
      seen_data = true;
      return read_data(entries);
    });
    if (!read) return false;
    if (!seen_data) return fail_after(fill_template(kMissingField, "data"));
    return true;
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::string key_;  // reused for every member name
  std::string error_;
};

}  // namespace

Result<std::vector<StandardEmbeddingData>> parse_embedding_reply(std::string_view body) {
  return ReplyReader(body).read();
}

}  // namespace orvane
