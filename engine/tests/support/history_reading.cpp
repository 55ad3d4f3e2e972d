/*
 * Reads a memory store's history and session list by blocking on its coroutines; a failed read
 * records a non-fatal test failure with the error text and yields an empty list, and messages can
 * be rendered as JSON text for readable comparisons.
 */
#include "support/history_reading.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/test_runtime.hpp"

namespace orvane::testing {

std::vector<Message> history(AgentMemory& store, const std::string& id) {
  auto result = run(store.get_history(id));
  EXPECT_TRUE(result.ok()) << result.error();
  return result.ok() ? std::move(result).value() : std::vector<Message>{};
}

std::vector<std::string> sorted_sessions(AgentMemory& store) {
  auto result = run(store.get_active_sessions());
  EXPECT_TRUE(result.ok()) << result.error();
  auto ids = result.ok() ? std::move(result).value() : std::vector<std::string>{};
  // Sorting makes comparisons independent of the order in which the store lists sessions.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> json_texts(const std::vector<Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) texts.push_back(message_to_json(message));
  return texts;
}

}  // namespace orvane::testing
