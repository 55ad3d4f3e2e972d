// Redis connection settings and the parser that reads them from a Redis URL.
//
// Accepted forms: redis://[[user]:password@]host[:port][/db], unix:///socket/path[?db=N&user=U&password=P]
// and redis+unix:// (same as unix://). TLS (rediss://) is refused: connections are plain TCP or a
// local socket. Parsing never touches the network.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/time_limits.hpp"
#include "util/result.hpp"

namespace orvane {

// Where and how to connect to one Redis server. A plain value; safe to copy and share.
struct RedisConnectionInfo {
  enum class Transport { Tcp, UnixSocket };

  Transport transport = Transport::Tcp;
  std::string host;         // Tcp: host name or IP address (IPv6 without brackets)
  uint16_t port = 6379;     // Tcp only
  std::string socket_path;  // UnixSocket only
  int64_t database = 0;     // selected after connecting when not 0
  std::optional<std::string> username;  // sent with AUTH only when a password is given
  std::optional<std::string> password;
  // An operation still without its replies after this long ends the connection (not in URLs).
  std::chrono::milliseconds reply_limit = kRedisReplyLimit;

  // "host:port" or the socket path, for error texts (never the credentials).
  std::string address() const;

  bool operator==(const RedisConnectionInfo&) const = default;
};

// The settings described by `url`, or an error text saying why the URL is refused.
Result<RedisConnectionInfo> parse_redis_url(std::string_view url);

}  // namespace orvane
