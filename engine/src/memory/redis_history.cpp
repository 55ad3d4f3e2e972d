// RedisHistory: the Redis commands behind each store operation, and the pruning write-back script.
#include "memory/redis_history.hpp"

#include <utility>

#include "memory/stored_message.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kKeyPrefix = "agent_session:";
constexpr int kScanPageSize = 1000;

constexpr std::string_view kConnectFailed = "Failed to establish multiplexed connection: {}";
constexpr std::string_view kWriteFailed = "Failed to write to Redis: {}";
constexpr std::string_view kReadFailed = "Failed to read from Redis: {}";
constexpr std::string_view kSetHistoryFailed = "Failed to set new history in Redis via Pipeline: {}";

constexpr std::string_view kUnexpectedReply = "unexpected reply to {}: {}";

// A pruning pass that finds the list rewritten starts again; after this many it gives up.
constexpr int kPruneAttempts = 5;

// The pruning write-back. KEYS[1]: the session key. ARGV: [1] N, the number of elements the pass
// read; [2] M, the number of pruned elements; [3] the TTL in seconds, or "" for none; [4] the
// orphan rule for appended messages (kOrphans* below); [5 .. 4+N] the elements read;
// [5+N .. 4+N+M] the pruned elements. Returns 0 without writing when the list no longer begins
// with the elements read, 1 once written.
constexpr std::string_view kPruneScript = R"lua(
local key = KEYS[1]
local read_count = tonumber(ARGV[1])
local pruned_count = tonumber(ARGV[2])
local stored = redis.call('LRANGE', key, 0, -1)
if #stored < read_count then return 0 end
for i = 1, read_count do
  if stored[i] ~= ARGV[4 + i] then return 0 end
end
local result = {}
for i = 1, pruned_count do result[i] = ARGV[4 + read_count + i] end
local function has_role(text, role)
  local ok, message = pcall(cjson.decode, text)
  return ok and type(message) == 'table' and message.role == role
end
local appended = read_count + 1
local rule = ARGV[4]
if rule ~= 'none' then
  while appended <= #stored and has_role(stored[appended], 'tool') do appended = appended + 1 end
  if rule == 'front' and appended <= #stored and has_role(stored[appended], 'system') then
    result[#result + 1] = stored[appended]
    appended = appended + 1
    while appended <= #stored and has_role(stored[appended], 'tool') do appended = appended + 1 end
  end
end
for i = appended, #stored do result[#result + 1] = stored[i] end
redis.call('DEL', key)
for i = 1, #result, 1000 do
  redis.call('RPUSH', key, unpack(result, i, math.min(i + 999, #result)))
end
if ARGV[3] ~= '' then redis.call('EXPIRE', key, ARGV[3]) end
return 1
)lua";

// How the script treats tool answers at the start of the appended messages, mirroring
// drop_leading_tool_messages on the joined list: they are orphaned only when the pruned part has
// nothing after an optional leading system message.
constexpr std::string_view kOrphansNone = "none";            // pruned part has a non-system message
constexpr std::string_view kOrphansAfterSystem = "after-system";  // pruned part is [system]
constexpr std::string_view kOrphansFront = "front";          // pruned part is empty
constexpr size_t kScriptFixedArguments = 4;

// Adds a system message to a session that has none, atomically. KEYS[1]: the session key. ARGV:
// [1] the message, [2] the TTL in seconds, or "" for none. Returns 1 once added, 0 when the list
// already holds an element whose role is system.
constexpr std::string_view kSystemMessageScript = R"lua(
local key = KEYS[1]
for _, text in ipairs(redis.call('LRANGE', key, 0, -1)) do
  local ok, message = pcall(cjson.decode, text)
  if ok and type(message) == 'table' and message.role == 'system' then return 0 end
end
redis.call('RPUSH', key, ARGV[1])
if ARGV[2] ~= '' then redis.call('EXPIRE', key, ARGV[2]) end
return 1
)lua";

std::string session_key(std::string_view session_id) {
  std::string key;
  key.reserve(kKeyPrefix.size() + session_id.size());
  key.append(kKeyPrefix).append(session_id);
  return key;
}

// The prefix goes once: a session may itself be named "agent_session:...".
std::string session_id_of(std::string_view key) {
  if (key.starts_with(kKeyPrefix)) key.remove_prefix(kKeyPrefix.size());
  return std::string(key);
}

// The failure text of a reply: the transport's error, or the server's error reply.
std::optional<std::string> reply_failure(const Result<RedisReply>& reply) {
  if (!reply.ok()) return reply.error();
  if (reply->is_error()) return reply->text();
  return std::nullopt;
}

// Why a MULTI ... EXEC pipeline failed, if it did: a command the server refused to queue (the
// cause behind EXEC's EXECABORT), then EXEC's own error or nil, then an error inside its array.
std::optional<std::string> transaction_failure(const std::vector<RedisReply>& replies) {
  if (replies.empty()) return fill_template(kUnexpectedReply, "EXEC", "nothing");
  for (size_t i = 0; i + 1 < replies.size(); ++i) {
    if (replies[i].is_error()) return replies[i].text();
  }
  const RedisReply& exec = replies.back();
  if (exec.is_error()) return exec.text();
  if (exec.is_nil()) return std::string("the transaction was aborted (EXEC returned nil)");
  if (!exec.is_array()) return fill_template(kUnexpectedReply, "EXEC", exec.describe());
  for (const RedisReply& result : exec.elements()) {
    if (result.is_error()) return result.text();
  }
  return std::nullopt;
}

Result<std::vector<Message>> parse_history(const std::vector<std::string>& elements) {
  std::vector<Message> history;
  history.reserve(elements.size());
  for (const std::string& element : elements) {
    auto message = read_stored_message(element);
    if (!message.ok()) return Err(std::move(message).error());
    history.push_back(std::move(message).value());
  }
  return history;
}

struct ScanPage {
  std::string cursor;
  std::vector<std::string> keys;
};

Result<ScanPage> read_scan_page(const Result<RedisReply>& reply) {
  if (auto failure = reply_failure(reply)) return Err(std::move(*failure));
  const auto& parts = reply->elements();
  if (!reply->is_array() || parts.size() != 2 || !parts[0].is_bulk() || !parts[1].is_array()) {
    return Err(fill_template(kUnexpectedReply, "SCAN", reply->describe()));
  }
  ScanPage page{parts[0].text(), {}};
  page.keys.reserve(parts[1].elements().size());
  for (const RedisReply& key : parts[1].elements()) page.keys.push_back(key.text());
  return page;
}

}  // namespace

Result<std::shared_ptr<RedisHistory>> RedisHistory::create(std::string_view url,
                                                           std::optional<uint64_t> ttl_seconds) {
  auto client = RedisClient::from_url(url);
  if (!client.ok()) return Err(fill_template("Redis connection failed: {}", client.error()));
  return std::make_shared<RedisHistory>(std::move(client).value(), ttl_seconds);
}

RedisHistory::RedisHistory(std::shared_ptr<RedisClient> client, std::optional<uint64_t> ttl_seconds)
    : client_(std::move(client)),
      ttl_seconds_(ttl_seconds),
      prune_script_{kPruneScript, {}, {}},
      system_message_script_{kSystemMessageScript, {}, {}} {}

Task<Status> RedisHistory::add_message(std::string session_id, Message message) {
  const std::string key = session_key(session_id);
  std::string text = message_to_json(message);
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection).error());

  RedisCommand push{"RPUSH", key, text};
  if (!ttl_seconds_) {
    auto pushed = co_await connection.value()->command(std::move(push));
    if (auto failure = reply_failure(pushed)) co_return Err(fill_template(kWriteFailed, *failure));
    co_return Status();
  }
  // RPUSH and EXPIRE stay two commands (not a transaction) but travel in one write, so a message
  // costs one round trip. The EXPIRE therefore also reaches a key whose RPUSH was refused.
  std::vector<RedisCommand> commands;
  commands.push_back(std::move(push));
  commands.push_back(RedisCommand{"EXPIRE", key, *ttl_seconds_});
  auto replies = co_await connection.value()->pipeline(std::move(commands));
  if (!replies.ok()) co_return Err(fill_template(kWriteFailed, replies.error()));
  Result<RedisReply> pushed = std::move(replies.value()[0]);
  if (auto failure = reply_failure(pushed)) co_return Err(fill_template(kWriteFailed, *failure));
  Result<RedisReply> expired = std::move(replies.value()[1]);
  if (auto failure = reply_failure(expired)) {
    co_return Err(fill_template("Failed to set TTL on Redis key: {}", *failure));
  }
  co_return Status();
}

Task<Result<bool>> RedisHistory::add_system_message_if_absent(std::string session_id, Message message) {
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection).error());
  std::vector<std::string> arguments{"1", session_key(session_id), message_to_json(message),
                                     ttl_seconds_ ? std::to_string(*ttl_seconds_) : std::string()};
  auto reply = co_await eval_script(std::move(connection).value(), system_message_script_, std::move(arguments));
  if (auto failure = reply_failure(reply)) co_return Err(fill_template(kWriteFailed, *failure));
  if (!reply->is_integer()) {
    co_return Err(
        fill_template(kWriteFailed, fill_template(kUnexpectedReply, "the system message script", reply->describe())));
  }
  co_return reply->as_integer() == 1;
}

Task<Result<std::vector<std::string>>> RedisHistory::read_elements(std::shared_ptr<RedisConnection> connection,
                                                                   std::string key) {
  RedisCommand range{"LRANGE", key, "0", "-1"};
  auto reply = co_await connection->command(std::move(range));
  if (auto failure = reply_failure(reply)) co_return Err(fill_template(kReadFailed, *failure));
  if (!reply->is_array()) {
    co_return Err(fill_template(kReadFailed, fill_template(kUnexpectedReply, "LRANGE", reply->describe())));
  }
  std::vector<std::string> elements;
  elements.reserve(reply->elements().size());
  for (const RedisReply& element : reply->elements()) elements.push_back(element.text());
  co_return elements;
}

Task<Result<std::vector<Message>>> RedisHistory::get_history(std::string session_id) {
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection).error());
  auto elements = co_await read_elements(std::move(connection).value(), session_key(session_id));
  if (!elements.ok()) co_return Err(std::move(elements).error());
  co_return parse_history(elements.value());
}

Task<Status> RedisHistory::set_history(std::string session_id, std::vector<Message> messages) {
  const std::string key = session_key(session_id);
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection).error());

  std::vector<RedisCommand> transaction;
  transaction.reserve(5);
  transaction.emplace_back("MULTI");
  transaction.emplace_back("DEL", key);
  if (!messages.empty()) {
    RedisCommand push{"RPUSH", key};
    for (const Message& message : messages) push.arg(message_to_json(message));
    transaction.push_back(std::move(push));
  }
  if (ttl_seconds_) transaction.emplace_back("EXPIRE", key, *ttl_seconds_);
  transaction.emplace_back("EXEC");

  auto replies = co_await connection.value()->pipeline(std::move(transaction));
  if (!replies.ok()) co_return Err(fill_template(kSetHistoryFailed, replies.error()));
  if (auto failure = transaction_failure(replies.value())) co_return Err(fill_template(kSetHistoryFailed, *failure));
  co_return Status();
}

Task<Status> RedisHistory::clear(std::string session_id) {
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection).error());
  RedisCommand del{"DEL", session_key(session_id)};
  auto deleted = co_await connection.value()->command(std::move(del));
  if (auto failure = reply_failure(deleted)) co_return Err(fill_template("Failed to delete Redis key: {}", *failure));
  co_return Status();
}

Task<Result<std::vector<std::string>>> RedisHistory::get_active_sessions() {
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection).error());

  std::vector<std::string> ids;
  std::string cursor = "0";
  bool first_page = true;
  do {
    RedisCommand scan{"SCAN", cursor, "MATCH", "agent_session:*", "COUNT", kScanPageSize};
    auto reply = co_await connection.value()->command(std::move(scan));
    auto page = read_scan_page(reply);
    if (!page.ok()) {
      if (first_page) {
        co_return Err(fill_template("Failed to retrieve active sessions from Redis using SCAN: {}", page.error()));
      }
      break;  // a later page's failure ends the listing with what was collected
    }
    first_page = false;
    for (const std::string& key : page->keys) ids.push_back(session_id_of(key));
    cursor = std::move(page->cursor);
  } while (cursor != "0");
  co_return ids;
}

Task<Status> RedisHistory::prune_with_counter(std::string session_id, uint64_t budget,
                                              TokenCounterFactory make_counter) {
  const std::string key = session_key(session_id);
  std::optional<TokenCounter> counter;  // built once, on the first non-empty read
  for (int attempt = 0; attempt < kPruneAttempts; ++attempt) {
    auto connection = co_await client_->get_connection(kConnectFailed);
    if (!connection.ok()) co_return Err(std::move(connection).error());
    auto elements = co_await read_elements(connection.value(), key);
    if (!elements.ok()) co_return Err(std::move(elements).error());
    if (elements->empty()) co_return Status();
    auto history = parse_history(elements.value());
    if (!history.ok()) co_return Err(std::move(history).error());
    if (!counter) {
      auto made = make_counter();
      if (!made.ok()) co_return Err(tokenizer_init_error(made.error()));
      counter.emplace(std::move(made).value());
    }
    auto pruned = prune_to_budget(std::move(history).value(), budget, *counter);
    auto written = co_await write_pruned(std::move(connection).value(), key, std::move(elements).value(), pruned);
    if (!written.ok()) co_return Err(fill_template(kSetHistoryFailed, written.error()));
    if (written.value()) co_return Status();
    // Rewritten or cleared by another client since the read: prune what is stored now.
  }
  co_return Err(fill_template(
      kSetHistoryFailed, fill_template("the session was rewritten by another client during each of {} pruning attempts",
                                       std::to_string(kPruneAttempts))));
}

Task<Result<bool>> RedisHistory::write_pruned(std::shared_ptr<RedisConnection> connection, std::string key,
                                              std::vector<std::string> read, const std::vector<Message>& pruned) {
  std::string_view orphans = kOrphansNone;
  if (pruned.size() == read.size()) {
    // Nothing was removed, so nothing was orphaned: appended messages stay as they are.
  } else if (pruned.empty()) {
    orphans = kOrphansFront;
  } else if (pruned.size() == 1 && pruned.front().role == Role::System) {
    orphans = kOrphansAfterSystem;
  }
  // EVALSHA's own arguments: the key count and the key, then the script's ARGV.
  std::vector<std::string> arguments;
  arguments.reserve(2 + kScriptFixedArguments + read.size() + pruned.size());
  arguments.emplace_back("1");
  arguments.push_back(std::move(key));
  arguments.push_back(std::to_string(read.size()));
  arguments.push_back(std::to_string(pruned.size()));
  arguments.push_back(ttl_seconds_ ? std::to_string(*ttl_seconds_) : std::string());
  arguments.emplace_back(orphans);
  for (std::string& element : read) arguments.push_back(std::move(element));
  for (const Message& message : pruned) arguments.push_back(message_to_json(message));

  auto reply = co_await eval_script(std::move(connection), prune_script_, std::move(arguments));
  if (auto failure = reply_failure(reply)) co_return Err(std::move(*failure));
  if (!reply->is_integer()) co_return Err(fill_template(kUnexpectedReply, "the pruning script", reply->describe()));
  co_return reply->as_integer() == 1;
}

Task<Result<RedisReply>> RedisHistory::eval_script(std::shared_ptr<RedisConnection> connection, LoadedScript& script,
                                                   std::vector<std::string> keys_and_arguments) {
  std::vector<std::string> command;
  command.reserve(2 + keys_and_arguments.size());
  command.emplace_back("EVALSHA");
  command.emplace_back();  // the script's SHA1, filled in below
  for (std::string& argument : keys_and_arguments) command.push_back(std::move(argument));

  std::string sha;
  {
    std::lock_guard lock(script.mutex);
    sha = script.sha;
  }
  // A server that restarted or flushed its scripts answers NOSCRIPT: load and try once more.
  for (int attempt = 0;; ++attempt) {
    if (sha.empty()) {
      RedisCommand load{"SCRIPT", "LOAD", script.text};
      auto loaded = co_await connection->command(std::move(load));
      if (auto failure = reply_failure(loaded)) co_return Err(std::move(*failure));
      if (!loaded->is_bulk()) co_return Err(fill_template(kUnexpectedReply, "SCRIPT LOAD", loaded->describe()));
      sha = loaded->text();
      std::lock_guard lock(script.mutex);
      script.sha = sha;
    }
    command[1] = sha;
    RedisCommand evaluate(command);
    auto reply = co_await connection->command(std::move(evaluate));
    const bool unknown_script = reply.ok() && reply->is_error() && reply->text().starts_with("NOSCRIPT");
    if (!unknown_script || attempt == 1) co_return reply;
    sha.clear();
  }
}

}  // namespace orvane
