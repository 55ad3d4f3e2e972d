// RedisClient: the per-store handle on one Redis server: the parsed URL plus the one shared
// connection, opened on first use and replaced when it breaks. A forked child opens its own
// connection and never touches the parent's (whose socket the parent still uses).
#pragma once

#include <memory>
#include <string_view>

#include "net/redis_connection.hpp"
#include "net/redis_url.hpp"
#include "runtime/once_cell.hpp"
#include "runtime/per_process.hpp"
#include "util/result.hpp"

namespace orvane {

// Holds the connection settings and at most one connection. Safe for concurrent use from any
// number of threads; not copyable (share it through a std::shared_ptr).
class RedisClient {
 public:
  // Parses `url` (see parse_redis_url); no network traffic. Fails with the parser's reason.
  static Result<std::shared_ptr<RedisClient>> from_url(std::string_view url);
  explicit RedisClient(RedisConnectionInfo info) : info_(std::move(info)) {}
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // The shared connection. The first call opens it; concurrent first callers wait for that one
  // attempt. A failed attempt leaves nothing behind, so the next call tries again; a connection
  // found broken is dropped and a fresh one opened. Fails with the connection's reason.
  Task<Result<std::shared_ptr<RedisConnection>>> get_connection();
  // The same, failing with `failure_template`'s "{}" filled with the connection's reason, so each
  // store words a connection failure its own way. `failure_template` must outlive the call.
  Task<Result<std::shared_ptr<RedisConnection>>> get_connection(std::string_view failure_template);

  const RedisConnectionInfo& info() const { return info_; }

 private:
  using ConnectionCell = OnceCell<std::shared_ptr<RedisConnection>>;
  ConnectionCell& connection_cell();

  RedisConnectionInfo info_;
  PerProcess<ConnectionCell> connection_;
};

}  // namespace orvane
