/*
 * Checks the JSON form of chat messages and the display text of agent errors. message_to_json
 * writes role first and leaves absent fields out, and message_from_json must read each written
 * text back to an equal Message. The reader's error texts and its rules on duplicate and unknown
 * members are pinned by prefix. The text of every AgentError kind is compared whole.
 */
#include <gtest/gtest.h>

#include "conversation/agent_error.hpp"
#include "conversation/message.hpp"

namespace orvane {
namespace {

// The tool call's keys are given unsorted here and come out sorted (function, id, type), while the
// arguments string keeps its inner space, since it is a string and is not re-encoded.
TEST(Message, WritesFieldsInOrderAndOmitsAbsentOnes) {
  Message assistant{Role::Assistant, std::nullopt,
                    Json::parse(R"([{"type":"function","id":"c1","function":{"name":"f","arguments":"{\"a\": 1}"}}])"),
                    std::nullopt};
  struct Case {
    Message message;
    const char* json;
  } cases[] = {
      {Message::user(""), R"({"role":"user","content":""})"},
      {Message::system("be \"brief\"\n\ttab\x01"), R"({"role":"system","content":"be \"brief\"\n\ttab\u0001"})"},
      {Message::tool("42", ""), R"({"role":"tool","content":"42","tool_call_id":""})"},
      {assistant, R"({"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\": 1}","name":"f"},"id":"c1","type":"function"}]})"},
      {Message{Role::Assistant, "héllo ✓", std::nullopt, std::nullopt}, R"({"role":"assistant","content":"héllo ✓"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_to_json(c.message), c.json);
    auto read_back = message_from_json(c.json);
    ASSERT_TRUE(read_back.ok()) << read_back.error();
    EXPECT_EQ(*read_back, c.message) << c.json;
  }
}

// A null tool_call_id reads as absent, and an unknown member is skipped whole, even one holding
// its own "role" key.
TEST(Message, ReaderRulesAndErrors) {
  auto tool = message_from_json(R"({"tool_call_id":null,"content":"x","role":"tool","extra":{"role":1}})");
  ASSERT_TRUE(tool.ok()) << tool.error();
  EXPECT_EQ(tool->role, Role::Tool);
  EXPECT_FALSE(tool->tool_call_id.has_value());
  EXPECT_FALSE(tool->tool_calls.has_value());

  struct Case {
    const char* json;
    const char* error_start;
  } failures[] = {
      {R"({"content":"x"})", "missing field `role`"},
      {R"({"role":"robot"})", "unknown variant `robot`, expected one of `system`, `user`, `assistant`, `tool`"},
      {R"({"role":"user","content":"a","content":"b"})", "duplicate field `content`"},
      {R"({"role":"user","role":"user"})", "duplicate field `role`"},
      {R"({"role":"user","content":5})", "invalid type: integer `5`, expected a string"},
      {R"(["role"])", "invalid type: sequence, expected struct Message"},
      {R"({"role":"user")", "parse error"},
  };
  for (const auto& c : failures) {
    auto result = message_from_json(c.json);
    ASSERT_FALSE(result.ok()) << c.json;
    // rfind with position 0 is a prefix test, so only the start of each error text is fixed and
    // anything the reader appends may vary.
    EXPECT_EQ(result.error().rfind(c.error_start, 0), 0u) << c.json << " -> " << result.error();
  }
  // Duplicates of members the message does not know, or inside nested values, are not its concern.
  EXPECT_TRUE(message_from_json(R"({"role":"user","x":1,"x":2,"tool_calls":[{"a":1,"a":2}]})").ok());
}

// Each kind wraps the payload in its own fixed template, so the payload "p" shows exactly where it
// is inserted.
TEST(AgentError, DisplaysEachTemplateWithThePayload) {
  struct Case {
    AgentError error;
    const char* text;
  } cases[] = {
      {AgentError::api_connection("p"), "Could not contact the LLM API or the connection was lost: p"},
      {AgentError::invalid_json("p"), "The LLM returned invalid JSON or the data schema did not match: p"},
      {AgentError::memory("p"), "System or memory layer error: p"},
      {AgentError::tool_execution("p"), "An error occurred while executing the tool: p"},
      {AgentError::tool_not_found("p"), "Critical: the LLM attempted to call a non-existent tool named 'p'!"},
      {AgentError::mcp("p"), "Communication error with the MCP server: p"},
      {AgentError::internal("p"), "Unexpected internal system error: p"},
  };
  // display() is compared whole, template and payload together.
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace orvane
