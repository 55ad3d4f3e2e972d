// The chat client end to end: request bytes, retries, stream decoding and tool-call assembly,
// through the real HTTP stack against the scripted server on loopback.
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "llm/llm_client.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sse.hpp"
#include "support/test_runtime.hpp"
#include "text/utf8.hpp"

namespace orvane {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::ScriptedWrite;
using testing::test_runtime;
using namespace std::chrono_literals;

// Collects everything one streamed turn produces: its outcome, each fragment passed to the
// callback in order, and the captured standard output and error. Retry warnings appear on standard
// output, and stream notices and warnings on standard error.
struct Turn {
  Result<Message, AgentError> outcome;
  std::vector<std::string> fragments;
  std::string out;  // standard output while the turn ran
  std::string err;  // standard error while the turn ran
};

// The default options cut the first retry delay to 10 ms so retry tests run quickly; the expected
// warnings then show 10 ms followed by 20 ms. The value() call assumes the configuration is
// accepted.
LLMClient make_client(const std::string& url, std::optional<std::string> key = std::nullopt,
                      LLMClientOptions options = {.first_retry_delay = 10ms}) {
  return LLMClient(LLMConfig::create("test-model", std::move(key), std::nullopt, url).value(), options);
}

Turn run_turn(const LLMClient& client, const std::vector<Message>& messages = {Message::user("hi")},
              const std::optional<std::vector<Json>>& tools = std::nullopt) {
  std::vector<std::string> fragments;
  // The callback appends by reference to the local vector. That is sound because block_on returns
  // only after the whole turn, retries included, has finished.
  StreamCallback callback = [&](const std::string& fragment) { fragments.push_back(fragment); };
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Standard output and error are captured around this one call, so warnings printed between
  // retries land in the Turn.
  auto outcome = test_runtime().block_on(client.send_stream_request(messages, tools, &callback));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return Turn{std::move(outcome), std::move(fragments), std::move(out), std::move(err)};
}

using testing::content_chunk;
using testing::tool_chunk;
using testing::tool_fragment;
using testing::finish_chunk;
// Builds the expected tool-call object in the shape the client produces, for comparison with the
// assembled calls.
Json call(const std::string& id, const std::string& name, const std::string& arguments) {
  return testing::tool_call_object(id, name, arguments);
}

// `events` with every "\n" written as `line_end` instead.
std::string with_line_ends(const std::string& events, std::string_view line_end) {
  // Rewrites each "\n" as the given line end, so the same events can be sent with CR-only or CRLF
  // line ends.
  std::string out;
  for (char c : events) {
    if (c == '\n') out.append(line_end);
    else out.push_back(c);
  }
  return out;
}

// The body is sent verbatim with no closing [DONE] appended. The headers are replaced by a single
// Content-Type, which lets tests choose how the client reads the reply.
ScriptedReply reply_of_type(std::string content_type, std::string body) {
  ScriptedReply reply = ScriptedReply::sse_as_is({std::move(body)});
  reply.headers = {{"Content-Type", std::move(content_type)}};
  return reply;
}

// This is the text of the error raised when a body ends with neither a finish_reason nor [DONE].
// Such a reply is treated as a network error and retried.
constexpr std::string_view kEndedEarly =
    "error reading response body: the reply ended before the answer was complete (no finish_reason and no [DONE])";

// The body's members come out in sorted key order, both at the top level and inside the tools.
// Non-ASCII text is sent unescaped and the quote is escaped.
TEST(LLMClient, SendsExactRequestBodyAndHeaders) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({content_chunk("a")}));
  server.push(ScriptedReply::sse({content_chunk("b")}));
  std::vector<Json> tools = {Json{{"type", "function"}, {"function", Json{{"name", "f"}, {"description", "d"}, {"parameters", Json::object()}}}}};
  std::vector<Message> messages = {Message::system("sys"), Message::user("héllo \"x\"")};

  // The first client has the key "sk-1" and tools. The second has neither, so its body has no
  // tools member and its request no Authorization header.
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
  // An empty tool vector differs from std::nullopt: it is sent as "tools":[] instead of being left
  // out.
  ASSERT_TRUE(run_turn(make_client(server.url()), {Message::user("x")}, std::vector<Json>{}).outcome.ok());
  EXPECT_EQ(server.requests()[2].body, R"({"messages":[{"role":"user","content":"x"}],"model":"test-model","stream":true,"tools":[]})");
}

// Default options are used, so the real schedule shows: 1500 ms, then double that. A 503 is
// reported with the same "Rate Limit" warning as a 429, and the third request succeeds.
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
    // Three 429 replies use up all three attempts. The last reply's status and body ("slow down
    // 2") become the error, wrapped in the internal-error display.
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
    // The dropped connection, the 500 and the second drop share one attempt counter. The delay
    // keeps doubling across the different kinds of failure: 10 ms after the network error, then 20
    // ms after the 500.
    server.push(ScriptedReply::dropped());
    auto server_error = ScriptedReply::status_only(500, "Internal Server Error", "oops");
    // A fresh connection for the third send: curl itself resends once on a reused connection
    // that dies before answering.
    server_error.headers.emplace_back("Connection", "close");
    server.push(server_error);
    server.push(ScriptedReply::dropped());
    auto turn = run_turn(make_client(server.url()));
    ASSERT_FALSE(turn.outcome.ok());
    // The final failure is the second network error, prefixed with the request URL.
    EXPECT_EQ(turn.outcome.error().payload().rfind("Network Error: error sending request for url (" + server.url() + "): ", 0), 0u)
        << turn.outcome.error().payload();
    EXPECT_EQ(turn.out.find("[Warning] Stream Network error: error sending request for url"), 0u) << turn.out;
    EXPECT_NE(turn.out.find(". Retrying in 10 ms...\n[Warning] Stream API Rate Limit hit (500 Internal Server Error). Retrying in 20 ms...\n"),
              std::string::npos) << turn.out;
    EXPECT_EQ(server.requests().size(), 3u);
  }
  {  // a 400 fails at once with the body verbatim
    ScriptedHttpServer server;
    // A 400 is not retried: no warning is printed, exactly one request is made, and the body is
    // passed through unchanged.
    server.push(ScriptedReply::status_only(400, "Bad Request", R"({"error":{"type":"invalid_request_error"}})"));
    auto turn = run_turn(make_client(server.url()));
    EXPECT_EQ(turn.outcome.error().payload(), R"(API Error [400 Bad Request]: {"error":{"type":"invalid_request_error"}})");
    EXPECT_EQ(turn.out, "");
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(LLMClient, RefusesAnthropicWithoutSending) {
  ScriptedHttpServer server;
  // The configuration is accepted, but streaming with this provider value is refused before any
  // request is made.
  LLMClient client(LLMConfig::create("m", "k", "anthropic", server.url()).value());
  auto turn = run_turn(client);
  EXPECT_EQ(turn.outcome.error().payload(),
            "Stream (SSE) support for Anthropic has not been added yet. Please use the 'run' method.");
  EXPECT_TRUE(server.requests().empty());
}

TEST(StreamDecoding, LineClasses) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::optional<std::string> content;  // expected content (success) ...
    std::vector<std::string> fragments;
    std::string stderr_text;
    std::string error;  // ... or expected error payload
    // With as_is the writes are sent without the closing [DONE] that sse() otherwise adds. Either
    // content or error is used, and stderr_text is compared as a prefix.
    bool as_is = false;  // send the writes without the closing [DONE]
  } cases[] = {
      {"data with and without blank, comments, CRLF", {": keep-alive\r\n", "data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n", content_chunk("b")},
       "ab", {"a", "b"}, "", ""},
      {"done does not end the stream", {content_chunk("a"), "data: [DONE]\n\n", content_chunk("b")}, "ab", {"a", "b"}, "", ""},
      {"empty content still calls back", {content_chunk(""), content_chunk("x")}, "x", {"", "x"}, "", ""},
      {"unterminated last line is lost", {content_chunk("a"), "data: [DONE]\n\n", "data: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}"},
       "a", {"a"}, "", "", true},
      {"CR-only line ends", {with_line_ends(content_chunk("a") + content_chunk("b"), "\r")}, "ab", {"a", "b"}, "", ""},
      {"CR LF split between writes, a lone CR mid-write",
       {": note\rdata:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r", "\n\r\n", with_line_ends(content_chunk("b"), "\r\n")},
       "ab", {"a", "b"}, "", ""},
      {"unparseable data is skipped", {"data: {oops\n", content_chunk("a")}, "a", {"a"},
       "\n[SYSTEM WARNING] Could not parse the incoming stream chunk: ", ""},
      {"other event names are ignored, error events announced", {"event: ping\n", "event: error\n", content_chunk("a")}, "a", {"a"},
       "\n[API NOTICE] The server sent an error event! Reading error details...\n", ""},
      {"bare JSON without error", {"{\"hello\":1}\n", content_chunk("a")}, "a", {"a"},
       "\n[SYSTEM WARNING] Unexpected data format received: {\"hello\":1}\n", ""},
      {"not data", {"retry: 10\n", content_chunk("a")}, "a", {"a"},
       "\n[SYSTEM WARNING] Not JSON and not in data format. Skipping: retry: 10\n", ""},
      {"chunks without choices have no effect", {"data: {\"choices\":[]}\n", "data: {\"id\":1}\n", "data: 5\n", content_chunk("a")}, "a", {"a"}, "", ""},
      {"no text and no calls", {"data: {\"choices\":[{\"delta\":{}}]}\n"}, "", {}, "", ""},
      {"error member ends the turn", {content_chunk("a"), "data: {\"error\":{\"message\":\"boom\",\"code\":5}}\n", content_chunk("b")},
       std::nullopt, {"a"}, "", "API stream error: {\"code\":5,\"message\":\"boom\"}"},
      {"null error member also ends it", {"data: {\"error\":null}\n"}, std::nullopt, {}, "", "API stream error: null"},
      {"hidden error line", {"{\"error\":\"quota\",\"x\":1}\n"}, std::nullopt, {}, "", "Hidden stream error detected: {\"error\":\"quota\",\"x\":1}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server;
    server.push(c.as_is ? ScriptedReply::sse_as_is(c.writes) : ScriptedReply::sse(c.writes));
    auto turn = run_turn(make_client(server.url()));
    EXPECT_EQ(turn.fragments, c.fragments);
    if (c.content) {
      ASSERT_TRUE(turn.outcome.ok()) << turn.outcome.error().display();
      EXPECT_EQ(turn.outcome->role, Role::Assistant);
      EXPECT_EQ(turn.outcome->content, *c.content);
      EXPECT_FALSE(turn.outcome->tool_calls.has_value());
    } else {
      ASSERT_FALSE(turn.outcome.ok());
      EXPECT_EQ(turn.outcome.error().kind(), AgentError::Kind::Internal);
      EXPECT_EQ(turn.outcome.error().payload(), c.error);
    }
    // An empty stderr_text means nothing at all may appear on standard error. Otherwise only the
    // start is compared, because parse warnings go on to include the parser's own message.
    if (c.stderr_text.empty()) EXPECT_EQ(turn.err, "");
    else EXPECT_EQ(turn.err.rfind(c.stderr_text, 0), 0u) << turn.err;
  }
}

TEST(StreamDecoding, SplitsMidLineAndMidCharacterDecodeOnceTheLineEnds) {
  std::string body = content_chunk("héllo ✓ 😀") + content_chunk("next");
  // Split inside "data:", inside the two-byte é, inside the four-byte emoji, and just before "\n".
  size_t e_acute = body.find("é") + 1, emoji = body.find("😀") + 2, newline = body.find('\n');
  std::vector<std::string> writes = {body.substr(0, 3), body.substr(3, e_acute - 3), body.substr(e_acute, emoji - e_acute),
                                     body.substr(emoji, newline - emoji), body.substr(newline)};
  ScriptedHttpServer server;
  auto reply = ScriptedReply::sse({});
  for (auto& write : writes) reply.body.push_back(ScriptedWrite{write, 5ms});
  server.push(reply);
  auto turn = run_turn(make_client(server.url()));
  ASSERT_TRUE(turn.outcome.ok());
  // Decoding waits for the line end, so the characters split across reads come through whole and
  // no parse warning is printed.
  EXPECT_EQ(turn.fragments, (std::vector<std::string>{"héllo ✓ 😀", "next"}));
  EXPECT_EQ(turn.err, "");
}

TEST(StreamDecoding, AssemblesToolCalls) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    Json expected_calls;
    std::optional<std::string> content;
  } cases[] = {
      {"interleaved indices 1 and 0 come out ordered",
       {tool_chunk({tool_fragment(1, "c1", "time", "{\"tz\":")}), tool_chunk({tool_fragment(0, "c0", "weather", "{\"city\":")}),
        tool_chunk({tool_fragment(1, std::nullopt, std::nullopt, "\"UTC\"}")}), tool_chunk({tool_fragment(0, std::nullopt, std::nullopt, "\"Oslo\"}")})},
       Json::array({call("c0", "weather", "{\"city\":\"Oslo\"}"), call("c1", "time", "{\"tz\":\"UTC\"}")}), std::nullopt},
      {"no id gets a local one; white-space text is dropped",
       {content_chunk("  \n"), tool_chunk({tool_fragment(0, std::nullopt, "f", "{}")})},
       Json::array({call("call_local_0", "f", "{}")}), std::nullopt},
      {"text beside a call is kept",
       {content_chunk("Let me check."), tool_chunk({tool_fragment(0, "a", "f", "")})},
       Json::array({call("a", "f", "")}), "Let me check."},
      {"missing, negative and non-integer index count as 0",
       {tool_chunk({tool_fragment(std::nullopt, std::nullopt, "g", "{\"a\"")}),
        "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":-1,\"function\":{\"arguments\":\":1\"}},{\"index\":\"x\",\"function\":{\"arguments\":\"}\"}}]}}]}\n"},
       Json::array({call("call_local_0", "g", "{\"a\":1}")}), std::nullopt},
      {"OpenAI style: id once per call", 
       {tool_chunk({tool_fragment(0, "call_a", "get_weather", "")}), tool_chunk({tool_fragment(0, std::nullopt, std::nullopt, "{\"city\":\"Paris\"}")}),
        tool_chunk({tool_fragment(1, "call_b", "get_time", "")}), tool_chunk({tool_fragment(1, std::nullopt, std::nullopt, "{}")})},
       Json::array({call("call_a", "get_weather", "{\"city\":\"Paris\"}"), call("call_b", "get_time", "{}")}), std::nullopt},
      {"Gemini style: no index on any fragment",
       {tool_chunk({tool_fragment(std::nullopt, "g1", "get_weather", "{\"city\":\"Rome\"}")}), tool_chunk({tool_fragment(std::nullopt, "g2", "get_time", "{}")})},
       Json::array({call("g1", "get_weather", "{\"city\":\"Rome\"}"), call("g2", "get_time", "{}")}), std::nullopt},
      {"Ollama style: index 0 for every call, arguments following the id",
       {tool_chunk({tool_fragment(0, "o1", "get_weather", "")}), tool_chunk({tool_fragment(0, std::nullopt, std::nullopt, "{\"city\":\"Oslo\"}")}),
        tool_chunk({tool_fragment(0, "o2", "get_time", "")}), tool_chunk({tool_fragment(0, std::nullopt, std::nullopt, "{}")})},
       Json::array({call("o1", "get_weather", "{\"city\":\"Oslo\"}"), call("o2", "get_time", "{}")}), std::nullopt},
      {"an empty id continues the call at its index",
       {tool_chunk({tool_fragment(0, "e1", "get_weather", "{\"city\":")}), tool_chunk({tool_fragment(0, "", std::nullopt, "\"Oslo\"}")}),
        tool_chunk({tool_fragment(1, "", "get_time", "{}")})},
       Json::array({call("e1", "get_weather", "{\"city\":\"Oslo\"}"), call("call_local_1", "get_time", "{}")}), std::nullopt},
      {"vLLM style: the same id and name in every fragment",
       {tool_chunk({tool_fragment(0, "v1", "get_weather", "{\"city\":")}), tool_chunk({tool_fragment(0, "v1", "get_weather", "\"Lima\"}")}),
        tool_chunk({tool_fragment(1, "v2", "get_time", "{")}), tool_chunk({tool_fragment(1, "v2", "get_time", "}")})},
       Json::array({call("v1", "get_weather", "{\"city\":\"Lima\"}"), call("v2", "get_time", "{}")}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHttpServer server;
    server.push(ScriptedReply::sse(c.writes));
    auto turn = run_turn(make_client(server.url()));
    ASSERT_TRUE(turn.outcome.ok()) << turn.outcome.error().display();
    ASSERT_TRUE(turn.outcome->tool_calls.has_value());
    EXPECT_EQ(*turn.outcome->tool_calls, c.expected_calls);
    EXPECT_EQ(turn.outcome->content, c.content);
    // Only content fragments reach the callback, so a turn carrying tool calls delivers at most
    // one fragment.
    EXPECT_TRUE(turn.fragments.size() <= 1);
  }
}

TEST(StreamDecoding, AnEndlessLineEndsTheTurnAtTheCap) {
  ScriptedHttpServer server;
  auto reply = ScriptedReply::sse({content_chunk("a")});
  // Each block is 1 MiB. Seventeen of them after an unfinished "data:" line exceed the 16 MiB cap
  // for a single line before any line end arrives.
  std::string block(1 << 20, 'x');
  reply.body.push_back(ScriptedWrite{"data: {\"choices\":", 0ms});
  for (int i = 0; i < 17; ++i) reply.body.push_back(ScriptedWrite{block, 0ms});
  server.push(reply);
  auto turn = run_turn(make_client(server.url()));
  ASSERT_FALSE(turn.outcome.ok());
  EXPECT_EQ(turn.outcome.error().payload().rfind("Stream buffer error: ", 0), 0u);
  EXPECT_NE(turn.outcome.error().payload().find("16 MiB"), std::string::npos);
  // The complete line sent before the endless one was already delivered.
  EXPECT_EQ(turn.fragments, std::vector<std::string>{"a"});
}

TEST(StreamDecoding, StalledStreamHitsTheOverallTimeout) {
  ScriptedHttpServer server;
  auto reply = ScriptedReply::sse({content_chunk("partial")});
  // The server sends the body and then keeps the connection open without sending more. The 300 ms
  // overall timeout ends the turn, and the error is reported as a stream buffer error.
  reply.stall_after_body = true;
  server.push(reply);
  auto client = make_client(server.url(), std::nullopt, {.timeout = 300ms, .first_retry_delay = 10ms});
  auto turn = run_turn(client);
  ASSERT_FALSE(turn.outcome.ok());
  EXPECT_EQ(turn.outcome.error().payload().rfind("Stream buffer error: error reading response body: Timeout was reached", 0), 0u)
      << turn.outcome.error().payload();
  EXPECT_EQ(turn.fragments, std::vector<std::string>{"partial"});  // delivered text stays delivered
}

TEST(LLMClient, RetriesRepliesThatEndBeforeTheirAnswer) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::optional<std::string> content;  // expected content, or else the error payload below
    std::string error;
    std::string out;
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

TEST(LLMClient, ReadsTheReplyByItsContentType) {
  // The page is longer than the 200-byte limit used below. Its run of two-byte é characters lies
  // across that limit, so the expected text is cut with the same utf8_prefix helper.
  const std::string page = "<html>" + std::string(100, 'x') + [] {
    std::string accents;
    for (int i = 0; i < 150; ++i) accents += "é";
    return accents;
  }();
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::optional<std::string> content;  // expected content ...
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
       std::nullopt, Json::array({call("a", "f", R"({"x":1})"), call("call_local_1", "g", R"({"y":2})")}), "", ""},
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
      if (c.calls.is_null()) EXPECT_FALSE(turn.outcome->tool_calls.has_value());
      else EXPECT_EQ(turn.outcome->tool_calls, std::optional<Json>(c.calls));
      if (c.content) EXPECT_EQ(turn.fragments, std::vector<std::string>{*c.content});
    }
    EXPECT_EQ(turn.err, c.err);
    EXPECT_EQ(turn.out, "");
    // None of these replies is retried, whatever its outcome.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(LLMClient, RefusesURLsThatAreNotHttpOrHttpsAtOnce) {
  ScriptedHttpServer server;
  // The refused schemes point at the live server's port. connections_accepted proves that nothing
  // reached it, even for ftp and gopher.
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
    // Empty standard output shows that a refused URL fails on the first attempt without retries.
    EXPECT_EQ(turn.out, "");  // no retries
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(server.connections_accepted(), 0u);
}

TEST(LLMClient, DoesNotFollowARedirectToALocalFile) {
  const std::string path = ::testing::TempDir() + "orvane_redirect_target.txt";
  { std::ofstream(path) << "local secret"; }
  ScriptedHttpServer server;
  // One redirect is queued per possible attempt. Following the file URL would put the file's text
  // into the outcome, and the check below rules that out.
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
    // create and check_texts must refuse the same inputs with the same message, which names the
    // first control character's code point. DEL and U+0085 count as control characters; Cyrillic,
    // symbols and emoji do not.
    auto config = LLMConfig::create(c.model, c.key, c.provider, "http://127.0.0.1:1/");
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

TEST(HttpClient, RefusesHeaderValuesThatWouldStartAnotherHeader) {
  ScriptedHttpServer server;
  HttpRequest request;
  request.url = server.url();
  // The lower-level client refuses a value holding CR, LF or NUL before connecting, so nothing
  // reaches the server.
  request.headers.emplace_back("Authorization", "Bearer k\r\nX-Injected: yes");
  auto client = HttpClient::create().value();
  auto sent = test_runtime().block_on(client.send(request));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), "error sending request for url (" + server.url() + "): header 'Authorization' holds a line break or NUL");
  EXPECT_TRUE(server.requests().empty());
}

TEST(StreamDecoding, ATurnEndsAtTheSizeCap) {
  // Each line carries 15 MiB of text, or 15 MiB of arguments for one tool call. The per-turn total
  // is capped somewhere between 60 and 75 MiB, counting tool-call arguments as well as text.
  const std::string piece(15u << 20, 'x');
  struct Case {
    const char* name;
    std::string line;  // fed five times: 75 MiB in all
  } cases[] = {
      {"text", content_chunk(piece)},
      {"tool-call arguments", tool_chunk({tool_fragment(0, std::nullopt, "f", piece)})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t fragments = 0;
    StreamCallback callback = [&](const std::string&) { ++fragments; };
    StreamDecoder decoder(&callback);
    Result<void, AgentError> fed;
    int lines = 0;
    // Feeding stops at the first failure or after five lines. The fifth line must be the one
    // refused.
    while (fed.ok() && lines < 5) {
      fed = decoder.feed(c.line);
      ++lines;
    }
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(lines, 5);  // 60 MiB pass, 75 MiB do not
    EXPECT_EQ(fed.error().payload(), kTurnTooLongError);
    EXPECT_EQ(std::string(kTurnTooLongError).rfind("Stream buffer error: ", 0), 0u);
  }
}

TEST(StreamDecoding, ALengthFinishIsAnnouncedOnceOnStandardError) {
  ScriptedHttpServer server;
  // Two "length" finishes in one turn produce a single notice; a turn that ends with "stop" prints
  // nothing.
  server.push(ScriptedReply::sse({content_chunk("cut"), finish_chunk("length"), finish_chunk("length")}));
  server.push(ScriptedReply::sse({content_chunk("whole"), finish_chunk("stop")}));
  auto cut = run_turn(make_client(server.url()));
  ASSERT_TRUE(cut.outcome.ok());
  EXPECT_EQ(cut.err, "\n[API NOTICE] The model's answer was cut off: the server ended the turn with finish_reason \"length\" (its reply-length limit).\n");
  auto whole = run_turn(make_client(server.url()));
  ASSERT_TRUE(whole.outcome.ok());
  EXPECT_EQ(whole.err, "");
}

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
  // All other proxy variables are cleared so that only HTTP_PROXY applies. The .invalid host is
  // handed to the proxy as part of the request and is never connected to directly.
  auto client = make_client("http://llm.invalid/v1/chat/completions");
  auto first = run_turn(client);
  auto second = run_turn(client);
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(first.outcome.ok()) << first.outcome.error().display();
  EXPECT_EQ(first.outcome->content, "via proxy");
  ASSERT_TRUE(second.outcome.ok());
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "http://llm.invalid/v1/chat/completions");  // absolute form: sent to a proxy
  // Both turns of the same client go over one accepted connection, so the connection is kept alive
  // between turns.
  EXPECT_EQ(proxy.connections_accepted(), 1u);
}

}  // namespace
}  // namespace orvane
