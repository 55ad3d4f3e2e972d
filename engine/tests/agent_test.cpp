// The agent loop end to end against the scripted model server: tool conversations, batches in
// call order, the shared failure counter, the rejection guardrail and the step limit.
#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "agent/guardrail.hpp"
#include "agent/tool_batch.hpp"
#include "memory/in_memory_history.hpp"
#include "runtime/spawn.hpp"
#include "runtime/suspend.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sse.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using testing::content_chunk;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::test_runtime;
using testing::tool_call_chunk;
using testing::tool_call_object;

// A tool that returns "<name>:<arguments>" after an optional delay, or fails when asked to.
class RecordingTool : public Tool {
 public:
  // A zero delay skips the sleep entirely.
  RecordingTool(std::string name, std::chrono::milliseconds delay = 0ms) : name_(std::move(name)), delay_(delay) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "records " + name_; }
  Json schema() const override { return Json{{"type", "object"}}; }
  // Counts before any delay or failure, so calls that later fail are counted too. Only an object
  // argument with "fail": true fails; any other JSON, such as [1], is echoed back.
  Task<Result<std::string, AgentError>> execute(Json arguments) override {
    ++calls;
    if (delay_.count() > 0) co_await sleep_for(delay_);
    if (arguments.is_object() && arguments.value("fail", false)) co_return Err(AgentError::tool_execution("asked to fail"));
    co_return name_ + ":" + arguments.dump();
  }
  // Atomic because concurrent runs may call the same tool from several threads.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  std::chrono::milliseconds delay_;
};

// A tool that holds its call open until the test releases it.
class GateTool : public Tool {
 public:
  std::string name() const override { return "gate"; }
  std::string description() const override { return "waits"; }
  Json schema() const override { return Json{{"type", "object"}}; }
  // Waits for the release latch on the blocking pool, so the executor threads stay free while this
  // call is held open.
  Task<Result<std::string, AgentError>> execute(Json) override {
    entered.count_down();
    co_await test_runtime().blocking_pool().run([this] {
      release.wait();
      return 0;
    });
    co_return std::string("opened");
  }
  // Each latch counts one, so one call of this tool enters and one release lets it finish.
  std::latch entered{1};
  std::latch release{1};
};

// A tool that records the context each call was made with.
class ContextRecordingTool : public Tool {
 public:
  std::string name() const override { return "where"; }
  std::string description() const override { return "records its run's context"; }
  Json schema() const override { return Json{{"type", "object"}}; }
  Task<Result<std::string, AgentError>> execute(Json) override { co_return std::string("no context"); }
  // Overridden so the agent's per-run context reaches the tool. The lock guards seen against calls
  // of one batch that overlap.
  Task<Result<std::string, AgentError>> execute_in_run(Json, SharedRunContext context) override {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(context));
    co_return std::string("context");
  }
  std::mutex mutex;
  std::vector<SharedRunContext> seen;
};

// A tool whose task ends abnormally: it throws, or it is abandoned (the last handle on its
// resumption is dropped, so the task is destroyed before it finishes).
class BrokenTool : public Tool {
 public:
  enum class Failure { kThrows, kAbandoned };
  BrokenTool(std::string name, Failure failure) : name_(std::move(name)), failure_(failure) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "breaks"; }
  Json schema() const override { return Json{{"type", "object"}}; }
  Task<Result<std::string, AgentError>> execute(Json) override {
    // Throws from the coroutine body before its first suspension.
    if (failure_ == Failure::kThrows) throw std::runtime_error("tool blew up");
    // Dropped from a posted job rather than inside the suspension itself.
    co_await suspend([](Resume resume) { asio::post(test_runtime().executor(), [resume] {}); });
    co_return std::string("never reached");
  }

 private:
  std::string name_;
  Failure failure_;
};

// A store that fails its first read and then behaves like the in-process store.
class FailingFirstRead : public AgentMemory {
 public:
  Task<Status> add_message(std::string session_id, Message message) override {
    return store_.add_message(std::move(session_id), std::move(message));
  }
  Task<Result<bool>> add_system_message_if_absent(std::string session_id, Message message) override {
    return store_.add_system_message_if_absent(std::move(session_id), std::move(message));
  }
  Task<Result<std::vector<Message>>> get_history(std::string session_id) override {
    // exchange returns the old flag, which is false only on the first call, so exactly one read
    // fails even when calls race.
    if (!failed_.exchange(true)) co_return Err(std::string("store offline"));
    co_return co_await store_.get_history(std::move(session_id));
  }
  Task<Status> set_history(std::string session_id, std::vector<Message> messages) override {
    return store_.set_history(std::move(session_id), std::move(messages));
  }
  Task<Status> clear(std::string session_id) override { return store_.clear(std::move(session_id)); }
  Task<Result<std::vector<std::string>>> get_active_sessions() override { return store_.get_active_sessions(); }

 private:
  InMemoryHistory store_;
  std::atomic<bool> failed_{false};
};

// Points the model client at the scripted server with model "m"; value() assumes the config is
// accepted.
LLMConfig config_for(const ScriptedHttpServer& server) {
  return LLMConfig::create("m", std::nullopt, std::nullopt, server.url()).value();
}

struct RunOutcome {
  Result<std::string, AgentError> result;
  std::string out;
  std::string err;
};

// Captures stdout and stderr around the run so guardrail messages and warnings can be compared,
// and blocks the calling thread until the run ends.
RunOutcome run(const Agent& agent, const std::string& session, const std::string& input, uint64_t max_steps = 15) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto result = test_runtime().block_on(agent.run_with_stream(session, input, nullptr, max_steps));
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  return {std::move(result), std::move(out), std::move(err)};
}

std::vector<Message> history(AgentMemory& memory, const std::string& session) {
  return test_runtime().block_on(memory.get_history(session)).value();
}

Message assistant_calls(Json calls) { return Message{Role::Assistant, std::nullopt, std::move(calls), std::nullopt}; }
Message assistant_text(std::string text) { return Message{Role::Assistant, std::move(text), std::nullopt, std::nullopt}; }

ScriptedReply rejection(int status, const std::string& reason, const std::string& body) {
  return ScriptedReply::status_only(status, reason, body);
}

// Each request consumes the next pushed reply in order, so this script gives two tool turns and
// then a streamed two-part answer that is joined.
TEST(Agent, ToolConversationOverSeveralTurnsStoresEveryMessage) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({tool_call_chunk(0, "c1", "lookup", R"({"q":1})")}));
  server.push(ScriptedReply::sse({tool_call_chunk(0, "c2", "lookup", R"({"q":2})")}));
  server.push(ScriptedReply::sse({content_chunk("The answer"), content_chunk(" is 2.")}));
  auto memory = std::make_shared<InMemoryHistory>();
  Agent agent("a", "Be brief.", config_for(server), memory);
  agent.register_tool(std::make_unique<RecordingTool>("lookup"));

  auto outcome = run(agent, "s", "question");
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().display();
  EXPECT_EQ(*outcome.result, "The answer is 2.");
  std::vector<Message> expected = {
      Message::system("Be brief."), Message::user("question"),
      assistant_calls(Json::array({tool_call_object("c1", "lookup", R"({"q":1})")})), Message::tool(R"(lookup:{"q":1})", "c1"),
      assistant_calls(Json::array({tool_call_object("c2", "lookup", R"({"q":2})")})), Message::tool(R"(lookup:{"q":2})", "c2"),
      assistant_text("The answer is 2.")};
  EXPECT_EQ(history(*memory, "s"), expected);
  // Each request carries the stored conversation so far and the tool schemas.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  auto second = Json::parse(requests[1].body);
  // The second request carries the system, user, assistant-call and tool messages, so index 3 is
  // the first tool result.
  EXPECT_EQ(second["messages"].size(), 4u);
  EXPECT_EQ(second["messages"][3]["tool_call_id"], "c1");
  EXPECT_EQ(second["tools"][0]["function"]["name"], "lookup");
  // A second run on the session adds no second system message.
  server.push(ScriptedReply::sse({content_chunk("again")}));
  ASSERT_TRUE(run(agent, "s", "more").result.ok());
  auto after = history(*memory, "s");
  EXPECT_EQ(std::count_if(after.begin(), after.end(), [](const Message& m) { return m.role == Role::System; }), 1);
}

// The slow tool sleeps 150 ms while the fast one returns at once, so stored results at positions 2
// and 3 prove ordering by call index, not by finishing time.
TEST(Agent, BatchStoresResultsInCallOrderWhenTheSecondFinishesFirst) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({tool_call_chunk(0, "slow-id", "slow", "{}"), tool_call_chunk(1, "fast-id", "fast", "{}")}));
  server.push(ScriptedReply::sse({content_chunk("done")}));
  auto memory = std::make_shared<InMemoryHistory>();
  Agent agent("a", "", config_for(server), memory);
  agent.register_tool(std::make_unique<RecordingTool>("slow", 150ms));
  agent.register_tool(std::make_unique<RecordingTool>("fast"));
  ASSERT_TRUE(run(agent, "s", "go").result.ok());
  auto stored = history(*memory, "s");
  ASSERT_EQ(stored.size(), 5u);  // no system message with an empty prompt
  EXPECT_EQ(stored[0], Message::user("go"));
  EXPECT_EQ(stored[2], Message::tool("slow:{}", "slow-id"));
  EXPECT_EQ(stored[3], Message::tool("fast:{}", "fast-id"));
}

// Counter trace: turn 1 fails (1), turn 2 fails (2), turn 3 succeeds and resets it (0), turns 4 to
// 6 fail (1, 2, 3) and stop the run. Tool texts are 1 + 3 + 1 + 3 = 8, and six requests are sent.
TEST(Agent, BatchFailureTextsAndTheDeathLoopCounter) {
  ScriptedHttpServer server;
  // Turn 1: unknown tool. Turn 2: bad JSON, an empty name, an empty arguments text. Turn 3:
  // clean (resets). Turns 4, 5, 6: a failing tool -> the run ends after turn 6's tool message.
  server.push(ScriptedReply::sse({tool_call_chunk(0, "a", "nope", "{}")}));
  server.push(ScriptedReply::sse({tool_call_chunk(0, "b", "echo", "{oops"), tool_call_chunk(1, "c", "", "{}"),
                                  tool_call_chunk(2, "d", "echo", "")}));
  server.push(ScriptedReply::sse({tool_call_chunk(0, "e", "echo", "[1]")}));
  for (int i = 0; i < 3; ++i) server.push(ScriptedReply::sse({tool_call_chunk(0, "f" + std::to_string(i), "echo", R"({"fail":true})")}));
  auto memory = std::make_shared<InMemoryHistory>();
  Agent agent("a", "", config_for(server), memory);
  agent.register_tool(std::make_unique<RecordingTool>("echo"));
  auto outcome = run(agent, "s", "go");
  ASSERT_FALSE(outcome.result.ok());
  EXPECT_EQ(outcome.result.error().display(),
            "Unexpected internal system error: Critical Error: LLM called an invalid tool 3 times in a row. Death loop prevented.");
  auto stored = history(*memory, "s");
  std::vector<std::string> tool_texts;
  for (const auto& m : stored) if (m.role == Role::Tool) tool_texts.push_back(*m.content);
  ASSERT_EQ(tool_texts.size(), 8u);
  EXPECT_EQ(tool_texts[0], "ERROR: Tool execution failed. Details: Critical: the LLM attempted to call a non-existent tool named 'nope'!");
  // rfind with position 0 is a starts-with test; the rest of the text varies with the parser and
  // is checked by its ending.
  EXPECT_EQ(tool_texts[1].rfind("ERROR: The JSON arguments you sent could not be parsed. Syntax error: parse error at line 1, column 2", 0), 0u) << tool_texts[1];
  EXPECT_TRUE(tool_texts[1].ends_with(". Please fix the JSON format and try again."));
  EXPECT_EQ(tool_texts[2], "ERROR: LLM made a call with an empty/invalid tool name.");
  EXPECT_EQ(tool_texts[3].rfind("ERROR: The JSON arguments you sent could not be parsed.", 0), 0u);  // empty arguments text
  EXPECT_EQ(tool_texts[4], "echo:[1]");  // any JSON value is accepted as arguments
  EXPECT_EQ(tool_texts[5], "ERROR: Tool execution failed. Details: An error occurred while executing the tool: asked to fail");
  EXPECT_EQ(stored.back().role, Role::Tool);
  EXPECT_EQ(server.requests().size(), 6u);
}

// Calls the batch helper directly with a pool nobody reads, so try_write succeeds.
TEST(Agent, ToolArgumentsNestedTooDeepAreAnErrorTextTheModelCanRead) {
  auto pool = std::make_shared<RwLocked<ToolPool>>();
  (*pool->try_write())->register_tool(std::make_unique<RecordingTool>("echo"));
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 128 levels of nesting are accepted. At 100'000 levels the error names the limit and quotes
  // only the first 1000 characters, which here are all '['.
  EXPECT_EQ(test_runtime().block_on(execute_tool_call(nested(128), "echo", pool)), "echo:" + nested(128));
  EXPECT_EQ(test_runtime().block_on(execute_tool_call(nested(100'000), "echo", pool)),
            "ERROR: The JSON arguments you sent could not be parsed. Syntax error: parse error at byte 129: JSON "
            "nested deeper than 128 levels. Received arguments (the first 1000 characters): " +
                std::string(1000, '[') + ". Please fix the JSON format and try again.");
}

// The first run makes three calls over two turns and uses three replies; the second run uses the
// remaining two.
TEST(Agent, EveryToolCallOfARunGetsTheContextItsCallerLent) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({tool_call_chunk(0, "a", "where", "{}"), tool_call_chunk(1, "b", "where", "{}")}));
  server.push(ScriptedReply::sse({tool_call_chunk(0, "c", "where", "{}")}));
  server.push(ScriptedReply::sse({content_chunk("done")}));
  server.push(ScriptedReply::sse({tool_call_chunk(0, "d", "where", "{}")}));
  server.push(ScriptedReply::sse({content_chunk("done")}));
  Agent agent("a", "", config_for(server), std::make_shared<InMemoryHistory>());
  auto tool = std::make_unique<ContextRecordingTool>();
  ContextRecordingTool& recorder = *tool;
  agent.register_tool(std::move(tool));
  auto lent = std::make_shared<RunContext>();
  ASSERT_TRUE(test_runtime().block_on(agent.run_with_stream("s", "go", nullptr, 15, lent)).ok());
  ASSERT_TRUE(run(agent, "t", "go").result.ok());  // a run lending nothing
  ASSERT_EQ(recorder.seen.size(), 4u);
  // The same shared pointer reaches every call of the lending run, including both calls of one
  // batch.
  for (size_t call = 0; call < 3; ++call) EXPECT_EQ(recorder.seen[call], lent) << call;
  EXPECT_EQ(recorder.seen[3], nullptr);
}

// Failures go fail, fail (2), clean (0), fail, fail (2), so the count never reaches 3. Without the
// reset the fourth batch would hit 3 and stop the run.
TEST(Agent, CleanBatchInBetweenResetsTheCounter) {
  ScriptedHttpServer server;
  for (const char* args : {R"({"fail":true})", R"({"fail":true})", "{}", R"({"fail":true})", R"({"fail":true})"}) {
    server.push(ScriptedReply::sse({tool_call_chunk(0, "x", "echo", args)}));
  }
  server.push(ScriptedReply::sse({content_chunk("survived")}));
  Agent agent("a", "", config_for(server), std::make_shared<InMemoryHistory>());
  agent.register_tool(std::make_unique<RecordingTool>("echo"));
  auto outcome = run(agent, "s", "go");
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().display();
  EXPECT_EQ(*outcome.result, "survived");
}

// The cases show that a 400 status alone is not enough (the rate_limit and api_key bodies fail),
// and that a 401 is never healed even with the validation code.
TEST(Agent, GuardrailHealsValidationRejectionsOnly) {
  struct Case {
    int status;
    const char* reason;
    const char* body;
    bool healed;
  } cases[] = {
      {400, "Bad Request", R"({"error":{"code":"tool_use_failed","message":"Failed to call a function"}})", true},
      {400, "Bad Request", R"({"error":{"code":"tool_use_failed","type":"rate_limit"}})", false},
      {401, "Unauthorized", R"({"error":{"code":"tool_use_failed","message":"unauthorized"}})", false},
      {400, "Bad Request", R"({"error":{"type":"invalid_request_error","message":"context too long"}})", true},
      {400, "Bad Request", R"({"error":{"message":"Invalid value for ARGUMENTS"}})", true},
      {400, "Bad Request", R"({"error":{"message":"Validation failed for tool"}})", true},
      {400, "Bad Request", R"({"error":{"message":"invalid_request_error","param":"api_key"}})", false},
      {400, "Bad Request", R"({"error":{"message":"model not found"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ScriptedHttpServer server;
    server.push(rejection(c.status, c.reason, c.body));
    server.push(ScriptedReply::sse({content_chunk("recovered")}));
    auto memory = std::make_shared<InMemoryHistory>();
    Agent agent("a", "", config_for(server), memory);
    auto outcome = run(agent, "s", "go");
    std::string api_error = std::string("API Error [") + std::to_string(c.status) + " " + c.reason + "]: " + c.body;
    if (c.healed) {
      ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().display();
      EXPECT_EQ(outcome.out, "[API GUARDRAIL] LLM Provider rejected the malformed tool call! Self-Healing activated.\n");
      auto stored = history(*memory, "s");
      // A healed run stores the user input, one warning written as a user message, and the
      // recovered answer.
      ASSERT_EQ(stored.size(), 3u);
      // The whole error text, including the body, is lowercased before it is embedded in the
      // warning.
      std::string lowered = lower_case("Unexpected internal system error: " + api_error);
      EXPECT_EQ(stored[1], Message::user("SYSTEM WARNING: Your last tool call was rejected by the API server! Details: " + lowered +
                                         ". Please fix the parameter types (e.g., use integer instead of string) and try again."));
    } else {
      ASSERT_FALSE(outcome.result.ok());
      EXPECT_EQ(outcome.result.error().payload(), api_error);
      EXPECT_EQ(outcome.out, "");
      // An unhealed rejection ends the run after storing only the user input.
      EXPECT_EQ(history(*memory, "s").size(), 1u);
    }
  }
}

TEST(Agent, RejectionsAndFailedBatchesShareTheCounter) {
  const char* body = R"({"error":{"code":"tool_use_failed"}})";
  {  // three rejections in a row: three warnings stored, the validation stop text
    ScriptedHttpServer server;
    for (int i = 0; i < 3; ++i) server.push(rejection(400, "Bad Request", body));
    auto memory = std::make_shared<InMemoryHistory>();
    Agent agent("a", "", config_for(server), memory);
    auto outcome = run(agent, "s", "go");
    EXPECT_EQ(outcome.result.error().payload(), "Critical Error: LLM hit API validation errors 3 times in a row. Death loop prevented.");
    // The user input plus three warnings. The third rejection's warning is stored before the run
    // stops.
    EXPECT_EQ(history(*memory, "s").size(), 4u);
  }
  {  // rejection, failed batch, rejection
    // Rejection (1), batch with an unknown tool (2), rejection (3): one shared count, and the stop
    // text names whichever kind reached 3.
    ScriptedHttpServer server;
    server.push(rejection(400, "Bad Request", body));
    server.push(ScriptedReply::sse({tool_call_chunk(0, "x", "missing", "{}")}));
    server.push(rejection(400, "Bad Request", body));
    Agent agent("a", "", config_for(server), std::make_shared<InMemoryHistory>());
    agent.register_tool(std::make_unique<RecordingTool>("echo"));
    auto outcome = run(agent, "s", "go");
    EXPECT_EQ(outcome.result.error().payload(), "Critical Error: LLM hit API validation errors 3 times in a row. Death loop prevented.");
  }
}

// Both broken calls become tool messages, and the run continues to the final answer: user, calls,
// two tool texts and the reply make 5.
TEST(Agent, ToolTasksThatEndAbnormallyAreReportedToTheModel) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({tool_call_chunk(0, "p", "throws", "{}"), tool_call_chunk(1, "c", "abandoned", "{}")}));
  server.push(ScriptedReply::sse({content_chunk("noted")}));
  auto memory = std::make_shared<InMemoryHistory>();
  Agent agent("a", "", config_for(server), memory);
  agent.register_tool(std::make_unique<BrokenTool>("throws", BrokenTool::Failure::kThrows));
  agent.register_tool(std::make_unique<BrokenTool>("abandoned", BrokenTool::Failure::kAbandoned));
  auto outcome = run(agent, "s", "go");
  ASSERT_TRUE(outcome.result.ok()) << outcome.result.error().display();
  auto stored = history(*memory, "s");
  ASSERT_EQ(stored.size(), 5u);
  EXPECT_EQ(stored[2], Message::tool("ERROR: System panicked during tool execution (Thread Panic).", "p"));
  EXPECT_EQ(stored[3], Message::tool("ERROR: Thread was cancelled during tool execution (Task Cancelled).", "c"));
}

TEST(Agent, StepLimits) {
  {  // 0: system and user stored, no request
    // With zero steps, the system and user messages are still stored, but no request reaches the
    // server.
    ScriptedHttpServer server;
    auto memory = std::make_shared<InMemoryHistory>();
    Agent agent("a", "sys", config_for(server), memory);
    auto outcome = run(agent, "s", "hi", 0);
    EXPECT_EQ(outcome.result.error().display(), "Unexpected internal system error: Agent reached the step limit (max_steps=0).");
    EXPECT_EQ(history(*memory, "s"), (std::vector<Message>{Message::system("sys"), Message::user("hi")}));
    EXPECT_TRUE(server.requests().empty());
  }
  {  // 1 with a tool call: the tool runs, its result is stored, then the limit
    ScriptedHttpServer server;
    server.push(ScriptedReply::sse({tool_call_chunk(0, "c", "echo", "{}")}));
    auto memory = std::make_shared<InMemoryHistory>();
    Agent agent("a", "", config_for(server), memory);
    agent.register_tool(std::make_unique<RecordingTool>("echo"));
    auto outcome = run(agent, "s", "hi", 1);
    EXPECT_EQ(outcome.result.error().payload(), "Agent reached the step limit (max_steps=1).");
    EXPECT_EQ(history(*memory, "s").back(), Message::tool("echo:{}", "c"));
  }
  {  // tool calls without a pool; an answer with neither text nor calls gives the empty text
    ScriptedHttpServer server;
    server.push(ScriptedReply::sse({tool_call_chunk(0, "c", "echo", "{}")}));
    server.push(ScriptedReply::sse({}));
    auto memory = std::make_shared<InMemoryHistory>();
    Agent agent("a", "", config_for(server), memory);
    EXPECT_EQ(run(agent, "s", "hi").result.error().payload(), "Agent called a tool but the tool pool is not defined.");
    EXPECT_EQ(history(*memory, "s").back().role, Role::Assistant);
    auto empty = run(agent, "t", "hi");
    ASSERT_TRUE(empty.result.ok());
    EXPECT_EQ(*empty.result, "");
    // Without registered tools the request omits the "tools" key entirely.
    EXPECT_FALSE(Json::parse(server.requests()[0].body).contains("tools"));
  }
}

TEST(Agent, StoreFailingOnFirstReadWritesNothing) {
  ScriptedHttpServer server;
  auto memory = std::make_shared<FailingFirstRead>();
  Agent agent("a", "sys", config_for(server), memory);
  auto outcome = run(agent, "s", "hi");
  EXPECT_EQ(outcome.result.error().display(), "System or memory layer error: store offline");
  // The failed first read stops the run before anything is stored, and later reads succeed and
  // find the session empty.
  EXPECT_TRUE(history(*memory, "s").empty());
  EXPECT_TRUE(server.requests().empty());
}

TEST(Agent, RegistrationWhileAToolCallRunsIsRefusedOnce) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({tool_call_chunk(0, "g", "gate", "{}")}));
  server.push(ScriptedReply::sse({content_chunk("ok")}));
  server.push(ScriptedReply::sse({content_chunk("second run")}));
  auto memory = std::make_shared<InMemoryHistory>();
  Agent agent("a", "", config_for(server), memory);
  auto gate = std::make_unique<GateTool>();
  GateTool* gate_tool = gate.get();
  agent.register_tool(std::move(gate));
  std::optional<Result<std::string, AgentError>> first;
  // Runs on its own thread because the main thread must try to register a tool while the gate call
  // is still held.
  std::thread runner([&] { first.emplace(test_runtime().block_on(agent.run_with_stream("s", "go", nullptr, 15))); });
  gate_tool->entered.wait();
  ::testing::internal::CaptureStderr();
  // Registering while a tool call holds the pool is refused with a warning on stderr, not blocked.
  agent.register_tool(std::make_unique<RecordingTool>("late"));
  std::string err = ::testing::internal::GetCapturedStderr();
  gate_tool->release.count_down();
  runner.join();
  ASSERT_TRUE(first->ok());
  EXPECT_EQ(err, "[SYSTEM WARNING] Agent tools are locked (a background task might be running). Cannot add new tool: late\n");
  // The pool is unchanged (only "gate" was offered); a registration now succeeds and is offered.
  agent.register_tool(std::make_unique<RecordingTool>("late"));
  ASSERT_TRUE(run(agent, "s2", "again").result.ok());
  auto requests = server.requests();
  // requests[1] is the first run's request after the gate call, still offering one tool;
  // requests[2] belongs to the second run, which offers both.
  EXPECT_EQ(Json::parse(requests[1].body)["tools"].size(), 1u);
  EXPECT_EQ(Json::parse(requests[2].body)["tools"].size(), 2u);
}

TEST(Agent, TwoAgentsShareOneStoreAndSession) {
  ScriptedHttpServer server;
  server.push(ScriptedReply::sse({content_chunk("one")}));
  server.push(ScriptedReply::sse({content_chunk("two")}));
  auto memory = std::make_shared<InMemoryHistory>();
  Agent first("a", "", config_for(server), memory);
  // The same store and session with a different prompt: the first agent had an empty prompt, so no
  // system message existed yet.
  Agent second("b", "other prompt", config_for(server), memory);
  ASSERT_TRUE(run(first, "shared", "hello").result.ok());
  ASSERT_TRUE(run(second, "shared", "again").result.ok());
  // The second agent found no system message and appended its own after the existing ones.
  EXPECT_EQ(history(*memory, "shared"),
            (std::vector<Message>{Message::user("hello"), assistant_text("one"), Message::system("other prompt"),
                                  Message::user("again"), assistant_text("two")}));
  // The second request carries hello, one, the new system message and again.
  EXPECT_EQ(Json::parse(server.requests()[1].body)["messages"].size(), 4u);
}

TEST(Agent, FiftyConcurrentRunsKeepTheirSessionsApart) {
  ScriptedHttpServer server;
  // The model answers from the conversation: a tool call on the first turn, then an echo.
  server.set_responder([](const testing::RecordedRequest& request) {
    auto messages = Json::parse(request.body)["messages"];
    const auto& last = messages.back();
    if (last["role"] == "user") {
      std::string input = last["content"];
      return ScriptedReply::sse({tool_call_chunk(0, "id-" + input, "echo", Json{{"who", input}}.dump())});
    }
    return ScriptedReply::sse({content_chunk("done " + std::string(last["content"]))});
  });
  auto memory = std::make_shared<InMemoryHistory>();
  Agent agent("a", "sys", config_for(server), memory);
  // The 5 ms delay keeps tool calls of many runs in flight at the same time.
  agent.register_tool(std::make_unique<RecordingTool>("echo", 5ms));
  constexpr int kRuns = 50;
  // Each slot is written only by its own thread and read after all joins.
  std::vector<std::optional<Result<std::string, AgentError>>> results(kRuns);
  std::vector<std::thread> threads;
  for (int i = 0; i < kRuns; ++i) {
    threads.emplace_back([&, i] {
      results[i].emplace(test_runtime().block_on(agent.run_with_stream("s" + std::to_string(i), std::to_string(i), nullptr, 15)));
    });
  }
  for (auto& thread : threads) thread.join();
  for (int i = 0; i < kRuns; ++i) {
    std::string input = std::to_string(i);
    std::string tool_text = "echo:" + Json{{"who", input}}.dump();
    ASSERT_TRUE(results[i]->ok()) << results[i]->error().display();
    EXPECT_EQ(**results[i], "done " + tool_text);
    EXPECT_EQ(history(*memory, "s" + input),
              (std::vector<Message>{Message::system("sys"), Message::user(input),
                                    assistant_calls(Json::array({tool_call_object("id-" + input, "echo", Json{{"who", input}}.dump())})),
                                    Message::tool(tool_text, "id-" + input), assistant_text("done " + tool_text)}));
  }
}

}  // namespace
}  // namespace orvane
