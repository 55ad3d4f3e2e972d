/*
 * Tests answer_unanswered_tool_calls, which inserts a cancelled tool result for each call id that
 * no tool message answers before the next non-tool message. The inserted results follow that
 * turn's own results, in call order. It returns whether it changed the history. A result that
 * arrives after a later user message does not count as an answer, and a repeated id is cancelled
 * once.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/unanswered_tool_calls.hpp"

namespace orvane {
namespace {

// Builds an assistant turn with no content that asks for one tool call per id.
Message calls(std::vector<std::string> ids) {
  Json array = Json::array();
  for (const std::string& id : ids) {
    array.push_back(Json{{"id", id}, {"type", "function"}, {"function", {{"name", "f"}, {"arguments", "{}"}}}});
  }
  return Message{Role::Assistant, std::nullopt, std::move(array), std::nullopt};
}

// The exact tool result the function inserts for a call that got no answer.
Message cancelled(std::string id) { return Message::tool(std::string(kToolCallCancelled), std::move(id)); }

TEST(UnansweredToolCalls, EachMissingResultIsAddedAfterTheTurnsResults) {
  const Message user = Message::user("q");
  const Message answer{Role::Assistant, "done", std::nullopt, std::nullopt};
  struct Case {
    const char* name;
    std::vector<Message> history;
    std::vector<Message> sent;
  };
  const std::vector<Case> cases = {
      {"all answered", {user, calls({"a", "b"}), Message::tool("1", "b"), Message::tool("2", "a"), answer},
       {user, calls({"a", "b"}), Message::tool("1", "b"), Message::tool("2", "a"), answer}},
      {"none answered at the end", {user, calls({"a", "b"})}, {user, calls({"a", "b"}), cancelled("a"), cancelled("b")}},
      {"one of two answered, then a new question",
       {user, calls({"a", "b"}), Message::tool("1", "a"), user},
       {user, calls({"a", "b"}), Message::tool("1", "a"), cancelled("b"), user}},
      {"two interrupted turns",
       {user, calls({"a"}), user, calls({"b"}), Message::tool("1", "b"), calls({"c"})},
       {user, calls({"a"}), cancelled("a"), user, calls({"b"}), Message::tool("1", "b"), calls({"c"}), cancelled("c")}},
      {"a result further on does not answer", {calls({"a"}), user, Message::tool("1", "a")},
       {calls({"a"}), cancelled("a"), user, Message::tool("1", "a")}},
      {"a repeated id is answered once", {calls({"a", "a"})}, {calls({"a", "a"}), cancelled("a")}},
      {"no history", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<Message> history = c.history;
    // The function only ever inserts messages, so it must report a change exactly when the
    // expected history is longer.
    EXPECT_EQ(answer_unanswered_tool_calls(history), c.sent.size() != c.history.size()) << c.name;
    EXPECT_EQ(history, c.sent) << c.name;
  }
}

TEST(UnansweredToolCalls, CallsWithoutAUsableIdAreLeftAlone) {
  // The calls have, in order, no id, a number as the id, and no object at all. None of them can be
  // matched, so none of them is cancelled.
  Json odd = Json::array({Json{{"type", "function"}}, Json{{"id", 7}}, "not an object"});
  std::vector<Message> history = {Message{Role::Assistant, std::nullopt, odd, std::nullopt}};
  const std::vector<Message> before = history;
  EXPECT_FALSE(answer_unanswered_tool_calls(history));
  EXPECT_EQ(history, before);
}

}  // namespace
}  // namespace orvane
