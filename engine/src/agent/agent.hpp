// Agent: answers a user request end to end — seeds the session with the system prompt, stores
// the user's message, then alternates streamed model turns and parallel tool-call batches until
// the model answers without tool calls, the step limit is reached or a failure stops it. Every
// message is appended to the memory store as soon as it exists.
//
// An Agent is safe for concurrent use: any number of runs (also on one session) may proceed at
// once from different threads; all conversation state lives in the shared memory store.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "llm/llm_client.hpp"
#include "conversation/agent_error.hpp"
#include "memory/agent_memory.hpp"
#include "agent/tool_pool.hpp"
#include "runtime/rw_lock.hpp"
#include "agent/tool.hpp"

namespace orvane {

class Agent {
 public:
  // Never fails. The memory store may be shared with other agents.
  Agent(std::string name, std::string system_prompt, LLMConfig config, std::shared_ptr<AgentMemory> memory,
        LLMClientOptions client_options = {});

  // Adds (or replaces, by name) a tool. While a tool call of this agent holds the pool, prints
  // "[SYSTEM WARNING] Agent tools are locked ..." to standard error and drops the tool.
  void register_tool(std::unique_ptr<Tool> tool);

  // Runs one request to its end: the final text, or the error that stopped the run. The
  // callback (may be null) receives every streamed text fragment on the driving thread. Tool
  // calls are spawned on the runtime that is current for the caller (Runtime::current()), and
  // get `context` (run_context.hpp). `pace` (may be null) holds the reading of replies back while
  // the callback's consumer is behind.
  Task<Result<std::string, AgentError>> run_with_stream(std::string session_id, std::string user_input,
                                                        const StreamCallback* callback, uint64_t max_steps,
                                                        SharedRunContext context = nullptr,
                                                        StreamPace* pace = nullptr) const;

  const std::string& name() const { return name_; }
  const std::string& system_prompt() const { return system_prompt_; }
  const std::shared_ptr<AgentMemory>& memory() const { return memory_; }
  const LLMClient& client() const { return client_; }

 private:
  SharedToolPool tool_pool() const;

  std::string name_;
  std::string system_prompt_;
  LLMClient client_;
  std::shared_ptr<AgentMemory> memory_;
  mutable std::mutex tools_mutex_;  // guards the pointer only; the pool has its own lock
  SharedToolPool tools_;            // null until the first registration
};

}  // namespace orvane
