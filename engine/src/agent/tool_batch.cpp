/*
 * Runs the tool calls of one assistant turn. run_tool_call_batch spawns execute_tool_call for
 * every call first, then joins the calls in array order and stores each result as a tool message
 * tagged with the call's id. execute_tool_call turns each of its failures into an "ERROR:" text.
 * parse_tool_arguments is the one test of argument validity, used both there and by
 * storable_tool_calls, which swaps unparseable arguments for "{}" in the stored copy.
 */
#include "agent/tool_batch.hpp"

#include <utility>
#include <vector>

#include "agent/unanswered_tool_calls.hpp"
#include "runtime/runtime.hpp"
#include "runtime/spawn.hpp"
#include "text/utf8.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

// Passed to utf8_prefix to bound the quoted arguments.
constexpr size_t kArgumentExcerptCharacters = 1000;

// Returns the fallback for a non-object, a missing key, or a non-string value; for example,
// "arguments": {"a":1} (an object, not text) yields "{}".
std::string text_member_or(const Json& object, const char* key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto member = object.find(key);
  if (member == object.end() || !member->is_string()) return fallback;
  return member->get<std::string>();
}

// The arguments text as JSON, or the parser's error text. The stored message and the call agree
// on what is valid because both ask here.
Result<Json> parse_tool_arguments(const std::string& arguments_text) {
  // Parser exceptions become an error Result, so no caller sees a throw from a malformed text.
  try {
    return parse_json_limited(arguments_text);
  } catch (const Json::exception& error) {
    return Err(json_error_text(error));
  }
}

// The parse-error text with the text the model sent beside the parser's words, so the model can
// see what went wrong.
std::string argument_parse_error(const std::string& parser_error, const std::string& arguments_text) {
  // When the excerpt is shorter than the input, the label says so; for example, arguments of 1500
  // characters are shown as their first 1000.
  const std::string_view shown = utf8_prefix(arguments_text, kArgumentExcerptCharacters);
  std::string details = parser_error;
  details.append(shown.size() < arguments_text.size() ? ". Received arguments (the first 1000 characters): "
                                                       : ". Received arguments: ");
  details.append(shown);
  return fill_template(
      "ERROR: The JSON arguments you sent could not be parsed. Syntax error: {}. Please fix the JSON format and try "
      "again.",
      details);
}

}  // namespace

Json storable_tool_calls(const Json& tool_calls) {
  Json stored = tool_calls;
  if (!stored.is_array()) return stored;
  // Only object calls whose function.arguments is a string are checked; anything else is copied as
  // received.
  for (Json& call : stored) {
    if (!call.is_object()) continue;
    auto function = call.find("function");
    if (function == call.end() || !function->is_object()) continue;
    auto arguments = function->find("arguments");
    if (arguments == function->end() || !arguments->is_string()) continue;
    // Replaced in the copy only; the caller's tool_calls keeps the raw text.
    if (!parse_tool_arguments(arguments->get_ref<const std::string&>()).ok()) *arguments = "{}";
  }
  return stored;
}

Task<std::string> execute_tool_call(std::string arguments_text, std::string name, SharedToolPool pool,
                                    SharedRunContext context) {
  Result<Json> parsed = parse_tool_arguments(arguments_text);
  // Arguments are checked before the name, so a call with both an empty name and bad JSON gets the
  // parse message.
  if (!parsed.ok()) co_return argument_parse_error(parsed.error(), arguments_text);
  Json arguments = std::move(parsed).value();
  if (name.empty()) co_return std::string("ERROR: LLM made a call with an empty/invalid tool name.");
  auto reader = co_await pool->read();  // held for the whole execution: keeps registration out
  // A name missing from the pool fails here with ToolNotFound and becomes an ERROR text below.
  auto result = co_await reader->execute_tool(std::move(name), std::move(arguments), std::move(context));
  if (result.ok()) co_return std::move(result).value();
  co_return std::string("ERROR: Tool execution failed. Details: ") + result.error().display();
}

Task<Result<void, AgentError>> run_tool_call_batch(const Json& tool_calls, SharedToolPool pool,
                                                   const std::string& session_id, AgentMemory& memory,
                                                   int32_t& consecutive_failures, const SharedRunContext& context) {
  Runtime* runtime = Runtime::current();
  // Uses the current runtime's workers when there is one, and otherwise the executor this
  // coroutine runs on.
  Executor executor = runtime != nullptr ? runtime->executor() : co_await asio::this_coro::executor;

  std::vector<std::pair<std::string, JoinHandle<std::string>>> pending;
  if (tool_calls.is_array()) {
    pending.reserve(tool_calls.size());
    for (const auto& call : tool_calls) {
      const Json empty;
      // A call without a "function" member reads from an empty Json, giving name "" and arguments
      // "{}".
      const Json& function = call.is_object() && call.contains("function") ? call["function"] : empty;
      std::string name = text_member_or(function, "name", "");
      std::string arguments = text_member_or(function, "arguments", "{}");
      std::string id = text_member_or(call, "id", "");
      // Spawned at once, so all calls run concurrently while the joins below wait for them one by
      // one.
      pending.emplace_back(std::move(id), spawn(executor, execute_tool_call(std::move(arguments), std::move(name), pool, context)));
    }
  }

  bool any_failed = false;
  for (auto& [id, handle] : pending) {
    // Joined in array order: a slow first call delays storing the later results, not their
    // execution.
    auto joined = co_await handle.join();
    std::string text;
    if (joined.ok()) {
      text = std::move(joined).value();
    } else {
      // A cancelled task stores kToolCallCancelled; any other task failure stores the panic text.
      text = joined.error().kind == TaskFailure::Kind::Cancelled
                 ? std::string(kToolCallCancelled)
                 : "ERROR: System panicked during tool execution (Thread Panic).";
    }
    // A tool's own output that begins with "ERROR:" also counts as a failure.
    if (std::string_view(text).starts_with("ERROR:")) any_failed = true;
    auto stored = co_await memory.add_message(session_id, Message::tool(std::move(text), id));
    // On failure the remaining calls finish detached; their results are not recorded.
    if (!stored.ok()) co_return Err(AgentError::memory(std::move(stored).error()));
  }

  // One failing call marks the whole batch as failed. Three failing batches in a row take the
  // counter 1, 2, 3 and stop the run.
  if (any_failed) {
    if (++consecutive_failures > 2) {
      co_return Err(AgentError::internal(
          "Critical Error: LLM called an invalid tool 3 times in a row. Death loop prevented."));
    }
  } else {
    consecutive_failures = 0;
  }
  co_return Result<void, AgentError>();
}

}  // namespace orvane
