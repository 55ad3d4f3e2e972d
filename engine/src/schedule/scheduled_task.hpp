// The scheduled task record: what to do (a tool call or a free-form goal), when, and how it
// stands, with the JSON text that stores it. The text is the identity of a queued task in Redis,
// so its member order and formatting are fixed; a queued task is always removed with the text
// read back from Redis, never with a fresh writing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace orvane {

// Call the named tool with these arguments (the name is not looked up anywhere).
struct ExecuteTool {
  std::string tool_name;
  Json args;  // any JSON value; objects keep their keys sorted, so it is written in key order
  friend bool operator==(const ExecuteTool&, const ExecuteTool&) = default;
};

// Hand a free-form goal to the application.
struct AutonomousGoal {
  std::string prompt;
  friend bool operator==(const AutonomousGoal&, const AutonomousGoal&) = default;
};

// What a task does.
using TaskAction = std::variant<ExecuteTool, AutonomousGoal>;

// Where a task stands: Pending, InProgress, Completed, or Failed with the failure text.
// A plain value; safe to share between threads like any const value.
class TaskStatus {
 public:
  enum class Kind { kPending, kInProgress, kCompleted, kFailed };

  TaskStatus() = default;  // Pending
  static TaskStatus pending() { return TaskStatus(Kind::kPending, {}); }
  static TaskStatus in_progress() { return TaskStatus(Kind::kInProgress, {}); }
  static TaskStatus completed() { return TaskStatus(Kind::kCompleted, {}); }
  static TaskStatus failed(std::string text) { return TaskStatus(Kind::kFailed, std::move(text)); }

  Kind kind() const { return kind_; }
  // The failure text of a Failed status; empty otherwise.
  const std::string& failure_text() const { return failure_text_; }

  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;

 private:
  TaskStatus(Kind kind, std::string text) : kind_(kind), failure_text_(std::move(text)) {}

  Kind kind_ = Kind::kPending;
  std::string failure_text_;
};

// Why a due time could not be worked out. `kInvalidInput` is a refusal of the caller's arguments.
// `kInternalFailure` is a delay beyond what a time span can hold, or a due time past the last
// representable instant; its texts are the arithmetic's own, so callers word it for their users.
struct TaskTimeError {
  enum class Kind { kInvalidInput, kInternalFailure };
  Kind kind;
  std::string message;
  friend bool operator==(const TaskTimeError&, const TaskTimeError&) = default;
};

inline constexpr std::string_view kMissingTimeError = "Either 'execute_at' or 'delay_in_seconds' must be provided.";
inline constexpr std::string_view kInvalidDateFormatPrefix = "Invalid date format: ";
inline constexpr std::string_view kDelayOutOfBoundsFailure = "TimeDelta::seconds out of bounds";
inline constexpr std::string_view kDueTimeOverflowFailure = "`DateTime + TimeDelta` overflowed";
// Largest delay magnitude a time span holds: (2^63 - 1) / 1000 seconds, so that it fits in
// int64 milliseconds.
inline constexpr int64_t kMaxDelaySeconds = 9'223'372'036'854'775;

// One unit of deferred work. A copyable value (deep copies of strings and JSON); a single record
// is not synchronised, so share it between threads only as const or by copy.
struct ScheduledTask {
  std::string id;  // version 4 UUID, lowercase hyphenated; made by the constructors
  TaskAction action;
  Timestamp execute_at;
  TaskStatus status;
  Timestamp created_at;

  // A Pending task calling `tool_name` with `args`, due as `calculate_time` decides; its id is a
  // fresh UUID and `created_at` is read after the due time. On error the error of
  // `calculate_time` unchanged.
  static Result<ScheduledTask, TaskTimeError> new_tool_execution(std::string tool_name, Json args,
                                                                 std::optional<std::string> execute_at,
                                                                 std::optional<int64_t> delay_in_seconds);
  // A Pending task handing `prompt` to the application; otherwise as `new_tool_execution`.
  static Result<ScheduledTask, TaskTimeError> new_autonomous(std::string prompt, std::optional<std::string> execute_at,
                                                             std::optional<int64_t> delay_in_seconds);

  // The due time: now + `delay_in_seconds` when a delay is given (then `execute_at` is ignored,
  // even if malformed; zero and negative delays give a time already due), else `execute_at` read
  // as RFC 3339 with a UTC offset and converted to UTC. Errors: kMissingTimeError or
  // kInvalidDateFormatPrefix + the reader's reason (kInvalidInput); kDelayOutOfBoundsFailure when
  // |delay| > kMaxDelaySeconds, kDueTimeOverflowFailure when the sum is out of range
  // (kInternalFailure).
  static Result<Timestamp, TaskTimeError> calculate_time(const std::optional<std::string>& execute_at,
                                                         std::optional<int64_t> delay_in_seconds);

  // The task record text: compact JSON with the members id, action ("type" first), execute_at,
  // status, created_at in that order. Fails only when a string is not valid UTF-8 or `args` holds
  // a non-finite number, neither of which JSON text can carry.
  Result<std::string> to_record_text() const;

  // Reads task record text. All five members are required and may come in any order; unknown
  // members are ignored, a known member given twice is refused; "type" may stand anywhere in
  // "action"; timestamps may carry any UTC offset. Inside `args` a repeated key keeps its last value.
  static Result<ScheduledTask> from_record_text(std::string_view text);

  friend bool operator==(const ScheduledTask&, const ScheduledTask&) = default;
};

}  // namespace orvane
