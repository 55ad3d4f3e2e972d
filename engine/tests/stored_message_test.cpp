// read_stored_message must agree with message_from_json on every text: the same message or the
// same error text, whether or not the text is in the writer's form.
#include "memory/stored_message.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// Success is compared first, so value() and error() are only taken on a side that holds one.
// Matching messages must also write back to the same text, and refusals must carry the same error
// string.
void expect_same_as_reader(std::string_view text) {
  auto fast = read_stored_message(text);
  auto reference = message_from_json(text);
  ASSERT_EQ(fast.ok(), reference.ok()) << text;
  if (reference.ok()) {
    EXPECT_EQ(fast.value(), reference.value()) << text;
    EXPECT_EQ(message_to_json(fast.value()), message_to_json(reference.value())) << text;
  } else {
    EXPECT_EQ(fast.error(), reference.error()) << text;
  }
}

TEST(StoredMessage, ReadsWhatTheWriterWritesLikeTheJsonReader) {
  // The arguments string holds "]}", an escaped quote and a backslash, so a reader that found the
  // end of tool_calls by scanning brackets instead of parsing strings would stop early.
  const Json calls = Json::parse(R"([{"function":{"arguments":"{\"q\":\"a]}\\\"b\"}","name":"search"},"id":"c1"}])");
  // Covers absent versus empty content, absent versus empty tool_calls, an empty tool_call_id,
  // control characters the writer must escape, and multibyte UTF-8 up to four bytes.
  const std::vector<Message> messages = {
      Message::user("plain"),
      Message::system(""),
      Message{Role::Assistant, std::nullopt, std::nullopt, std::nullopt},
      Message{Role::Assistant, "thinking", calls, std::nullopt},
      Message{Role::Assistant, std::nullopt, Json::array(), std::nullopt},
      Message::tool("result \"quoted\" \\ back\nline\ttab\b\f\r", ""),
      Message::tool("controls \x01\x1f end", "call-7"),
      Message::user("unicode: \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad"),
      Message{Role::User, std::nullopt, std::nullopt, "id only"},
  };
  // Every written text must read back to the very message it came from.
  for (const auto& message : messages) {
    const std::string text = message_to_json(message);
    expect_same_as_reader(text);
    auto read = read_stored_message(text);
    ASSERT_TRUE(read.ok()) << text;
    EXPECT_EQ(read.value(), message) << text;
  }
}

TEST(StoredMessage, RefusesNestingDeeperThanTheLimitInEitherForm) {
  auto with_calls = [](size_t depth) {
    return R"({"role":"assistant","tool_calls":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  const std::string deepest = with_calls(127);  // 128 levels with the message object
  ASSERT_TRUE(read_stored_message(deepest).ok());
  expect_same_as_reader(deepest);
  // The prefix before tool_calls is 33 bytes, so the 128th bracket, which would make level 129, is
  // byte 161. 100,000 brackets give the same message, and the reference reader must refuse both
  // identically.
  for (size_t depth : {128, 100'000}) {
    const std::string text = with_calls(depth);
    auto message = read_stored_message(text);
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error(), "parse error at byte 161: JSON nested deeper than 128 levels");
    expect_same_as_reader(text);
  }
}

TEST(StoredMessage, AgreesWithTheJsonReaderOutsideTheWritersForm) {
  const std::vector<std::string> texts = {
      // Valid, but not as our writer puts it.
      R"({"content":"first","role":"user"})",
      R"({ "role": "user", "content": "spaced" })",
      R"({"role":"user","content":"\u0041\u00e9\ud83d\ude00"})",
      R"({"role":"user","content":"slash \/"})",
      R"({"role":"user","content":null})",
      R"({"role":"assistant","tool_calls":null})",
      R"({"role":"user","extra":1})",
      R"({"role":"tool","tool_call_id":"x","content":"late"})",
      R"({"role":"assistant","tool_calls":{"not":"an array"}})",
      // Refused.
      "", "not json", "[1,2]", "{}", R"({"content":"no role"})", R"({"role":"robot"})",
      R"({"role":"users"})", R"({"role":5})", R"({"role":"user","role":"user"})",
      R"({"role":"user","content":"a","content":"b"})", R"({"role":"user","content":7})",
      R"({"role":"user","content":"unterminated)", R"({"role":"user"} trailing)", R"({"role":"user"})" "\n",
      "{\"role\":\"user\",\"content\":\"raw\ncontrol\"}", "{\"role\":\"user\",\"content\":\"bad \xff byte\"}",
      "{\"role\":\"user\",\"content\":\"overlong \xc0\xaf\"}", "{\"role\":\"user\",\"content\":\"cut \xe2\x82\"}",
      R"({"role":"user","content":"bad escape \q"})", R"({"role":"user","content":"half \ud83d"})",
      R"({"role":"assistant","tool_calls":[{"a":1},]})", R"({"role":"assistant","tool_calls":[{"a":"]"})",
      R"({"role":"assistant","tool_calls":[1]]})", R"({"role":"assistant","tool_calls":[1],"tool_calls":[2]})",
  };
  for (const auto& text : texts) expect_same_as_reader(text);
}

}  // namespace
}  // namespace orvane
