// Decoding the streamed reply: line classes, splits anywhere in a line, tool-call assembly in
// each provider's style, the line cap and the idle limit, through a real client and server.
#include <gtest/gtest.h>

#include "support/chat_turn.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sse.hpp"

namespace orvane {
namespace {

using namespace testing;  // chat_turn, scripted_http_server, sse
using namespace std::chrono_literals;

// Builds the call object the client is expected to assemble, for comparison in the tables below.
Json call(const std::string& id, const std::string& name, const std::string& arguments) {
  return tool_call_object(id, name, arguments);
}

// `events` with every "\n" written as `line_end` instead.
std::string with_line_ends(const std::string& events, std::string_view line_end) {
  std::string out;
  // Used to turn chunks that end in LF into CR-only and CRLF streams.
  for (char c : events) {
    if (c == '\n') out.append(line_end);
    else out.push_back(c);
  }
  return out;
}

// Each case scripts the server's writes and checks the callback fragments, the start of standard
// error, and either the content or the error payload. [DONE] does not stop reading, and an
// unterminated last line is dropped. A line may end in LF, CRLF or a lone CR, even when CR and LF
// arrive in separate writes. An error member ends the turn, its value is rewritten with sorted
// keys, and fragments already sent stay delivered.
TEST(StreamDecoding, LineClasses) {
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    std::optional<std::string> content;  // expected content (success) ...
    std::vector<std::string> fragments;
    std::string stderr_text;
    std::string error;  // ... or expected error payload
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
  // A fresh server per case holds one reply. run_turn gathers the fragments, the outcome and
  // whatever the client wrote to standard error.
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
    // rfind at position 0 tests for a prefix, because the parse warning goes on with the parser's
    // own detail.
    if (c.stderr_text.empty()) EXPECT_EQ(turn.err, "");
    else EXPECT_EQ(turn.err.rfind(c.stderr_text, 0), 0u) << turn.err;
  }
}

// The fragments must arrive whole. The decoder waits for the line end before decoding, so a split
// inside "data:" or inside a multibyte character never reaches the callback.
TEST(StreamDecoding, SplitsMidLineAndMidCharacterDecodeOnceTheLineEnds) {
  std::string body = content_chunk("héllo ✓ 😀") + content_chunk("next");
  // Split inside "data:", inside the two-byte é, inside the four-byte emoji, and just before "\n".
  size_t e_acute = body.find("é") + 1, emoji = body.find("😀") + 2, newline = body.find('\n');
  // e_acute points after the first of é's two bytes and emoji after two of its four, so the second
  // and third writes each end mid-character. The last write starts with the newline.
  std::vector<std::string> writes = {body.substr(0, 3), body.substr(3, e_acute - 3), body.substr(e_acute, emoji - e_acute),
                                     body.substr(emoji, newline - emoji), body.substr(newline)};
  ScriptedHttpServer server;
  auto reply = ScriptedReply::sse({});
  // Each piece goes out as its own write with a 5 ms gap.
  for (auto& write : writes) reply.body.push_back(ScriptedWrite{write, 5ms});
  server.push(reply);
  auto turn = run_turn(make_client(server.url()));
  ASSERT_TRUE(turn.outcome.ok());
  EXPECT_EQ(turn.fragments, (std::vector<std::string>{"héllo ✓ 😀", "next"}));
  EXPECT_EQ(turn.err, "");
}

// Calls come out ordered by index. A fragment with a new non-empty id starts a new call, even at
// the same index or with no index. A missing or empty id, or the same id again, continues the
// current call. A call without an id is named call_local_ plus its index, and an invalid index
// counts as 0.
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
    EXPECT_TRUE(turn.fragments.size() <= 1);
  }
}

// After one normal chunk, the server opens a data line and sends 17 blocks of 1 MiB with no line
// end. At 17 MiB the line passes the 16 MiB cap, the turn fails with a buffer error, and the
// earlier fragment stays delivered.
TEST(StreamDecoding, AnEndlessLineEndsTheTurnAtTheCap) {
  ScriptedHttpServer server;
  auto reply = ScriptedReply::sse({content_chunk("a")});
  std::string block(1 << 20, 'x');
  reply.body.push_back(ScriptedWrite{"data: {\"choices\":", 0ms});
  for (int i = 0; i < 17; ++i) reply.body.push_back(ScriptedWrite{block, 0ms});
  server.push(reply);
  auto turn = run_turn(make_client(server.url()));
  ASSERT_FALSE(turn.outcome.ok());
  EXPECT_EQ(turn.outcome.error().payload().rfind("Stream buffer error: ", 0), 0u);
  EXPECT_NE(turn.outcome.error().payload().find("16 MiB"), std::string::npos);
  EXPECT_EQ(turn.fragments, std::vector<std::string>{"a"});
}

// stall_after_body keeps the connection open with no more data, so only the 300 ms idle limit ends
// the read. The payload starts with the buffer-error prefix followed by the transport's timeout
// text.
TEST(StreamDecoding, StalledStreamHitsTheIdleLimit) {
  ScriptedHttpServer server;
  auto reply = ScriptedReply::sse({content_chunk("partial")});
  reply.stall_after_body = true;
  server.push(reply);
  auto client = make_client(server.url(), std::nullopt, {.time_limits = {.idle = 300ms}, .first_retry_delay = 10ms});
  auto turn = run_turn(client);
  ASSERT_FALSE(turn.outcome.ok());
  EXPECT_EQ(turn.outcome.error().payload().rfind("Stream buffer error: error reading response body: Timeout was reached", 0), 0u)
      << turn.outcome.error().payload();
  EXPECT_EQ(turn.fragments, std::vector<std::string>{"partial"});  // delivered text stays delivered
}

// Drives a StreamDecoder directly, one complete 15 MiB line per feed, to reach the per-turn size
// cap. Both cases fail on the same feed, so text and tool-call arguments count alike.
TEST(StreamDecoding, ATurnEndsAtTheSizeCap) {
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
    // A default Result counts as success, which lets the loop make its first feed. The loop stops
    // at the first failed feed, so lines includes that feed.
    Result<void, AgentError> fed;
    int lines = 0;
    while (fed.ok() && lines < 5) {
      fed = decoder.feed(c.line);
      ++lines;
    }
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(lines, 5);  // 60 MiB pass, 75 MiB do not
    EXPECT_EQ(fed.error().payload(), kTurnTooLongError);
    // The turn-size error carries the same prefix as the stream buffer errors.
    EXPECT_EQ(std::string(kTurnTooLongError).rfind("Stream buffer error: ", 0), 0u);
  }
}

// Two replies are served in turn, one per client. The first ends twice with finish_reason
// "length", yet the notice appears once. The second ends with "stop" and writes nothing to
// standard error.
TEST(StreamDecoding, ALengthFinishIsAnnouncedOnceOnStandardError) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({content_chunk("cut"), finish_chunk("length"), finish_chunk("length")}));
  server.push(ScriptedReply::sse({content_chunk("whole"), finish_chunk("stop")}));
  auto cut = run_turn(make_client(server.url()));
  ASSERT_TRUE(cut.outcome.ok());
  EXPECT_EQ(cut.err, "\n[API NOTICE] The model's answer was cut off: the server ended the turn with finish_reason \"length\" (its reply-length limit).\n");
  auto whole = run_turn(make_client(server.url()));
  ASSERT_TRUE(whole.outcome.ok());
  EXPECT_EQ(whole.err, "");
}

}  // namespace
}  // namespace orvane
