// Many threads at once on shared objects: agent runs with tool calls, tool registrations while
// runs are under way, memory reads, writes and pruning, document loads and searches, task adds
// and claims. Bounded iterations, so it also runs under ThreadSanitizer; afterwards every shared
// object must hold exactly what the threads put into it.
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.hpp"
#include "memory/in_memory_history.hpp"
#include "rag/rag_engine.hpp"
#include "schedule/task_manager.hpp"
#include "support/scripted_http_server.hpp"
#include "support/sse.hpp"
#include "support/test_runtime.hpp"

namespace orvane {
namespace {

using testing::content_chunk;
using testing::RecordedRequest;
using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::test_runtime;
using testing::tool_call_chunk;

constexpr int kThreads = 6;
constexpr int kRounds = 5;  // each thread does every kind of work this many times

class EchoTool : public Tool {
 public:
  explicit EchoTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "echoes"; }
  Json schema() const override { return Json{{"type", "object"}}; }
  Task<Result<std::string, AgentError>> execute(Json arguments) override { co_return arguments.dump(); }

 private:
  std::string name_;
};

// The model calls "echo" once per run, then answers with the tool's result.
ScriptedReply model_turn(const RecordedRequest& request) {
  const Json messages = Json::parse(request.body).at("messages");
  if (messages.back().at("role") == "tool") return ScriptedReply::sse({content_chunk("done")});
  return ScriptedReply::sse({tool_call_chunk(0, "call-1", "echo", R"({"n":1})")});
}

ScriptedReply embed_lengths(const RecordedRequest& request) {
  Json input = Json::parse(request.body).at("input");
  if (input.is_string()) input = Json::array({input});
  Json data = Json::array();
  for (size_t i = 0; i < input.size(); ++i) {
    const double length = static_cast<double>(input[i].get<std::string>().size());
    data.push_back({{"embedding", {1.0, length}}, {"index", i}});
  }
  return ScriptedReply::status_only(200, "OK", Json{{"data", data}}.dump());
}

TEST(ConcurrencyStress, SharedAgentMemoryRetrievalAndSchedulerStayConsistent) {
  ScriptedHttpServer model;
  model.set_responder(model_turn);
  ScriptedHttpServer embeddings;
  embeddings.set_responder(embed_lengths);

  auto memory = std::make_shared<InMemoryHistory>();
  Agent agent("stress", "Be brief.", LLMConfig::create("m", std::nullopt, std::nullopt, model.url()).value(), memory);
  agent.register_tool(std::make_unique<EchoTool>("echo"));
  RagEngineSettings settings;
  settings.base_url = embeddings.url("/v1/embeddings");
  const RagEngine rag = RagEngine::create(std::move(settings)).value();
  const TaskManager tasks = TaskManager::create(std::nullopt);

  std::mutex mutex;
  std::vector<std::string> failures;
  std::set<std::string> added_ids;
  std::multiset<std::string> claimed_ids;
  auto fail = [&](std::string text) {
    std::lock_guard lock(mutex);
    failures.push_back(std::move(text));
  };
  auto claim = [&] {
    for (DueTask& due : test_runtime().block_on(tasks.get_due_tasks())) {
      std::lock_guard lock(mutex);
      claimed_ids.insert(due.task.id);
    }
  };

  ::testing::internal::CaptureStdout();  // the scheduler's queue notes
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "run-" + std::to_string(t);  // one conversation at a time per session
      for (int round = 0; round < kRounds; ++round) {
        auto ran = test_runtime().block_on(agent.run_with_stream(session, "go", nullptr, 5));
        if (!ran.ok() || ran.value() != "done") fail("run: " + (ran.ok() ? ran.value() : ran.error().display()));

        agent.register_tool(std::make_unique<EchoTool>("extra-" + std::to_string(t) + "-" + std::to_string(round)));

        if (!test_runtime().block_on(memory->add_message("shared", Message::user("m"))).ok()) fail("add");
        auto history = test_runtime().block_on(memory->get_history(session));
        if (!history.ok() || history.value().empty()) fail("history");
        if (!test_runtime().block_on(memory->prune_by_tokens("pruned-" + std::to_string(t % 2), 1000)).ok()) fail("prune");

        if (!test_runtime().block_on(rag.load_document("docs", std::string(40 + t, 'x'), "doc")).ok()) fail("load");
        auto found = test_runtime().block_on(rag.search("docs", "xxxx", 2));
        if (!found.ok() || found.value().empty()) fail("search");

        auto task = ScheduledTask::new_autonomous("p", std::nullopt, 0);
        if (!task.ok()) {
          fail("task");
          continue;
        }
        {
          std::lock_guard lock(mutex);
          added_ids.insert(task.value().id);
        }
        if (!test_runtime().block_on(tasks.add_task(task.value())).ok()) fail("add task");
        claim();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  claim();
  ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures.front();
  // Every task was claimed exactly once.
  EXPECT_EQ(claimed_ids.size(), added_ids.size());
  EXPECT_EQ(std::set<std::string>(claimed_ids.begin(), claimed_ids.end()), added_ids);
  EXPECT_EQ(test_runtime().block_on(memory->get_history("shared")).value().size(), size_t{kThreads * kRounds});
  // Each run session holds the system message once and four messages per run.
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(test_runtime().block_on(memory->get_history("run-" + std::to_string(t))).value().size(), 1u + 4u * kRounds);
  }
  EXPECT_EQ(test_runtime().block_on(rag.get_collection_status("docs")).value(),
            "Collection 'docs' is active. It contains a total of " + std::to_string(kThreads * kRounds) + " chunks.");
}

}  // namespace
}  // namespace orvane
