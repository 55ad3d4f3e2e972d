/*
 * Tests ScheduledTask's stored record, its due-time rule and its two constructors. Helpers build
 * tasks with fixed ids and times so that written text can be compared byte for byte. The record
 * tests check the writer's member order and key sorting, lossless round trips, a reader that takes
 * members in any order and converts offsets to UTC, and refusals with their exact messages. The
 * time tests show that a delay overrides execute_at, and that invalid input is kept apart from
 * internal failures on overflow.
 */
#include "schedule/scheduled_task.hpp"

#include <cmath>
#include <limits>
#include <regex>

#include <gtest/gtest.h>

namespace orvane {
namespace {

// On a parse failure this records a non-fatal failure naming the text and returns a default
// Timestamp, so the helper still builds its task and the test reports the real mismatch.
Timestamp time_of(const char* rfc3339) {
  auto time = Timestamp::parse_rfc3339(rfc3339);
  EXPECT_TRUE(time.ok()) << rfc3339;
  return time.ok() ? *time : Timestamp{};
}

// Uses a fixed id, a whole-second execute_at and a created_at with nine fraction digits. With
// goal_task, the expected texts cover no fraction, three digits and nine digits, each written back
// as given.
ScheduledTask tool_task(Json args, TaskStatus status = TaskStatus::pending()) {
  return ScheduledTask{"0b6f1c2e-8d4a-4f3e-9a51-2c7d9e0f1a2b", ExecuteTool{"send_report", std::move(args)},
                       time_of("2025-01-31T09:30:00Z"), std::move(status), time_of("2025-01-31T09:29:41.123456789Z")};
}

ScheduledTask goal_task(std::string prompt, TaskStatus status = TaskStatus::pending()) {
  return ScheduledTask{"7c9e6679-7425-40de-944b-e07fc1f90ae7", AutonomousGoal{std::move(prompt)},
                       time_of("2025-01-31T09:30:00.250Z"), std::move(status), time_of("2025-01-31T09:29:41Z")};
}

// On failure the error is reported and an empty string is returned, which then fails any
// comparison with an expected text.
std::string record_text(const ScheduledTask& task) {
  auto text = task.to_record_text();
  EXPECT_TRUE(text.ok()) << text.error();
  return text.ok() ? *text : std::string();
}

// The writer puts members in the order id, action, execute_at, status, created_at, with no spaces.
// Inside action it writes type first and sorts the args keys, so "day" comes before "to" although
// the input has them the other way round. Pending is a bare string.
TEST(ScheduledTaskRecord, WritesTheFixedMemberOrderCompactly) {
  EXPECT_EQ(record_text(tool_task(Json::parse(R"({"to": "ops", "day": "mon"})"))),
            R"({"id":"0b6f1c2e-8d4a-4f3e-9a51-2c7d9e0f1a2b","action":{"type":"ExecuteTool","tool_name":"send_report",)"
            R"("args":{"day":"mon","to":"ops"}},"execute_at":"2025-01-31T09:30:00Z","status":"Pending",)"
            R"("created_at":"2025-01-31T09:29:41.123456789Z"})");
  // Failed becomes an object holding its text, and the prompt's quote and newline come out as JSON
  // escapes.
  EXPECT_EQ(record_text(goal_task("watch the \"queue\"\n", TaskStatus::failed("boom"))),
            R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","action":{"type":"AutonomousGoal",)"
            R"("prompt":"watch the \"queue\"\n"},"execute_at":"2025-01-31T09:30:00.250Z","status":{"Failed":"boom"},)"
            R"("created_at":"2025-01-31T09:29:41Z"})");
}

// A delay of 0 with no execute_at schedules for now. Keys are sorted inside nested objects and
// inside objects held in arrays, 1.5e300 is written as 1.5e+300, and 2.0 keeps its fraction.
TEST(ScheduledTaskRecord, SortsArgsKeysAtEveryDepthAndKeepsNumberKinds) {
  auto task = ScheduledTask::new_tool_execution(
      "t", Json::parse(R"({"z": {"y": [{"b": 1, "a": 2.0}], "x": -3}, "m": 1.5e300, "a": null})"), std::nullopt, 0);
  ASSERT_TRUE(task.ok()) << task.error().message;
  const std::string text = record_text(*task);
  EXPECT_NE(text.find(R"("args":{"a":null,"m":1.5e+300,"z":{"x":-3,"y":[{"a":2.0,"b":1}]}}})"), std::string::npos)
      << text;

  // Reading back must keep the float, integer and negative-integer kinds apart, so writing again
  // reproduces the same bytes.
  auto back = ScheduledTask::from_record_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  const Json& args = std::get<ExecuteTool>(back->action).args;
  EXPECT_TRUE(args["z"]["y"][0]["a"].is_number_float());
  EXPECT_TRUE(args["z"]["y"][0]["b"].is_number_integer());
  EXPECT_TRUE(args["z"]["x"].is_number_integer());
  EXPECT_EQ(record_text(*back), text);
}

// Five statuses times three actions gives fifteen tasks. One failure text mixes escapes with
// two-byte and four-byte characters, and one is empty. One tool task's args is a bare JSON string,
// so args need not be an object.
TEST(ScheduledTaskRecord, RoundTripsEveryActionAndStatus) {
  const TaskStatus statuses[] = {TaskStatus::pending(), TaskStatus::in_progress(), TaskStatus::completed(),
                                 TaskStatus::failed("Python Callback crashed: \"x\"\t\u00e9\U0001F600"),
                                 TaskStatus::failed("")};
  for (const auto& status : statuses) {
    for (const auto& task : {tool_task(Json::parse(R"({"n":[1,2.5,"three",true,null],"o":{}})"), status),
                             tool_task(Json::parse(R"("just a string")"), status), goal_task("summarise news", status)}) {
      const std::string text = record_text(task);
      auto back = ScheduledTask::from_record_text(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.error();
      EXPECT_EQ(*back, task) << text;
      EXPECT_EQ(record_text(*back), text);
    }
  }
}

// Members arrive out of the writer's order, and unknown members at the top level and inside action
// are skipped. 10:29:41.123456789+01:00 becomes 09:29:41.123456789Z, and 04:00:00-05:30, written
// with a space separator, becomes 09:30:00Z, which matches tool_task's fixed times.
TEST(ScheduledTaskRecord, ReadsMembersInAnyOrderIgnoringUnknownAndConvertingOffsets) {
  auto task = ScheduledTask::from_record_text(
      R"({"created_at":"2025-01-31T10:29:41.123456789+01:00","extra":{"id":1},"status":{"Failed":"no route"},)"
      R"("execute_at":"2025-01-31 04:00:00-05:30","action":{"args":{"b":1,"a":2,"b":3},"note":"x",)"
      R"("tool_name":"send_report","type":"ExecuteTool"},"id":"0b6f1c2e-8d4a-4f3e-9a51-2c7d9e0f1a2b"})");
  ASSERT_TRUE(task.ok()) << task.error();
  // A repeated key inside args keeps its last value.
  EXPECT_EQ(*task, tool_task(Json{{"a", 2}, {"b", 3}}, TaskStatus::failed("no route")));
}

// Each case builds on valid parts and breaks one thing. Missing members are named at both record
// and action level. A repeated "Failed" key inside status counts as an invalid status, not a
// duplicate member. An execute_at without an offset gives the time parser's message, prefixed by
// the member name.
TEST(ScheduledTaskRecord, RefusesIncompleteOrMalformedRecords) {
  const std::string action = R"("action":{"type":"AutonomousGoal","prompt":"p"})";
  const std::string times = R"("execute_at":"2025-01-31T09:30:00Z","created_at":"2025-01-31T09:30:00Z")";
  struct Case {
    std::string text;
    std::string error;  // empty: only the refusal is checked (the JSON library's wording)
  };
  const Case cases[] = {
      {"{\"id\":\"i\"," + action + "," + times + "}", "missing member \"status\""},
      {"{" + action + ",\"status\":\"Pending\"," + times + "}", "missing member \"id\""},
      {R"({"id":"i","status":"Pending",)" + times + "}", "missing member \"action\""},
      {"{\"id\":\"i\"," + action + R"(,"status":"Pending","created_at":"2025-01-31T09:30:00Z"})",
       "missing member \"execute_at\""},
      {"{\"id\":\"i\"," + action + R"(,"status":"Pending","execute_at":"2025-01-31T09:30:00Z"})",
       "missing member \"created_at\""},
      {R"({"id":"i","action":{"type":"ExecuteTool","args":{}},"status":"Pending",)" + times + "}",
       "missing member \"tool_name\""},
      {R"({"id":"i","action":{"type":"ExecuteTool","tool_name":"t"},"status":"Pending",)" + times + "}",
       "missing member \"args\""},
      {R"({"id":"i","action":{"type":"AutonomousGoal"},"status":"Pending",)" + times + "}",
       "missing member \"prompt\""},
      {R"({"id":"i","action":{"prompt":"p"},"status":"Pending",)" + times + "}", "missing member \"type\""},
      {R"({"id":"i","action":{"type":"Sleep"},"status":"Pending",)" + times + "}",
       "unknown action type \"Sleep\" (expected \"ExecuteTool\" or \"AutonomousGoal\")"},
      {R"({"id":"i","action":"AutonomousGoal","status":"Pending",)" + times + "}",
       "member \"action\" must be a JSON object"},
      {"{\"id\":7," + action + ",\"status\":\"Pending\"," + times + "}", "member \"id\" must be a string"},
      {"{\"id\":\"i\"," + action + ",\"status\":\"Done\"," + times + "}",
       "invalid status: expected \"Pending\", \"InProgress\", \"Completed\" or {\"Failed\": text}"},
      {"{\"id\":\"i\"," + action + ",\"status\":{\"Failed\":1}," + times + "}",
       "invalid status: expected \"Pending\", \"InProgress\", \"Completed\" or {\"Failed\": text}"},
      {"{\"id\":\"i\"," + action + ",\"status\":{\"Failed\":\"a\",\"Other\":\"b\"}," + times + "}",
       "invalid status: expected \"Pending\", \"InProgress\", \"Completed\" or {\"Failed\": text}"},
      {"{\"id\":\"i\"," + action + ",\"status\":{\"Failed\":\"a\",\"Failed\":\"b\"}," + times + "}",
       "invalid status: expected \"Pending\", \"InProgress\", \"Completed\" or {\"Failed\": text}"},
      {"{\"id\":\"i\"," + action + R"(,"status":"Pending","execute_at":"2025-01-31T09:30:00",)"
                                   R"("created_at":"2025-01-31T09:30:00Z"})",
       "member \"execute_at\": expected a UTC offset ('Z' or +hh:mm or -hh:mm) after the seconds, found the end of "
       "the input"},
      {"{\"id\":\"i\",\"id\":\"j\"," + action + ",\"status\":\"Pending\"," + times + "}", "duplicate member \"id\""},
      {R"({"id":"i","action":{"type":"AutonomousGoal","prompt":"p","prompt":"q"},"status":"Pending",)" + times + "}",
       "duplicate member \"prompt\""},
      {"[]", "task record must be a JSON object"},
      {"{\"id\":\"i\"," + action + ",\"status\":\"Pending\"," + times + "} trailing", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto task = ScheduledTask::from_record_text(c.text);
    ASSERT_FALSE(task.ok()) << c.text;
    if (!c.error.empty()) {
      EXPECT_EQ(task.error(), c.error) << c.text;
    }
  }
}

// The prefix before args is 64 bytes, so the 127th bracket, which would make level 129, is byte
// 191. Since 127 and 100,000 brackets give the same message, the reader stops at that byte.
TEST(ScheduledTaskRecord, RefusesArgsNestedDeeperThanTheLimit) {
  const std::string times = R"("execute_at":"2025-01-31T09:30:00Z","created_at":"2025-01-31T09:30:00Z")";
  auto record = [&](size_t depth) {
    return R"({"id":"i","action":{"type":"ExecuteTool","tool_name":"t","args":)" + std::string(depth, '[') +
           std::string(depth, ']') + R"(},"status":"Pending",)" + times + "}";
  };
  ASSERT_TRUE(ScheduledTask::from_record_text(record(126)).ok());  // 128 levels with the two objects
  for (size_t depth : {127, 100'000}) {
    auto task = ScheduledTask::from_record_text(record(depth));
    ASSERT_FALSE(task.ok());
    EXPECT_EQ(task.error(), "parse error at byte 191: JSON nested deeper than 128 levels");
  }
}

// Invalid UTF-8 in a prompt, a NaN and an infinity have no JSON form, so to_record_text must
// return an error for each.
TEST(ScheduledTaskRecord, WritingRefusesTextJsonCannotCarry) {
  EXPECT_FALSE(goal_task("bad \xff byte").to_record_text().ok());
  EXPECT_FALSE(tool_task(Json{{"x", std::nan("")}}).to_record_text().ok());
  EXPECT_FALSE(tool_task(Json::array({std::numeric_limits<double>::infinity()})).to_record_text().ok());
}

// Runs calculate_time with a delay and checks the result lies within [before + delay, after + delay].
void expect_delay_applied(const std::optional<std::string>& execute_at, int64_t delay) {
  // Reading the clock on both sides of the call brackets the now that calculate_time uses, so no
  // exact time is needed.
  const Timestamp before = Timestamp::now();
  auto due = ScheduledTask::calculate_time(execute_at, delay);
  const Timestamp after = Timestamp::now();
  ASSERT_TRUE(due.ok()) << due.error().message;
  EXPECT_LE(*before.plus_seconds(delay), *due);
  EXPECT_LE(*due, *after.plus_seconds(delay));
}

// When a delay is given, execute_at is not read at all. "not a date" does not fail, a valid date
// is ignored, and zero and a one-day negative delay are accepted.
TEST(ScheduledTaskTime, DelayDecidesAloneEvenOverMalformedDate) {
  expect_delay_applied("not a date", 60);
  expect_delay_applied("2025-01-31T10:30:00+01:00", 3600);
  expect_delay_applied(std::nullopt, 0);
  expect_delay_applied(std::nullopt, -86'400);
}

// With no delay, execute_at decides and its +01:00 offset is converted to UTC. Missing both times
// is invalid input with a fixed message. A date without an offset is invalid input, and its
// message is the parser's own error after the prefix.
TEST(ScheduledTaskTime, ReadsExecuteAtOrExplainsWhyNot) {
  auto due = ScheduledTask::calculate_time("2025-01-31T10:30:00+01:00", std::nullopt);
  ASSERT_TRUE(due.ok()) << due.error().message;
  EXPECT_EQ(due->to_rfc3339(), "2025-01-31T09:30:00Z");

  auto neither = ScheduledTask::calculate_time(std::nullopt, std::nullopt);
  ASSERT_FALSE(neither.ok());
  EXPECT_EQ(neither.error(), (TaskTimeError{TaskTimeError::Kind::kInvalidInput,
                                            "Either 'execute_at' or 'delay_in_seconds' must be provided."}));

  auto no_offset = ScheduledTask::calculate_time("2025-01-31T09:30:00", std::nullopt);
  ASSERT_FALSE(no_offset.ok());
  EXPECT_EQ(no_offset.error().kind, TaskTimeError::Kind::kInvalidInput);
  EXPECT_EQ(no_offset.error().message,
            "Invalid date format: " + Timestamp::parse_rfc3339("2025-01-31T09:30:00").error());
}

// kBound is numerically INT64_MAX / 1000, rounded down. One past it in either direction, and both
// int64 extremes, fail the seconds conversion with its own message. ±kBound converts, but adding
// it to the date overflows; all of these are internal failures.
TEST(ScheduledTaskTime, OutOfRangeDelaysAreInternalFailures) {
  constexpr int64_t kBound = 9'223'372'036'854'775;
  struct Case {
    int64_t delay;
    const char* failure;
  };
  const Case cases[] = {
      {kBound, "`DateTime + TimeDelta` overflowed"},  // within the bound, beyond year 9999
      {-kBound, "`DateTime + TimeDelta` overflowed"},
      {kBound + 1, "TimeDelta::seconds out of bounds"},
      {-kBound - 1, "TimeDelta::seconds out of bounds"},
      {std::numeric_limits<int64_t>::max(), "TimeDelta::seconds out of bounds"},
      {std::numeric_limits<int64_t>::min(), "TimeDelta::seconds out of bounds"},
  };
  for (const auto& c : cases) {
    auto due = ScheduledTask::calculate_time("2025-01-31T09:30:00Z", c.delay);
    ASSERT_FALSE(due.ok()) << c.delay;
    EXPECT_EQ(due.error(), (TaskTimeError{TaskTimeError::Kind::kInternalFailure, c.failure})) << c.delay;
  }
}

// Ids must be lowercase version-4 UUIDs, distinct per task. The tool task passes "garbage" as
// execute_at with a delay of 0, and this succeeds because the delay decides alone.
TEST(ScheduledTaskConstructors, BuildPendingRecordsWithFreshIds) {
  const std::regex uuid_v4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const Timestamp before = Timestamp::now();
  auto tool = ScheduledTask::new_tool_execution("send_report", Json{{"to", "ops"}}, "garbage", 0);
  auto goal = ScheduledTask::new_autonomous("tidy up", "2025-01-31T10:30:00+01:00", std::nullopt);
  ASSERT_TRUE(tool.ok()) << tool.error().message;
  ASSERT_TRUE(goal.ok()) << goal.error().message;

  EXPECT_TRUE(std::regex_match(tool->id, uuid_v4)) << tool->id;
  EXPECT_TRUE(std::regex_match(goal->id, uuid_v4)) << goal->id;
  EXPECT_NE(tool->id, goal->id);
  EXPECT_EQ(tool->action, TaskAction(ExecuteTool{"send_report", Json{{"to", "ops"}}}));
  EXPECT_EQ(goal->action, TaskAction(AutonomousGoal{"tidy up"}));
  EXPECT_EQ(tool->status, TaskStatus::pending());
  EXPECT_EQ(goal->status, TaskStatus::pending());
  EXPECT_EQ(goal->execute_at.to_rfc3339(), "2025-01-31T09:30:00Z");
  // The delay's base is read before created_at, so created_at is never the earlier one.
  EXPECT_LE(before, tool->execute_at);
  EXPECT_LE(tool->execute_at, tool->created_at);
  // The goal's execute_at is a fixed past time, so only its created_at is checked against the
  // clock.
  EXPECT_LE(before, goal->created_at);
}

// Each constructor hands back calculate_time's error with its kind and message unchanged: a
// missing time, a date without seconds, and a delay that overflows the date.
TEST(ScheduledTaskConstructors, PassTimeErrorsThroughUnchanged) {
  auto missing = ScheduledTask::new_autonomous("p", std::nullopt, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (TaskTimeError{TaskTimeError::Kind::kInvalidInput, std::string(kMissingTimeError)}));

  auto bad_date = ScheduledTask::new_tool_execution("t", Json::object(), "2025-01-31T09:30Z", std::nullopt);
  ASSERT_FALSE(bad_date.ok());
  EXPECT_EQ(bad_date.error().kind, TaskTimeError::Kind::kInvalidInput);
  EXPECT_TRUE(bad_date.error().message.starts_with("Invalid date format: ")) << bad_date.error().message;

  auto overflow = ScheduledTask::new_tool_execution("t", Json::object(), std::nullopt, 9'223'372'036'854'775);
  ASSERT_FALSE(overflow.ok());
  EXPECT_EQ(overflow.error(),
            (TaskTimeError{TaskTimeError::Kind::kInternalFailure, "`DateTime + TimeDelta` overflowed"}));
}

}  // namespace
}  // namespace orvane
