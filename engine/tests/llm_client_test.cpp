// The chat client end to end: the request bytes, retries and refusals, through the real HTTP
// stack against the scripted server on loopback.
#include <gtest/gtest.h>

#include "support/chat_turn.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sse.hpp"

namespace orvane {
namespace {

using namespace testing;  // chat_turn, scripted_http_server, sse
using namespace std::chrono_literals;

TEST(LLMClient, SendsExactRequestBodyAndHeaders) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({content_chunk("a")}));
  server.push(ScriptedReply::sse({content_chunk("b")}));
  std::vector<Json> tools = {Json{{"type", "function"}, {"function", Json{{"name", "f"}, {"description", "d"}, {"parameters", Json::object()}}}}};
  std::vector<Message> messages = {Message::system("sys"), Message::user("héllo \"x\"")};

  ASSERT_TRUE(run_turn(make_client(server.url(), "sk-1"), messages, tools).outcome.ok());
  ASSERT_TRUE(run_turn(make_client(server.url()), messages, std::nullopt).outcome.ok());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].body,
            R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":"héllo \"x\""}],)"
            R"("model":"test-model","stream":true,"tools":[{"function":{"description":"d","name":"f","parameters":{}},"type":"function"}]})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-1");
  EXPECT_EQ(requests[1].body,
            R"({"messages":[{"role":"system","content":"sys"},{"role":"user","content":"héllo \"x\""}],"model":"test-model","stream":true})");
  EXPECT_FALSE(requests[1].header("Authorization").has_value());
  // An empty tool list is still sent.
  server.push(ScriptedReply::sse({content_chunk("c")}));
  ASSERT_TRUE(run_turn(make_client(server.url()), {Message::user("x")}, std::vector<Json>{}).outcome.ok());
  EXPECT_EQ(server.requests()[2].body, R"({"messages":[{"role":"user","content":"x"}],"model":"test-model","stream":true,"tools":[]})");
}

TEST(LLMClient, RetriesTwoUnavailableRepliesWithTheRealDelays) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::status_only(503, "Service Unavailable", "busy"));
  server.push(ScriptedReply::status_only(503, "Service Unavailable", "busy"));
  server.push(ScriptedReply::sse({content_chunk("done")}));
  LLMClient client(LLMConfig::create("m", std::nullopt, std::nullopt, server.url()).value());
  auto turn = run_turn(client);
  ASSERT_TRUE(turn.outcome.ok()) << turn.outcome.error().display();
  EXPECT_EQ(turn.outcome->content, "done");
  EXPECT_EQ(turn.out,
            "[Warning] Stream API Rate Limit hit (503 Service Unavailable). Retrying in 1500 ms...\n"
            "[Warning] Stream API Rate Limit hit (503 Service Unavailable). Retrying in 3000 ms...\n");
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(LLMClient, RetrySequencesShareOneAttemptCounter) {
  {  // three 429: two warnings, then the third reply's status and body
    ScriptedHttpServer server;
    for (int i = 0; i < 3; ++i) server.push(ScriptedReply::status_only(429, "Too Many Requests", "slow down " + std::to_string(i)));
    auto turn = run_turn(make_client(server.url()));
    ASSERT_FALSE(turn.outcome.ok());
    EXPECT_EQ(turn.outcome.error().display(), "Unexpected internal system error: API Error [429 Too Many Requests]: slow down 2");
    EXPECT_EQ(turn.out,
              "[Warning] Stream API Rate Limit hit (429 Too Many Requests). Retrying in 10 ms...\n"
              "[Warning] Stream API Rate Limit hit (429 Too Many Requests). Retrying in 20 ms...\n");
  }
  {  // network error, 500, network error
    ScriptedHttpServer server;
    server.push(ScriptedReply::dropped());
    auto server_error = ScriptedReply::status_only(500, "Internal Server Error", "oops");
    // A fresh connection for the third send: curl itself resends once on a reused connection
    // that dies before answering.
    server_error.headers.emplace_back("Connection", "close");
    server.push(server_error);
    server.push(ScriptedReply::dropped());
    auto turn = run_turn(make_client(server.url()));
    ASSERT_FALSE(turn.outcome.ok());
    EXPECT_EQ(turn.outcome.error().payload().rfind("Network Error: error sending request for url (" + server.url() + "): ", 0), 0u)
        << turn.outcome.error().payload();
    EXPECT_EQ(turn.out.find("[Warning] Stream Network error: error sending request for url"), 0u) << turn.out;
    EXPECT_NE(turn.out.find(". Retrying in 10 ms...\n[Warning] Stream API Rate Limit hit (500 Internal Server Error). Retrying in 20 ms...\n"),
              std::string::npos) << turn.out;
    EXPECT_EQ(server.requests().size(), 3u);
  }
  {  // a 400 fails at once with the body verbatim
    ScriptedHttpServer server;
    server.push(ScriptedReply::status_only(400, "Bad Request", R"({"error":{"type":"invalid_request_error"}})"));
    auto turn = run_turn(make_client(server.url()));
    EXPECT_EQ(turn.outcome.error().payload(), R"(API Error [400 Bad Request]: {"error":{"type":"invalid_request_error"}})");
    EXPECT_EQ(turn.out, "");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(LLMClient, RefusesAnthropicWithoutSending) {
  ScriptedHttpServer server;
  LLMClient client(LLMConfig::create("m", "k", "anthropic", server.url()).value());
  auto turn = run_turn(client);
  EXPECT_EQ(turn.outcome.error().payload(),
            "Stream (SSE) support for Anthropic has not been added yet. Please use the 'run' method.");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace orvane
