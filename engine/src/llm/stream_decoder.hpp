// StreamDecoder: turns a chat-completions server-sent-event body into the assistant Message of
// the turn, forwarding every text fragment to the stream callback as soon as it is decoded.
//
// Bytes are fed in as they arrive; lines end at CR, LF or CR LF, and only one incomplete line is
// buffered (at most kMaxStreamLineBytes). Malformed lines are reported on standard error and
// skipped; an error object from the server ends the turn, and so does a turn whose text and tool
// calls together outgrow kMaxTurnBytes. Parallel tool calls are assembled by their stream index,
// tolerating providers that omit the index, reuse one index for every call or repeat the id in
// every fragment. A whole JSON completion (from a server that does not stream) can be applied
// instead of the stream. One decoder serves one response on one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "conversation/agent_error.hpp"
#include "conversation/message.hpp"
#include "util/result.hpp"

namespace orvane {

// Receives each content fragment (also empty ones), in arrival order, on the decoding thread.
using StreamCallback = std::function<void(const std::string& fragment)>;

// A longer line without a line feed ends the turn instead of exhausting memory.
inline constexpr size_t kMaxStreamLineBytes = 16u << 20;
// One assistant turn's text, tool names, ids and arguments together; more ends the turn.
inline constexpr size_t kMaxTurnBytes = 64u << 20;
inline constexpr std::string_view kTurnTooLongError =
    "Stream buffer error: the assistant's turn grew beyond the 64 MiB limit (67108864 bytes of text and tool calls)";

class StreamDecoder {
 public:
  // How "data:" chunks are parsed. Fast scans the common chunk without building a DOM and hands
  // everything unusual to the DOM parser; DomOnly always builds the DOM (the reference that the
  // fast scan is tested against).
  enum class ChunkParsing { Fast, DomOnly };

  explicit StreamDecoder(const StreamCallback* callback, ChunkParsing parsing = ChunkParsing::Fast)
      : callback_(callback), fast_(parsing == ChunkParsing::Fast) {}

  // Decodes every complete line in `bytes`. An error (Internal) ends the turn.
  Result<void, AgentError> feed(std::string_view bytes);
  // A whole chat completion object read as the turn: the first choice's "message" with its
  // "content" and "tool_calls", and its "finish_reason". An "error" member ends the turn.
  Result<void, AgentError> apply_completion(const Json& completion);
  // True once the server marked the answer complete: a [DONE] payload or a finish_reason. A body
  // that ends before that was cut short.
  bool answer_complete() const { return answer_complete_; }
  // The body ended: an unterminated last line is discarded and the message is built. A turn the
  // server ended for its length limit is announced on standard error.
  Message finish();

 private:
  struct ToolCallParts {
    std::string id;
    std::string name;
    std::string arguments;
  };

  Result<void, AgentError> handle_line(std::string_view raw_line);
  Result<void, AgentError> handle_line_slow(std::string_view raw_line);
  bool handle_line_fast(std::string_view raw_line);
  Result<void, AgentError> handle_data(std::string_view payload);
  void apply_chunk(const Json& chunk);
  void apply_tool_fragment(const Json& fragment);
  void append_text(const std::string& fragment);
  void note_finish_reason(std::string_view reason);

  const StreamCallback* callback_;
  bool fast_;
  std::string line_buffer_;  // the start of a line whose line feed has not arrived yet
  std::string full_text_;
  std::string fragment_;  // the fast path's current content fragment, reused across chunks
  size_t turn_bytes_ = 0;  // text plus every tool call's id, name and arguments so far
  bool answer_complete_ = false;
  bool cut_off_ = false;  // finish_reason "length"
  std::map<uint64_t, ToolCallParts> tool_calls_;
  std::unordered_map<uint64_t, uint64_t> index_redirects_;  // provider index -> entry now fed by it
  std::unordered_map<std::string, uint64_t> entry_by_id_;
};

}  // namespace orvane
