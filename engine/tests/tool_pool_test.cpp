/*
 * ToolPool is a registry that keys tools by name and produces a function-calling schema for each.
 * These tests use a stub tool whose reply echoes its arguments. They check the schema's key order
 * and list order, replacement on re-registration, exact-name lookup with a ToolNotFound error,
 * tool errors passed through unchanged, the schema-name match rule, and concurrent execution by
 * spawned tasks that share one pool under read locks.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tool_pool.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "support/co_assert.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::run;
using testing::test_runtime;

// Answers "<reply>:<compact arguments>", or fails with ToolExecution when `fails` is set.
class ReplyTool : public Tool {
 public:
  ReplyTool(std::string name, std::string reply, bool fails = false)
      : name_(std::move(name)), reply_(std::move(reply)), fails_(fails) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "replies " + reply_; }
  Json schema() const override { return Json{{"type", "object"}, {"properties", Json::object()}}; }
  // The reply joins the fixed text and the compact JSON of the arguments, so a caller can see
  // which tool ran and what it received.
  Task<Result<std::string, AgentError>> execute(Json arguments) override {
    if (fails_) co_return Err(AgentError::tool_execution(reply_));
    co_return reply_ + ":" + dump_compact(arguments);
  }

 private:
  std::string name_;
  std::string reply_;
  bool fails_;
};

std::vector<std::string> schema_names(const ToolPool& pool) {
  std::vector<std::string> names;
  // Each schema nests the tool name under "function" and then "name", so this reads the names in
  // the order the pool lists them.
  for (const Json& schema : pool.get_tool_schemas()) names.push_back(schema["function"]["name"].get<std::string>());
  return names;
}

Result<std::string, AgentError> execute(const ToolPool& pool, std::string name, Json arguments = Json::object()) {
  // `run` drives the tool's coroutine to completion, which turns the asynchronous call into a
  // plain result for the test.
  return run(pool.execute_tool(std::move(name), std::move(arguments)));
}

TEST(ToolPool, SchemaObjectIsWrittenWithSortedKeys) {
  ToolPool pool;
  pool.register_tool(std::make_unique<ReplyTool>("lookup", "x"));
  auto schemas = pool.get_tool_schemas();
  ASSERT_EQ(schemas.size(), 1u);
  // The compact dump must list keys alphabetically at every level: "function" before "type", and
  // "description", "name", "parameters" in that order.
  EXPECT_EQ(dump_compact(schemas[0]),
            R"({"function":{"description":"replies x","name":"lookup",)"
            R"("parameters":{"properties":{},"type":"object"}},"type":"function"})");
}

TEST(ToolPool, ReregisteringMovesTheSchemaToTheEndAndReplacesTheTool) {
  ToolPool pool;
  pool.register_tool(std::make_unique<ReplyTool>("a", "first a"));
  pool.register_tool(std::make_unique<ReplyTool>("b", "b"));
  pool.register_tool(std::make_unique<ReplyTool>("c", "c"));
  // Registering "a" again removes the old schema and appends the new one, so the list reads b, c,
  // a instead of keeping a's first slot.
  pool.register_tool(std::make_unique<ReplyTool>("a", "second a"));
  EXPECT_EQ(schema_names(pool), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(pool.get_tool_schemas().back()["function"]["description"], "replies second a");
  auto result = execute(pool, "a", Json{{"q", 1}});
  ASSERT_TRUE(result.ok());
  // The call reaches the second tool, whose reply carries "second a", so the old tool is fully
  // replaced and not just hidden in the schema list.
  EXPECT_EQ(result.value(), R"(second a:{"q":1})");
}

TEST(ToolPool, UnknownNamesFailWithToolNotFoundAndNamesAreCaseSensitive) {
  ToolPool empty;
  EXPECT_TRUE(empty.get_tool_schemas().empty());
  auto missing = execute(empty, "anything");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), AgentError::Kind::ToolNotFound);
  // The payload of a ToolNotFound error is the requested name exactly as given.
  EXPECT_EQ(missing.error().payload(), "anything");

  ToolPool pool;
  pool.register_tool(std::make_unique<ReplyTool>("Search", "upper"));
  pool.register_tool(std::make_unique<ReplyTool>("search", "lower"));
  // Names differing only in case are separate tools, each kept in registration order.
  EXPECT_EQ(schema_names(pool), (std::vector<std::string>{"Search", "search"}));
  EXPECT_EQ(execute(pool, "Search").value(), "upper:{}");
  EXPECT_EQ(execute(pool, "search").value(), "lower:{}");
  auto wrong_case = execute(pool, "SEARCH");
  ASSERT_FALSE(wrong_case.ok());
  EXPECT_EQ(wrong_case.error().display(), "Critical: the LLM attempted to call a non-existent tool named 'SEARCH'!");
}

TEST(ToolPool, ToolErrorsPassThroughUnchanged) {
  ToolPool pool;
  pool.register_tool(std::make_unique<ReplyTool>("broken", "disk full", /*fails=*/true));
  auto result = execute(pool, "broken");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), AgentError::Kind::ToolExecution);
  EXPECT_EQ(result.error().payload(), "disk full");
}

// `schema_names_tool` is true only when the schema has a "function" object whose "name" is a
// string equal to the given name byte for byte. Case, trailing space, non-string names and
// misplaced keys all fail.
TEST(ToolPool, ReplacementMatchesOnlyAStringNameEqualByteForByte) {
  struct Case {
    Json schema;
    bool replaced_by_a;
  };
  const std::vector<Case> cases = {
      {function_calling_schema("a", "", Json::object()), true},
      {function_calling_schema("A", "", Json::object()), false},
      {function_calling_schema("a ", "", Json::object()), false},
      {Json{{"type", "function"}, {"function", {{"name", Json::array({"a"})}}}}, false},
      {Json{{"type", "function"}, {"function", {{"name", nullptr}}}}, false},
      {Json{{"type", "function"}, {"function", {{"description", "a"}}}}, false},
      {Json{{"type", "function"}, {"function", "a"}}, false},
      {Json{{"type", "function"}, {"name", "a"}}, false},
      {Json("a"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema_names_tool(c.schema, "a"), c.replaced_by_a) << dump_compact(c.schema);
  }
}

TEST(ToolPool, SharedPoolExecutesUnderReadLocksFromWorkers) {
  auto shared = std::make_shared<RwLocked<ToolPool>>();
  // The tool is registered through `try_write` before any task shares the pool. `value()` assumes
  // no other lock is held at that point.
  shared->try_write().value()->register_tool(std::make_unique<ReplyTool>("echo", "e"));
  Runtime& runtime = test_runtime();
  runtime.block_on([](Runtime& runtime, SharedToolPool shared) -> Task<void> {
    std::vector<JoinHandle<std::string>> calls;
    for (int i = 0; i < 16; ++i) {
      calls.push_back(spawn(runtime.executor(), [](SharedToolPool pool, int i) -> Task<std::string> {
        // Each task holds a read lock across its tool call, so the 16 calls can run together while
        // writers stay excluded.
        auto reader = co_await pool->read();
        auto result = co_await reader->execute_tool("echo", Json(i));
        // Errors are turned into their display text, so every join yields a string and a failure
        // shows up in the comparison below.
        co_return result.ok() ? result.value() : result.error().display();
      }(shared, i)));
    }
    for (int i = 0; i < 16; ++i) {
      // Calls are joined in spawn order, so each reply can be matched to its index i. "e:"
      // followed by i shows each task received its own argument.
      auto joined = co_await calls[static_cast<size_t>(i)].join();
      CO_ASSERT_TRUE(joined.ok());
      EXPECT_EQ(joined.value(), "e:" + std::to_string(i));
    }
  }(runtime, shared));
}

}  // namespace
}  // namespace orvane
