// One streamed chat turn through a real LLMClient, with what it printed and streamed, for the
// client's tests against the scripted HTTP server.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "llm/llm_client.hpp"

namespace orvane::testing {

struct Turn {
  Result<Message, AgentError> outcome;
  std::vector<std::string> fragments;
  std::string out;  // standard output while the turn ran
  std::string err;  // standard error while the turn ran
};

// A client for model "test-model" at `url`; retries start after 10 ms instead of the real delay.
LLMClient make_client(const std::string& url, std::optional<std::string> key = std::nullopt,
                      LLMClientOptions options = {.first_retry_delay = std::chrono::milliseconds(10)});

// Sends one streaming request on the test runtime, capturing standard output and error.
Turn run_turn(const LLMClient& client, const std::vector<Message>& messages = {Message::user("hi")},
              const std::optional<std::vector<Json>>& tools = std::nullopt);

}  // namespace orvane::testing
