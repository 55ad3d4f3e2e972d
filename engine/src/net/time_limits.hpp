// The time limits of every network wait, in one place.
//
// A chat or embeddings request may take as long as its server keeps sending: only a connection
// that cannot be made, or a server that falls silent, ends it. A Redis operation that gets no
// reply in time ends its connection, which the next operation replaces.
#pragma once

#include <chrono>

namespace orvane {

// Establishing the TCP (and TLS) connection of an HTTP request.
inline constexpr std::chrono::milliseconds kHttpConnectLimit = std::chrono::seconds(30);
// An HTTP exchange in which no byte of the response has arrived for this long (from the request's
// start, or since the last byte).
inline constexpr std::chrono::milliseconds kHttpIdleLimit = std::chrono::seconds(120);
// A Redis command or pipeline still without its replies after this long; connecting to Redis is
// given as long.
inline constexpr std::chrono::milliseconds kRedisReplyLimit = std::chrono::seconds(30);

// The limits of one HTTP client; the defaults above unless a caller (or a test) shortens them.
struct HttpTimeLimits {
  std::chrono::milliseconds connect = kHttpConnectLimit;
  std::chrono::milliseconds idle = kHttpIdleLimit;
};

}  // namespace orvane
