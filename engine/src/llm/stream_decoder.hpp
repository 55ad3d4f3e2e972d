// StreamDecoder: turns a chat-completions server-sent-event body into the assistant Message of
// the turn, forwarding every text fragment to the stream callback as soon as it is decoded.
//
// Bytes are fed in as they arrive; only one incomplete line is buffered (at most
// kMaxStreamLineBytes). Malformed lines are reported on standard error and skipped; an error
// object from the server ends the turn. Parallel tool calls are assembled by their stream index,
// tolerating providers that omit the index, reuse one index for every call or repeat the id in
// every fragment. One decoder serves one response on one thread.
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
  // The body ended: an unterminated last line is discarded and the message is built.
  Message finish();

 private:
  struct ToolCallParts {
    std::string id;
    std::string name;
    std::string arguments;
  };

  Result<void, AgentError> handle_line(std::string_view raw_line);
  bool handle_line_fast(std::string_view raw_line);
  Result<void, AgentError> handle_data(std::string_view payload);
  void apply_chunk(const Json& chunk);
  void apply_tool_fragment(const Json& fragment);

  const StreamCallback* callback_;
  bool fast_;
  std::string line_buffer_;  // the start of a line whose line feed has not arrived yet
  std::string full_text_;
  std::string fragment_;  // the fast path's current content fragment, reused across chunks
  std::map<uint64_t, ToolCallParts> tool_calls_;
  std::unordered_map<uint64_t, uint64_t> index_redirects_;  // provider index -> entry now fed by it
  std::unordered_map<std::string, uint64_t> entry_by_id_;
};

}  // namespace orvane
