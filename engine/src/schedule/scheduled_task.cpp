/*
 * Builds scheduled tasks and converts them to and from the compact JSON record text that the
 * backends store. make_task gets the due time from calculate_time, then fills in a fresh UUID, a
 * Pending status and the creation time. to_record_text writes the members by hand in a fixed order
 * (id, action, execute_at, status, created_at), so the text does not depend on how the JSON
 * library orders keys; the Redis backend uses that text as a task's identity. from_record_text
 * parses with a DuplicateWatch callback that rejects repeated known members, then reads each
 * member in the same order and stops at the first error.
 */
#include "schedule/scheduled_task.hpp"

#include <cmath>
#include <set>
#include <utility>

#include "util/text_template.hpp"
#include "util/uuid.hpp"

namespace orvane {
namespace {

// Member names and fixed values of the task record text.
constexpr std::string_view kIdKey = "id";
// Member names that DuplicateWatch and the readers compare keys against exactly.
constexpr std::string_view kActionKey = "action";
constexpr std::string_view kExecuteAtKey = "execute_at";
constexpr std::string_view kStatusKey = "status";
constexpr std::string_view kCreatedAtKey = "created_at";
constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kToolNameKey = "tool_name";
constexpr std::string_view kArgsKey = "args";
constexpr std::string_view kPromptKey = "prompt";
// The only two values of the action's "type" that read_action accepts; any other type is refused.
constexpr std::string_view kExecuteToolType = "ExecuteTool";
constexpr std::string_view kAutonomousGoalType = "AutonomousGoal";
// Plain status strings, matched case-sensitively when read, so "pending" is refused; Failed is
// written as an object instead.
constexpr std::string_view kPendingStatus = "Pending";
constexpr std::string_view kInProgressStatus = "InProgress";
constexpr std::string_view kCompletedStatus = "Completed";

// Missing or malformed time input from the caller, as opposed to internal_failure, which covers an
// out-of-range delay or overflowing time arithmetic.
TaskTimeError invalid_input(std::string message) {
  return TaskTimeError{TaskTimeError::Kind::kInvalidInput, std::move(message)};
}
TaskTimeError internal_failure(std::string_view message) {
  return TaskTimeError{TaskTimeError::Kind::kInternalFailure, std::string(message)};
}

// True if any float at any depth is NaN or infinite; integers are never flagged. JSON text has no
// form for these values, so to_record_text refuses such args instead of writing them.
bool holds_non_finite(const Json& value) {
  if (value.is_number_float()) return !std::isfinite(value.get<double>());
  // Arrays and objects are handled alike; iterating an object visits its values, not its keys.
  if (value.is_structured()) {
    for (const auto& element : value) {
      if (holds_non_finite(element)) return true;
    }
  }
  return false;
}

// Appends `"key":` then the string `value`, escaped as compact JSON.
void append_string_member(std::string& out, std::string_view key, const std::string& value) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
  out.append(Json(value).dump());  // throws on invalid UTF-8
}

// Pending gives "Pending" with its quotes; Failed with text timeout gives {"Failed":"timeout"},
// the one-member object form that read_status accepts back.
std::string status_text(const TaskStatus& status) {
  switch (status.kind()) {
    case TaskStatus::Kind::kPending:
      return Json(kPendingStatus).dump();
    case TaskStatus::Kind::kInProgress:
      return Json(kInProgressStatus).dump();
    case TaskStatus::Kind::kCompleted:
      return Json(kCompletedStatus).dump();
    case TaskStatus::Kind::kFailed:
      break;
  }
  return "{\"Failed\":" + Json(status.failure_text()).dump() + "}";
}

// Which known members appeared more than once, noticed while parsing since the parsed object
// keeps only the last of them. Repeated keys elsewhere (inside "args", unknown members) are
// left to the usual last-one-wins rule.
class DuplicateWatch {
 public:
  // Parse callback: only key events matter, and returning true keeps every value, so the watch
  // never changes the parsed result. Depth-1 keys are record members; depth-2 keys count only
  // under "action" or "status", judged by the last depth-1 key seen.
  bool on_event(int depth, Json::parse_event_t event, const Json& parsed) {
    if (event != Json::parse_event_t::key) return true;
    const auto& key = parsed.get_ref<const std::string&>();
    if (depth == 1) {
      current_member_ = key;
      note(record_members_, key, {kIdKey, kActionKey, kExecuteAtKey, kStatusKey, kCreatedAtKey});
    } else if (depth == 2 && current_member_ == kActionKey) {
      note(action_members_, key, {kTypeKey, kToolNameKey, kArgsKey, kPromptKey});
    } else if (depth == 2 && current_member_ == kStatusKey) {
      // Every key of a status object is counted, known or not, so read_status can refuse
      // {"Failed":..,"x":..} and also a repeated "Failed", which parsing collapses into one
      // member.
      ++status_members_;
    }
    return true;
  }

  const std::optional<std::string>& duplicate() const { return duplicate_; }
  int status_members() const { return status_members_; }

 private:
  // Records `key` only if it is one of `known`. The first known key seen twice becomes duplicate_,
  // and later repeats do not replace it: a record with two "id" members reports duplicate member
  // "id".
  void note(std::set<std::string>& seen, const std::string& key, std::initializer_list<std::string_view> known) {
    for (std::string_view name : known) {
      if (key == name && !seen.insert(key).second && !duplicate_) duplicate_ = key;
    }
  }

  std::string current_member_;
  std::set<std::string> record_members_;
  std::set<std::string> action_members_;
  int status_members_ = 0;
  std::optional<std::string> duplicate_;
};

// The returned pointer points into `object` and stays valid only while that object lives
// unchanged.
Result<const Json*> member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  if (found == object.end()) return Err(fill_template("missing member \"{}\"", key));
  return &*found;
}

Result<std::string> string_member(const Json& object, std::string_view key) {
  auto value = member(object, key);
  if (!value) return Err(std::move(value.error()));
  if (!(*value)->is_string()) return Err(fill_template("member \"{}\" must be a string", key));
  return (*value)->get<std::string>();
}

// The member must be an RFC 3339 string. A parse failure comes back prefixed with the member's
// name, e.g. member "execute_at": followed by the parser's message.
Result<Timestamp> timestamp_member(const Json& object, std::string_view key) {
  auto text = string_member(object, key);
  if (!text) return Err(std::move(text.error()));
  auto time = Timestamp::parse_rfc3339(*text);
  if (!time) return Err(fill_template("member \"{}\": {}", key, time.error()));
  return *time;
}

// The type decides which members are required. ExecuteTool needs a string tool_name and an args
// member of any JSON kind; AutonomousGoal needs a string prompt. Extra members are ignored.
Result<TaskAction> read_action(const Json& action) {
  if (!action.is_object()) return Err(std::string("member \"action\" must be a JSON object"));
  auto type = string_member(action, kTypeKey);
  if (!type) return Err(std::move(type.error()));
  if (*type == kExecuteToolType) {
    auto tool_name = string_member(action, kToolNameKey);
    if (!tool_name) return Err(std::move(tool_name.error()));
    auto args = member(action, kArgsKey);
    if (!args) return Err(std::move(args.error()));
    // The args value is copied out of the parsed record.
    return TaskAction{ExecuteTool{std::move(*tool_name), **args}};
  }
  if (*type == kAutonomousGoalType) {
    auto prompt = string_member(action, kPromptKey);
    if (!prompt) return Err(std::move(prompt.error()));
    return TaskAction{AutonomousGoal{std::move(*prompt)}};
  }
  return Err(fill_template("unknown action type \"{}\" (expected \"ExecuteTool\" or \"AutonomousGoal\")", *type));
}

// member_count is the number of keys the watch saw in the status object, repeats included. A
// Failed status must have exactly one key, "Failed", whose value is a string.
Result<TaskStatus> read_status(const Json& status, int member_count) {
  if (status.is_string()) {
    const auto& text = status.get_ref<const std::string&>();
    if (text == kPendingStatus) return TaskStatus::pending();
    if (text == kInProgressStatus) return TaskStatus::in_progress();
    if (text == kCompletedStatus) return TaskStatus::completed();
  } else if (status.is_object() && member_count == 1) {
    auto failed = status.find("Failed");
    if (failed != status.end() && failed->is_string()) return TaskStatus::failed(failed->get<std::string>());
  }
  return Err(std::string("invalid status: expected \"Pending\", \"InProgress\", \"Completed\" or {\"Failed\": text}"));
}

// The due time is worked out first, so a bad time fails before a UUID is drawn.
Result<ScheduledTask, TaskTimeError> make_task(TaskAction action, const std::optional<std::string>& execute_at,
                                               std::optional<int64_t> delay_in_seconds) {
  auto due = ScheduledTask::calculate_time(execute_at, delay_in_seconds);
  if (!due) return Err(std::move(due.error()));
  ScheduledTask task;
  task.id = new_uuid_v4();
  task.action = std::move(action);
  task.execute_at = *due;
  task.status = TaskStatus::pending();
  task.created_at = Timestamp::now();  // after the due time, so never earlier than a delay's base
  return task;
}

}  // namespace

Result<ScheduledTask, TaskTimeError> ScheduledTask::new_tool_execution(std::string tool_name, Json args,
                                                                       std::optional<std::string> execute_at,
                                                                       std::optional<int64_t> delay_in_seconds) {
  return make_task(ExecuteTool{std::move(tool_name), std::move(args)}, execute_at, delay_in_seconds);
}

Result<ScheduledTask, TaskTimeError> ScheduledTask::new_autonomous(std::string prompt,
                                                                   std::optional<std::string> execute_at,
                                                                   std::optional<int64_t> delay_in_seconds) {
  return make_task(AutonomousGoal{std::move(prompt)}, execute_at, delay_in_seconds);
}

// A delay takes precedence: when both are given, execute_at is ignored, even if it is malformed.
// The delay must lie within plus or minus kMaxDelaySeconds, checked before the addition, and
// plus_seconds can still fail on overflow; both count as internal failures. A missing or
// unparseable execute_at counts as invalid input. Example: a delay of 60 gives now plus 60
// seconds.
Result<Timestamp, TaskTimeError> ScheduledTask::calculate_time(const std::optional<std::string>& execute_at,
                                                               std::optional<int64_t> delay_in_seconds) {
  if (delay_in_seconds) {
    const int64_t delay = *delay_in_seconds;
    if (delay < -kMaxDelaySeconds || delay > kMaxDelaySeconds) return Err(internal_failure(kDelayOutOfBoundsFailure));
    auto due = Timestamp::now().plus_seconds(delay);
    if (!due) return Err(internal_failure(kDueTimeOverflowFailure));
    return *due;
  }
  if (!execute_at) return Err(invalid_input(std::string(kMissingTimeError)));
  auto parsed = Timestamp::parse_rfc3339(*execute_at);
  if (!parsed) return Err(invalid_input(std::string(kInvalidDateFormatPrefix) + parsed.error()));
  return *parsed;
}

// Separators are placed by hand around each member. Any Json exception, such as invalid UTF-8 in
// id, tool_name, prompt or args, becomes an error string instead of propagating.
Result<std::string> ScheduledTask::to_record_text() const {
  std::string out;
  try {
    out.append("{");
    append_string_member(out, kIdKey, id);
    out.append(",\"action\":{");
    if (const auto* tool = std::get_if<ExecuteTool>(&action)) {
      // Checked before anything of the action is written.
      if (holds_non_finite(tool->args)) return Err(std::string("cannot write a non-finite number in \"args\""));
      append_string_member(out, kTypeKey, std::string(kExecuteToolType));
      out.push_back(',');
      append_string_member(out, kToolNameKey, tool->tool_name);
      out.append(",\"args\":");
      out.append(tool->args.dump());
    } else {
      // Any action that is not ExecuteTool is read as AutonomousGoal.
      const auto& goal = std::get<AutonomousGoal>(action);
      append_string_member(out, kTypeKey, std::string(kAutonomousGoalType));
      out.push_back(',');
      append_string_member(out, kPromptKey, goal.prompt);
    }
    out.append("},\"execute_at\":\"");
    // Timestamps go in as RFC 3339 strings, the form that timestamp_member parses back.
    out.append(execute_at.to_rfc3339());
    out.append("\",\"status\":");
    out.append(status_text(status));
    out.append(",\"created_at\":\"");
    out.append(created_at.to_rfc3339());
    out.append("\"}");
  } catch (const Json::exception& error) {
    return Err(json_error_text(error));
  }
  return out;
}

Result<ScheduledTask> ScheduledTask::from_record_text(std::string_view text) {
  DuplicateWatch watch;
  Json record;
  try {
    // Json exceptions thrown while parsing are turned into error text.
    record = parse_json_limited(text, [&watch](int depth, Json::parse_event_t event, Json& parsed) {
      return watch.on_event(depth, event, parsed);
    });
  } catch (const Json::exception& error) {
    return Err(json_error_text(error));
  }
  // Checks run in this order: object shape, then duplicates, then members in record order. Only
  // the first failure is returned, so a record missing both id and status reports just missing
  // member "id".
  if (!record.is_object()) return Err(std::string("task record must be a JSON object"));
  if (watch.duplicate()) return Err(fill_template("duplicate member \"{}\"", *watch.duplicate()));

  ScheduledTask task;
  auto id = string_member(record, kIdKey);
  if (!id) return Err(std::move(id.error()));
  task.id = std::move(*id);

  auto action_json = member(record, kActionKey);
  if (!action_json) return Err(std::move(action_json.error()));
  auto action = read_action(**action_json);
  if (!action) return Err(std::move(action.error()));
  task.action = std::move(*action);

  auto execute_at = timestamp_member(record, kExecuteAtKey);
  if (!execute_at) return Err(std::move(execute_at.error()));
  task.execute_at = *execute_at;

  auto status_json = member(record, kStatusKey);
  if (!status_json) return Err(std::move(status_json.error()));
  // Passes the watch's key count, since the parsed status object hides repeated keys.
  auto status = read_status(**status_json, watch.status_members());
  if (!status) return Err(std::move(status.error()));
  task.status = std::move(*status);

  auto created_at = timestamp_member(record, kCreatedAtKey);
  if (!created_at) return Err(std::move(created_at.error()));
  task.created_at = *created_at;
  // Top-level members other than the five known ones are accepted and ignored.
  return task;
}

}  // namespace orvane
