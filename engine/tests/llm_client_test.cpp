// The chat client end to end: the request bytes, retries and refusals, through the real HTTP
// stack against the scripted server on loopback.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "support/chat_turn.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sse.hpp"
#include "text/utf8.hpp"

namespace orvane {
namespace {

using namespace testing;  // chat_turn, scripted_http_server, sse
using namespace std::chrono_literals;

// Assigning headers replaces any header sse_as_is set, so the body is sent unchanged under this
// one Content-Type. The client then has only that header to choose how to read it.
ScriptedReply reply_of_type(std::string content_type, std::string body) {
  ScriptedReply reply = ScriptedReply::sse_as_is({std::move(body)});
  reply.headers = {{"Content-Type", std::move(content_type)}};
  return reply;
}

// The client's wording when a stream closes with neither a finish_reason nor [DONE]. The tests
// below build both the retry warning and the final error payload from this one constant.
constexpr std::string_view kEndedEarly =
    "error reading response body: the reply ended before the answer was complete (no finish_reason and no [DONE])";

// Bodies are compared byte for byte, which fixes member order (alphabetical at every level),
// compact separators, escaped quotes and raw UTF-8 for é. The second client has no key and passes
// std::nullopt for tools, so the Authorization header and the tools member must both be missing
// rather than empty.
TEST(LLMClient, SendsExactRequestBodyAndHeaders) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({content_chunk("a")}));
  server.push(ScriptedReply::sse({content_chunk("b")}));
  std::vector<Json> tools = {Json{{"type", "function"}, {"function", Json{{"name", "f"}, {"description", "d"}, {"parameters", Json::object()}}}}};
  std::vector<Message> messages = {Message::system("sys"), Message::user("héllo \"x\"")};

  // One reply was pushed per turn, and the server keeps every request so both can be checked after
  // the turns.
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
  // An empty vector is not std::nullopt: it is written as "tools":[]. This request is the third
  // the same server has seen, hence index 2.
  ASSERT_TRUE(run_turn(make_client(server.url()), {Message::user("x")}, std::vector<Json>{}).outcome.ok());
  EXPECT_EQ(server.requests()[2].body, R"({"messages":[{"role":"user","content":"x"}],"model":"test-model","stream":true,"tools":[]})");
}

// This client comes from LLMConfig::create, and its warnings show 1500 then 3000 ms, where
// make_client's clients below show 10 then 20 ms. If the delays are really slept, this test waits
// about 4.5 s. Two 503s then a stream give two warnings and the third reply's content.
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

// Three sends at most, whatever mix of failures, with delays doubling from 10 ms by attempt number
// and not restarted when the kind of error changes. The third failure is returned as it stands.
TEST(LLMClient, RetrySequencesShareOneAttemptCounter) {
  {  // three 429: two warnings, then the third reply's status and body
    ScriptedHttpServer server;
    // Each body is numbered so the final error can be shown to carry the third reply's body, not
    // the first.
    for (int i = 0; i < 3; ++i) server.push(ScriptedReply::status_only(429, "Too Many Requests", "slow down " + std::to_string(i)));
    auto turn = run_turn(make_client(server.url()));
    ASSERT_FALSE(turn.outcome.ok());
    // A 429 that runs out of retries ends as an internal error, so display() puts that template
    // around the status line and body.
    EXPECT_EQ(turn.outcome.error().display(), "Unexpected internal system error: API Error [429 Too Many Requests]: slow down 2");
    EXPECT_EQ(turn.out,
              "[Warning] Stream API Rate Limit hit (429 Too Many Requests). Retrying in 10 ms...\n"
              "[Warning] Stream API Rate Limit hit (429 Too Many Requests). Retrying in 20 ms...\n");
  }
  {  // network error, 500, network error
    ScriptedHttpServer server;
    // The server closes without answering, which the client treats as a network error and retries.
    server.push(ScriptedReply::dropped());
    auto server_error = ScriptedReply::status_only(500, "Internal Server Error", "oops");
    // A fresh connection for the third send: curl itself resends once on a reused connection
    // that dies before answering.
    server_error.headers.emplace_back("Connection", "close");
    server.push(server_error);
    server.push(ScriptedReply::dropped());
    auto turn = run_turn(make_client(server.url()));
    ASSERT_FALSE(turn.outcome.ok());
    // The reason after the URL comes from the HTTP stack, so only the prefix is fixed (rfind at
    // position 0).
    EXPECT_EQ(turn.outcome.error().payload().rfind("Network Error: error sending request for url (" + server.url() + "): ", 0), 0u)
        << turn.outcome.error().payload();
    EXPECT_EQ(turn.out.find("[Warning] Stream Network error: error sending request for url"), 0u) << turn.out;
    // The 500 is warned about with the same "Rate Limit hit" wording as 429 and 503. Its 20 ms
    // delay shows the counter carried on from the network error's 10 ms.
    EXPECT_NE(turn.out.find(". Retrying in 10 ms...\n[Warning] Stream API Rate Limit hit (500 Internal Server Error). Retrying in 20 ms...\n"),
              std::string::npos) << turn.out;
    EXPECT_EQ(server.requests().size(), 3u);
  }
  {  // a 400 fails at once with the body verbatim
    // A 400 is not retried: one request, no warning, and the JSON body kept verbatim after the
    // status.
    ScriptedHttpServer server;
    server.push(ScriptedReply::status_only(400, "Bad Request", R"({"error":{"type":"invalid_request_error"}})"));
    auto turn = run_turn(make_client(server.url()));
    EXPECT_EQ(turn.outcome.error().payload(), R"(API Error [400 Bad Request]: {"error":{"type":"invalid_request_error"}})");
    EXPECT_EQ(turn.out, "");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// With this provider the client refuses before connecting, so the refusal comes with no request
// recorded.
TEST(LLMClient, RefusesAnthropicWithoutSending) {
  ScriptedHttpServer server;
  LLMClient client(LLMConfig::create("m", "k", "anthropic", server.url()).value());
  auto turn = run_turn(client);
  EXPECT_EQ(turn.outcome.error().payload(),
            "Stream (SSE) support for Anthropic has not been added yet. Please use the 'run' method.");
  EXPECT_TRUE(server.requests().empty());
}

// sse_as_is sends chunks with no end marker, while the same kind of chunk through sse is accepted,
// so sse must add one. A reply ending without it counts as a network failure and is retried like
// one.
TEST(LLMClient, RetriesRepliesThatEndBeforeTheirAnswer) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::optional<std::string> content;  // expected content, or else the error payload below
    std::string error;
    std::string out;
    // Content pieces handed to the caller across all attempts, in order. Text from a cut-short
    // attempt is not taken back, so "par" precedes "whole".
    std::vector<std::string> fragments;
  } cases[] = {
      {"cut short, then a whole answer",
       {ScriptedReply::sse_as_is({content_chunk("par")}), ScriptedReply::sse({content_chunk("whole")})}, "whole", "",
       "[Warning] Stream Network error: " + std::string(kEndedEarly) + ". Retrying in 10 ms...\n", {"par", "whole"}},
      {"a finish_reason without [DONE] is a whole answer",
       {ScriptedReply::sse_as_is({content_chunk("done"), finish_chunk("stop")})}, "done", "", "", {"done"}},
      {"three empty bodies",
       {ScriptedReply::sse_as_is({}), ScriptedReply::sse_as_is({}), ScriptedReply::sse_as_is({})}, std::nullopt,
       "Network Error: " + std::string(kEndedEarly),
       "[Warning] Stream Network error: " + std::string(kEndedEarly) + ". Retrying in 10 ms...\n" +
           "[Warning] Stream Network error: " + std::string(kEndedEarly) + ". Retrying in 20 ms...\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server per case makes the request count equal to the attempts made, which each case
    // sets by the replies it pushes.
    ScriptedHttpServer server;
    for (const auto& reply : c.replies) server.push(reply);
    auto turn = run_turn(make_client(server.url()));
    if (c.content) {
      ASSERT_TRUE(turn.outcome.ok()) << turn.outcome.error().display();
      EXPECT_EQ(turn.outcome->content, *c.content);
    } else {
      ASSERT_FALSE(turn.outcome.ok());
      EXPECT_EQ(turn.outcome.error().payload(), c.error);
    }
    EXPECT_EQ(turn.out, c.out);
    EXPECT_EQ(turn.fragments, c.fragments);
    EXPECT_EQ(server.requests().size(), c.replies.size());
  }
}

// The HTML page is a 106-byte ASCII head plus 150 two-byte é, 406 bytes in all, so the limit of
// 200 falls inside multibyte characters. The expected message cuts it with the same utf8_prefix.
TEST(LLMClient, ReadsTheReplyByItsContentType) {
  const std::string page = "<html>" + std::string(100, 'x') + [] {
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "é";
    return accents;
  }();
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<std::string> content;  // expected content ...
    // A null Json here means the outcome must have no tool_calls at all. An empty array would not
    // do.
    Json calls;                          // ... and tool calls (null: none)
    std::string error;                   // or else the error payload
    std::string err;                     // standard error
  } cases[] = {
      {"a whole JSON completion", reply_of_type("application/json; charset=utf-8",
           R"({"choices":[{"message":{"role":"assistant","content":"whole"},"finish_reason":"stop"}]})"),
       "whole", nullptr, "", ""},
      {"a whole completion with tool calls, arguments as text or object", reply_of_type("application/json",
           R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},)"
           R"({"type":"function","function":{"name":"g","arguments":{"y":2}}}]},"finish_reason":"tool_calls"}]})"),
       std::nullopt, Json::array({tool_call_object("a", "f", R"({"x":1})"), tool_call_object("call_local_1", "g", R"({"y":2})")}), "", ""},
      {"a whole completion cut at the length limit", reply_of_type("application/json",
           R"({"choices":[{"message":{"content":"cut"},"finish_reason":"length"}]})"),
       "cut", nullptr, "", "\n[API NOTICE] The model's answer was cut off: the server ended the turn with finish_reason \"length\" (its reply-length limit).\n"},
      {"an error object with status 200", reply_of_type("application/json", R"({"error":{"message":"quota"}})"),
       std::nullopt, nullptr, R"(API stream error: {"message":"quota"})", ""},
      {"JSON that does not parse", reply_of_type("application/json", "<html>"),
       std::nullopt, nullptr, "API Error [200 OK]: the JSON reply could not be parsed (parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'): <html>", ""},
      {"an HTML page", reply_of_type("text/html; charset=utf-8", page), std::nullopt, nullptr,
       "API Error [200 OK]: the reply is neither an event stream nor JSON (content type 'text/html; charset=utf-8'): " +
           std::string(utf8_prefix(page, 200)), ""},
  };
  // None of these replies is retried: each case expects empty standard output and exactly one
  // request. A whole completion's content also reaches the caller as one fragment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server;
    server.push(c.reply);
    auto turn = run_turn(make_client(server.url()));
    if (!c.error.empty()) {
      ASSERT_FALSE(turn.outcome.ok());
      EXPECT_EQ(turn.outcome.error().payload(), c.error);
    } else {
      ASSERT_TRUE(turn.outcome.ok()) << turn.outcome.error().display();
      EXPECT_EQ(turn.outcome->content, c.content);
      if (c.calls.is_null()) {
        EXPECT_FALSE(turn.outcome->tool_calls.has_value());
      } else {
        EXPECT_EQ(turn.outcome->tool_calls, std::optional<Json>(c.calls));
      }
      if (c.content) {
        EXPECT_EQ(turn.fragments, std::vector<std::string>{*c.content});
      }
    }
    EXPECT_EQ(turn.err, c.err);
    EXPECT_EQ(turn.out, "");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

// The scheme is refused before any connection, so there are no warnings, no retries and no
// accepted connection. Text with no scheme gets none guessed, so the URL parser's own reasons
// appear instead.
TEST(LLMClient, RefusesURLsThatAreNotHttpOrHttpsAtOnce) {
  ScriptedHttpServer server;
  // Every refused URL points at the live server, so any scheme that slipped through would show up
  // as an accepted connection.
  const std::string host_and_path = "127.0.0.1:" + std::to_string(server.port()) + "/v1/chat/completions";
  struct Case {
    std::string url;
    std::string reason;
  } cases[] = {
      {"file:///etc/hostname", "the URL scheme 'file' is not allowed (only http and https are)"},
      {"ftp://" + host_and_path, "the URL scheme 'ftp' is not allowed (only http and https are)"},
      {"gopher://" + host_and_path, "the URL scheme 'gopher' is not allowed (only http and https are)"},
      {host_and_path, "invalid URL: Unsupported URL scheme"},  // no scheme is guessed
      {"localhost/v1", "invalid URL: Bad scheme"},
      {"http://exa mple/", "invalid URL: Bad hostname"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto turn = run_turn(make_client(c.url));
    ASSERT_FALSE(turn.outcome.ok());
    EXPECT_EQ(turn.outcome.error().payload(), "Network Error: error sending request for url (" + c.url + "): " + c.reason);
    EXPECT_EQ(turn.out, "");  // no retries
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections_accepted(), 0u);
}

// Three 302 replies point at a local file, enough for every attempt the client may make. The turn
// must end in a network error whose text never contains the file's content.
TEST(LLMClient, DoesNotFollowARedirectToALocalFile) {
  const std::string path = ::testing::TempDir() + "orvane_redirect_target.txt";
  { std::ofstream(path) << "local secret"; }
  ScriptedHttpServer server;
  for (int i = 0; i < 3; ++i) {
    ScriptedReply redirect = ScriptedReply::status_only(302, "Found", "");
    redirect.headers.emplace_back("Location", "file://" + path);
    server.push(redirect);
  }
  auto turn = run_turn(make_client(server.url()));
  ASSERT_FALSE(turn.outcome.ok());
  EXPECT_EQ(turn.outcome.error().payload().rfind("Network Error: error sending request for url (", 0), 0u) << turn.outcome.error().payload();
  EXPECT_EQ(turn.outcome.error().payload().find("local secret"), std::string::npos);
  std::remove(path.c_str());
}

// create and check_texts must refuse with the same message, naming the field and the first control
// character found: CR before LF in the key. C0 characters, U+007F and the two-byte U+0085 are all
// refused, while Cyrillic, ✓ and emoji pass.
TEST(LLMConfig, RefusesControlCharactersInTheKeyModelAndProvider) {
  struct Case {
    std::string model;
    std::optional<std::string> key;
    std::optional<std::string> provider;
    std::string error;  // "" when accepted
  } cases[] = {
      {"m", "sk-1\r\nX-Injected: yes", std::nullopt, "api_key must not contain control characters (found U+000D)"},
      {"m\n", "k", std::nullopt, "model must not contain control characters (found U+000A)"},
      {"m", std::nullopt, "open\tai", "provider must not contain control characters (found U+0009)"},
      {"m", std::string("k\0", 2), std::nullopt, "api_key must not contain control characters (found U+0000)"},
      {"m", "k\x7f", std::nullopt, "api_key must not contain control characters (found U+007F)"},
      {"m", "k\u0085", std::nullopt, "api_key must not contain control characters (found U+0085)"},
      {"модель ✓", "ключ-😀", "custom", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto config = LLMConfig::create(c.model, c.key, c.provider, "http://127.0.0.1:1/");
    // check_texts takes a plain provider text, so an absent provider is replaced by a default
    // here.
    auto checked = LLMConfig::check_texts(c.model, c.key, c.provider.value_or("openai"));
    if (c.error.empty()) {
      EXPECT_TRUE(config.ok());
      EXPECT_TRUE(checked.ok());
    } else {
      ASSERT_FALSE(config.ok());
      EXPECT_EQ(config.error().payload(), c.error);
      ASSERT_FALSE(checked.ok());
      EXPECT_EQ(checked.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvane
