// The HTTP stack under the chat client: proxy variables, connection reuse and time limits.
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/chat_turn.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sse.hpp"
#include "support/test_runtime.hpp"
#include "support/unanswered_listener.hpp"

namespace orvane {
namespace {

using namespace testing;  // chat_turn, scripted_http_server, sse, unanswered_listener

// Every other proxy variable is cleared first, so only HTTP_PROXY can route the request. The host
// is under the reserved .invalid domain, which never resolves, so the turns can only succeed by
// way of the scripted proxy.
TEST(HttpClient, UsesTheUpperCaseProxyVariableAndKeepsConnectionsAlive) {
  ScriptedHttpServer proxy;
  proxy.push(ScriptedReply::sse({content_chunk("via proxy")}));
  proxy.push(ScriptedReply::sse({content_chunk("again")}));
  ::unsetenv("http_proxy");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  ::setenv("HTTP_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  auto client = make_client("http://llm.invalid/v1/chat/completions");
  auto first = run_turn(client);
  // Two turns run on one client; a single accepted connection at the proxy shows that the second
  // turn reused the first connection.
  auto second = run_turn(client);
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(first.outcome.ok()) << first.outcome.error().display();
  EXPECT_EQ(first.outcome->content, "via proxy");
  ASSERT_TRUE(second.outcome.ok());
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "http://llm.invalid/v1/chat/completions");  // absolute form: sent to a proxy
  EXPECT_EQ(proxy.connections_accepted(), 1u);
}

TEST(HttpClient, RefusesHeaderValuesThatWouldStartAnotherHeader) {
  ScriptedHttpServer server;
  HttpRequest request;
  request.url = server.url();
  // The value holds CR LF followed by text shaped like a header, so sending it unchanged would add
  // a second header line.
  request.headers.emplace_back("Authorization", "Bearer k\r\nX-Injected: yes");
  auto client = HttpClient::create().value();
  auto sent = test_runtime().block_on(client.send(request));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "error sending request for url (" + server.url() + "): header 'Authorization' holds a line break or NUL");
  // The request is refused before anything reaches the server.
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClient, TimeLimitsEndSilenceNotSlowReplies) {
  using namespace std::chrono_literals;
  const std::string idle_reason = "Timeout was reached (no byte received for 300 milliseconds: the idle time limit)";
  ScriptedReply dripping = ScriptedReply::sse_as_is({});
  // Each write waits 1000 ms before sending its byte, so no gap between bytes exceeds one second.
  for (char byte : std::string("drip")) dripping.body.push_back(ScriptedWrite{std::string(1, byte), 1000ms});
  ScriptedReply cut = ScriptedReply::sse_as_is({"partial"});
  // After sending "partial" the server keeps the connection open without ending the body, so only
  // the idle limit can end the read.
  cut.stall_after_body = true;
  struct Case {
    const char* name;
    std::optional<ScriptedReply> reply;  // none: a server that never accepts the connection
    HttpTimeLimits limits;
    std::optional<std::string> body;  // the whole body when the exchange succeeds
    std::string send_failure;         // the reason after "error sending request for url (...): "
    std::string read_failure;         // the text of a body that fails
  } cases[] = {
      // 4 s of one byte a second outlasts a 2.5 s idle limit: the stream is never cut.
      {"one byte a second", dripping, {.idle = 2500ms}, "drip", "", ""},
      {"silent before the head", ScriptedReply::silent(), {.idle = 300ms}, std::nullopt, idle_reason, ""},
      {"silent within the body", cut, {.idle = 300ms}, std::nullopt, "", "error reading response body: " + idle_reason},
      {"connection never accepted", std::nullopt, {.connect = 300ms}, std::nullopt,
       "; the connect time limit is 300 milliseconds", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server;
    UnansweredListener unanswered;
    if (c.reply) server.push(*c.reply);
    HttpRequest request;
    request.url = c.reply ? server.url() : unanswered.url("/v1/embeddings");
    auto client = HttpClient::create(HttpClientOptions{c.limits}).value();
    // Client and request are taken by value, so the coroutine frame holds its own copies across
    // suspension. A send failure is turned into the same Result type that read_all returns, so
    // each case checks one outcome.
    auto exchange = [](HttpClient client, HttpRequest request) -> Task<std::optional<Result<std::string>>> {
      auto sent = co_await client.send(std::move(request));
      if (!sent.ok()) co_return Result<std::string>(Err(std::move(sent).error()));
      co_return co_await sent.value().read_all();
    };
    auto outcome = std::move(*test_runtime().block_on(exchange(client, request)));
    if (c.body) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(outcome.value(), *c.body);
    } else if (!c.send_failure.empty()) {
      ASSERT_FALSE(outcome.ok());
      // Send failures are checked only at the start and the end; for the connect case only the
      // ending is fixed.
      const std::string prefix = "error sending request for url (" + request.url + "): ";
      EXPECT_TRUE(outcome.error().starts_with(prefix)) << outcome.error();
      EXPECT_TRUE(outcome.error().ends_with(c.send_failure)) << outcome.error();
    } else {
      ASSERT_FALSE(outcome.ok());
      EXPECT_EQ(outcome.error(), c.read_failure);
    }
  }
}

}  // namespace
}  // namespace orvane
