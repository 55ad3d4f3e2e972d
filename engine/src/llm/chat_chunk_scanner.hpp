// A strict, allocation-free scan of one chat-completions stream chunk: validates the JSON text
// exactly as strictly as the DOM parser and picks out only the members the stream decoder reads,
// so the common chunk is decoded without building a DOM. Whenever the scan is not certain to agree
// with the DOM parser it declines, and the caller parses the chunk the slow way.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "text/json_string.hpp"

namespace orvane {

// What the stream decoder needs of one chunk. Views point into the scanned payload. Where a
// member occurs more than once the last occurrence counts, as in the DOM.
struct ChatChunkFields {
  bool is_object = false;  // the top-level value is an object
  bool has_error = false;  // ... with an "error" member (of any type)
  // The last "choices" is a non-empty array whose first element is an object whose last
  // "finish_reason" is a string: its raw text between the quotes.
  bool has_finish_reason = false;
  bool finish_reason_escaped = false;
  std::string_view finish_reason;
  // The last "choices" is a non-empty array whose first element is an object whose last "delta"
  // is an object. The members below are that delta's.
  bool has_delta = false;
  bool has_content = false;      // the last "content" is a string
  bool content_escaped = false;  // ... holding escapes: decode it with append_decoded_json_string
  std::string_view content;      // ... its raw text between the quotes
  std::string_view tool_calls;   // the last "tool_calls" when it is an array (brackets included), else empty
};

// Scans `payload` as one complete JSON text (surrounding white space allowed). Returns nullopt
// when the text is invalid or might be read differently by the DOM parser: malformed JSON, invalid
// UTF-8, a lone surrogate escape, a number that could overflow a double, nesting deeper than
// kMaxScanDepth, an escaped key where the decoder looks for members. A returned value guarantees
// that the DOM parser accepts `payload` and reads the same fields from it.
std::optional<ChatChunkFields> scan_chat_chunk(std::string_view payload);

// Deeper nesting is left to the DOM parser.
inline constexpr int kMaxScanDepth = 64;

}  // namespace orvane
