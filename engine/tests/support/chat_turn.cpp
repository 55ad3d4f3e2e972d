/*
 * Builds test clients and runs one streamed request to completion, collecting each streamed
 * fragment through a callback and whatever the turn writes to standard output and error, then
 * returns them together with the outcome in a Turn.
 */
#include "support/chat_turn.hpp"

#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

namespace orvane::testing {

LLMClient make_client(const std::string& url, std::optional<std::string> key, LLMClientOptions options) {
  return LLMClient(LLMConfig::create("test-model", std::move(key), std::nullopt, url).value(), options);
}

Turn run_turn(const LLMClient& client, const std::vector<Message>& messages,
              const std::optional<std::vector<Json>>& tools) {
  std::vector<std::string> fragments;
  // The callback appends by reference into `fragments`, which stays valid because block_on returns
  // only after the request has finished.
  StreamCallback callback = [&](const std::string& fragment) { fragments.push_back(fragment); };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto outcome = test_runtime().block_on(client.send_stream_request(messages, tools, &callback));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return Turn{std::move(outcome), std::move(fragments), std::move(out), std::move(err)};
}

}  // namespace orvane::testing
