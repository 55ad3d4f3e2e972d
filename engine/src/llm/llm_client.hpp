// LLMClient: one model turn against an OpenAI-compatible chat-completions endpoint, streamed.
//
// `send_stream_request` posts the conversation and tool schemas with streaming switched on,
// retries network failures, replies that end before their answer does, and 429/5xx replies
// (three sends at most, waiting 1500 then 3000 ms), and reads the reply into the assistant
// Message (llm/chat_reply). A request that cannot be right (a URL that is not http or https)
// fails at once, unsent. At most 50 requests of one client are in flight; the rest wait for a
// permit. Safe for concurrent use from any number of threads.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "conversation/agent_error.hpp"
#include "llm/llm_config.hpp"
#include "conversation/message.hpp"
#include "net/http_client.hpp"
#include "runtime/semaphore.hpp"
#include "llm/stream_decoder.hpp"
#include "llm/stream_pace.hpp"

namespace orvane {

struct LLMClientOptions {
  HttpTimeLimits time_limits = {};  // connecting, and silence while waiting for the reply's bytes
  std::chrono::milliseconds first_retry_delay = std::chrono::milliseconds(1500);
  size_t max_in_flight = 50;
};

class LLMClient {
 public:
  explicit LLMClient(LLMConfig config, LLMClientOptions options = {});

  // The assistant message of one turn, or an Internal error: the provider refusal for
  // "anthropic", "Network Error: {}", "API Error [{}]: {}" or the stream errors of the decoder.
  // `tools` is sent as "tools" only when given (even empty).
  Task<Result<Message, AgentError>> send_stream_request(const std::vector<Message>& messages,
                                                        const std::optional<std::vector<Json>>& tools,
                                                        const StreamCallback* callback,
                                                        StreamPace* pace = nullptr) const;

  const LLMConfig& config() const { return config_; }

 private:
  std::string request_body(const std::vector<Message>& messages, const std::optional<std::vector<Json>>& tools) const;

  LLMConfig config_;
  LLMClientOptions options_;
  HttpClient http_client_;
  std::shared_ptr<AsyncSemaphore> request_limiter_;
};

}  // namespace orvane
