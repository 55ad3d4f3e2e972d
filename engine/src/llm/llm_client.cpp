/*
 * Sends a chat request to the configured endpoint as a streamed POST and reads the reply into an
 * assistant Message. The request body is built by hand from the messages, the model and optional
 * tool schemas; the request is checked, then a permit from the shared semaphore limits how many
 * requests are in flight. Up to three attempts are made, with a delay that doubles after each
 * retry, for failed sends, 429 or 5xx statuses and replies that end before their answer.
 */
#include "llm/llm_client.hpp"

#include "llm/chat_reply.hpp"
#include "net/http_request_check.hpp"
#include "runtime/spawn.hpp"
#include "util/console.hpp"
#include "util/json_escape.hpp"
#include "text/utf8_lossy.hpp"

namespace orvane {
namespace {

constexpr int kMaxAttempts = 3;
constexpr std::string_view kNetworkError = "Network Error: ";

HttpClient build_http_client(const LLMClientOptions& options) {
  auto client = HttpClient::create(HttpClientOptions{options.time_limits});
  // Creation fails only when libcurl cannot start; the client's requests then report that.
  return std::move(client).value();
}

// 429 and any 5xx are retried; other non-2xx statuses fail at once.
bool is_retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

}  // namespace

LLMClient::LLMClient(LLMConfig config, LLMClientOptions options)
    : config_(std::move(config)),
      options_(options),
      http_client_(build_http_client(options)),
      request_limiter_(std::make_shared<AsyncSemaphore>(options.max_in_flight)) {}

std::string LLMClient::request_body(const std::vector<Message>& messages,
                                    const std::optional<std::vector<Json>>& tools) const {
  // Keys in ascending order: messages, model, stream, tools.
  std::string body = "{\"messages\":[";
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) body.push_back(',');
    append_message_json(body, messages[i]);
  }
  body.append("],\"model\":");
  append_json_string(body, config_.model);
  body.append(",\"stream\":true");
  if (tools) {
    body.append(",\"tools\":[");
    for (size_t i = 0; i < tools->size(); ++i) {
      if (i > 0) body.push_back(',');
      body.append(dump_compact((*tools)[i]));
    }
    body.push_back(']');
  }
  body.push_back('}');
  return body;
}

Task<Result<Message, AgentError>> LLMClient::send_stream_request(const std::vector<Message>& messages,
                                                                 const std::optional<std::vector<Json>>& tools,
                                                                 const StreamCallback* callback,
                                                                 StreamPace* pace) const {
  // Checked before any network work: this provider is refused outright.
  if (config_.provider == "anthropic") {
    co_return Err(AgentError::internal(
        "Stream (SSE) support for Anthropic has not been added yet. Please use the 'run' method."));
  }
  HttpRequest request;
  request.method = "POST";
  request.url = config_.base_url;
  request.headers.emplace_back("content-type", "application/json");
  if (config_.api_key) request.headers.emplace_back("Authorization", "Bearer " + *config_.api_key);
  request.body = request_body(messages, tools);

  // A request that is wrong in itself (a URL that is not http or https, say) fails at once.
  if (Status checked = check_http_request(request); !checked.ok()) {
    co_return Err(AgentError::internal(std::string(kNetworkError) + checked.error()));
  }

  // Acquired after the request check, so a malformed request never waits for a slot; the permit
  // also spans every retry and sleep.
  auto permit = co_await request_limiter_->acquire();  // held until the whole stream is read
  if (!permit.ok()) co_return Err(AgentError::internal("Failed to acquire semaphore"));

  int attempts = 0;
  // With a first delay of d, the waits are d after the first attempt and 2d after the second; a
  // third failure is returned.
  auto delay = options_.first_retry_delay;
  while (true) {
    ++attempts;
    std::string network_failure;
    auto sent = co_await http_client_.send(request);
    if (sent.ok()) {
      HttpResponse response = std::move(sent).value();
      const long status = response.status();
      if (status >= 200 && status <= 299) {
        auto turn = co_await read_chat_reply(response, callback, pace);
        if (turn.ok()) co_return std::move(turn).value();
        ChatReplyFailure failure = std::move(turn).error();
        // A reply that fails for any reason other than ending early ends the turn without a retry.
        if (!failure.ended_early) co_return Err(AgentError::internal(std::move(failure.text)));
        network_failure = std::move(failure.text);
      } else if (is_retryable_status(status) && attempts < kMaxAttempts) {
        console::out(std::string("[Warning] Stream API Rate Limit hit (") + response.status_text() + "). Retrying in " +
                     std::to_string(delay.count()) + " ms...\n");
        { HttpResponse discarded = std::move(response); }
        // The response was released just above, so it is not held through this wait.
        co_await sleep_for(delay);
        delay *= 2;
        continue;
      } else {
        auto body = co_await response.read_all();
        // An unreadable body still yields the status in the error, just with no text after it.
        std::string body_text = body.ok() ? utf8_lossy(body.value()) : std::string();
        co_return Err(AgentError::internal("API Error [" + response.status_text() + "]: " + body_text));
      }
    } else {
      network_failure = std::move(sent).error();
    }
    // A failed send, or a reply that ended before its answer did.
    if (attempts >= kMaxAttempts) co_return Err(AgentError::internal(std::string(kNetworkError) + network_failure));
    // Network failures and early-ended replies share the attempt count with retryable statuses, so
    // three attempts bound them all.
    console::out(std::string("[Warning] Stream Network error: ") + network_failure + ". Retrying in " +
                 std::to_string(delay.count()) + " ms...\n");
    co_await sleep_for(delay);
    delay *= 2;
  }
}

}  // namespace orvane
