#include "llm/chat_chunk_scanner.hpp"

#include <cstdint>
#include <cstring>

namespace orvane {
namespace {

// Integer digits plus a positive exponent up to this stay far below the double range; longer
// numbers may overflow, which the DOM parser rejects, so they are left to it.
constexpr long kMaxDecimalMagnitude = 300;

// Where a value sits on the path the decoder reads: choices[0].delta.{content,tool_calls}.
enum class Place : uint8_t { Other, Top, Choices, FirstChoice, FinishReason, Delta, Content, ToolCalls };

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
        if (place == Place::FinishReason) {
          fields_.has_finish_reason = true;
          fields_.finish_reason = body;
          fields_.finish_reason_escaped = escaped;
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
        if (key == "error") fields_.has_error = true;
        if (key != "choices") return Place::Other;
        fields_.has_delta = false;
        forget_delta_members();
        forget_finish_reason();
        return Place::Choices;
      case Place::FirstChoice:
        if (key == "finish_reason") {
          forget_finish_reason();
          return Place::FinishReason;
        }
        if (key != "delta") return Place::Other;
        fields_.has_delta = false;
        forget_delta_members();
        return Place::Delta;
      case Place::Delta:
        if (key == "content") {
          fields_.has_content = false;
          fields_.content_escaped = false;
          fields_.content = {};
          return Place::Content;
        }
        if (key == "tool_calls") {
          fields_.tool_calls = {};
          return Place::ToolCalls;
        }
        return Place::Other;
      default:
        return Place::Other;
    }
  }

  void forget_finish_reason() {
    fields_.has_finish_reason = false;
    fields_.finish_reason_escaped = false;
    fields_.finish_reason = {};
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

  // At the opening quote; on success `body` is the raw text between the quotes. A lone surrogate
  // is an error for the DOM parser too, but its exact message is left to it.
  bool scan_string(std::string_view& body, bool& escaped) {
    ++p_;
    return lex_json_string<true>(p_, end_, body, escaped) == JsonStringError::kNone;
  }

  const char* p_;
  const char* end_;
  ChatChunkFields& fields_;
  int depth_ = 0;
};

}  // namespace

std::optional<ChatChunkFields> scan_chat_chunk(std::string_view payload) {
  ChatChunkFields fields;
  if (!ChunkScanner(payload, fields).scan_document()) return std::nullopt;
  return fields;
}

}  // namespace orvane
