// RedisHistory: the Redis-backed conversation store. Each session is one Redis list under
// "agent_session:" + session identifier, one message JSON text per element, oldest at the head,
// so histories outlive the process and can be shared by several processes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memory/agent_memory.hpp"
#include "net/redis_client.hpp"

namespace orvane {

// The Redis AgentMemory. Safe for concurrent access from multiple threads and tasks without any
// external synchronization: all operations share one multiplexed connection (opened by the first
// operation, replaced by a fresh one once found broken) and hold no lock of their own.
//
// Every failure is an error text that wraps the Redis client's description (a transport error,
// or the server's error reply such as "WRONGTYPE ..."):
//   no connection          "Failed to establish multiplexed connection: {}"
//   add_message  RPUSH     "Failed to write to Redis: {}"
//                EXPIRE    "Failed to set TTL on Redis key: {}" (the message stays stored)
//   add_system_message_if_absent
//                script    "Failed to write to Redis: {}"
//   get_history  LRANGE    "Failed to read from Redis: {}"; an element that is not a message
//                          fails the whole read with the JSON reader's text
//   set_history            "Failed to set new history in Redis via Pipeline: {}"
//   clear        DEL       "Failed to delete Redis key: {}"
//   get_active_sessions    "Failed to retrieve active sessions from Redis using SCAN: {}"
class RedisHistory final : public AgentMemory {
 public:
  // Parses `url` (redis://, unix://, redis+unix://; rediss:// is refused) without any network
  // traffic. `ttl_seconds`, when given, is applied with EXPIRE after every write (0 deletes the
  // key at once). Fails with "Redis connection failed: {}" around the parser's reason.
  static Result<std::shared_ptr<RedisHistory>> create(std::string_view url, std::optional<uint64_t> ttl_seconds);
  RedisHistory(std::shared_ptr<RedisClient> client, std::optional<uint64_t> ttl_seconds);

  // RPUSH, then EXPIRE when a TTL is set (two commands, not a transaction).
  Task<Status> add_message(std::string session_id, Message message) override;
  // One Lua script: looks through the list for an element whose role is system (elements that
  // are not JSON objects do not count) and otherwise RPUSHes the message and renews the TTL.
  Task<Result<bool>> add_system_message_if_absent(std::string session_id, Message message) override;
  // LRANGE key 0 -1; a missing key is an empty history.
  Task<Result<std::vector<Message>>> get_history(std::string session_id) override;
  // One MULTI / DEL / RPUSH (all messages) / EXPIRE / EXEC request: other clients see the old
  // list or the whole new one. An empty list deletes the key, so the session is no longer listed.
  Task<Status> set_history(std::string session_id, std::vector<Message> messages) override;
  // DEL; a missing key is not an error.
  Task<Status> clear(std::string session_id) override;
  // SCAN MATCH "agent_session:*" COUNT 1000 until the cursor is 0. Identifiers come in scan order,
  // duplicates that SCAN may return included, each with every leading "agent_session:" removed.
  // Only a failure of the first SCAN is an error; a later one ends the listing early.
  Task<Result<std::vector<std::string>>> get_active_sessions() override;

  // Prunes without losing messages that other clients append meanwhile. The pass reads the list,
  // prunes it locally (prune_to_budget) and writes back with one Lua script that first checks the
  // list still begins with exactly the elements read; if so it replaces them with the pruned ones,
  // keeps whatever was appended after them (dropping tool answers that would then stand first,
  // as drop_leading_tool_messages does) and renews the TTL. If the list was rewritten or cleared
  // meanwhile, the pass starts again on what is stored now, a few times at most. An empty or
  // missing session writes nothing. Read failures carry get_history's texts, write-back failures
  // set_history's.
  Task<Status> prune_with_counter(std::string session_id, uint64_t budget,
                                  TokenCounterFactory make_counter) override;

 private:
  // The raw elements of the session's list, or "Failed to read from Redis: {}".
  static Task<Result<std::vector<std::string>>> read_elements(std::shared_ptr<RedisConnection> connection,
                                                               std::string key);
  // Runs the pruning write-back script: true when written, false when the list had changed.
  Task<Result<bool>> write_pruned(std::shared_ptr<RedisConnection> connection, std::string key,
                                  std::vector<std::string> read, const std::vector<Message>& pruned);
  // A Lua script and the digest the server knows it by.
  struct LoadedScript {
    std::string_view text;
    std::mutex mutex;
    std::string sha;  // empty until SCRIPT LOAD has answered
  };
  // EVALSHA of `script`, loading it first when the server does not know it.
  static Task<Result<RedisReply>> eval_script(std::shared_ptr<RedisConnection> connection, LoadedScript& script,
                                              std::vector<std::string> keys_and_arguments);

  std::shared_ptr<RedisClient> client_;
  std::optional<uint64_t> ttl_seconds_;

  LoadedScript prune_script_;
  LoadedScript system_message_script_;
};

}  // namespace orvane
