/*
 * Checks parse_redis_url against two tables. In the accepted table, each URL must parse to a
 * RedisConnectionInfo equal to one built by the tcp or unix_socket helpers. In the refused table,
 * each URL must fail with error text containing a given phrase. Two further tests check that a
 * refusal does not repeat the password and that address() names only the endpoint. The rows show
 * the defaults: port 6379 and database 0 when absent, and username and password unset unless the
 * URL gives them.
 */
#include "net/redis_url.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using Transport = RedisConnectionInfo::Transport;

// One accepted row: the URL and the whole RedisConnectionInfo it must yield, compared with
// operator== so every field counts.
struct Accepted {
  const char* url;
  RedisConnectionInfo expected;
};

// transport and socket_path keep their defaults here; unix_socket is the only helper that sets
// them.
RedisConnectionInfo tcp(std::string host, uint16_t port, int64_t database = 0,
                        std::optional<std::string> username = std::nullopt,
                        std::optional<std::string> password = std::nullopt) {
  RedisConnectionInfo info;
  info.host = std::move(host);
  info.port = port;
  info.database = database;
  info.username = std::move(username);
  info.password = std::move(password);
  return info;
}

// host and port keep their defaults, so a parsed unix URL must leave them untouched to compare
// equal.
RedisConnectionInfo unix_socket(std::string path, int64_t database = 0,
                                std::optional<std::string> username = std::nullopt,
                                std::optional<std::string> password = std::nullopt) {
  RedisConnectionInfo info;
  info.transport = Transport::UnixSocket;
  info.socket_path = std::move(path);
  info.database = database;
  info.username = std::move(username);
  info.password = std::move(password);
  return info;
}

TEST(RedisUrl, AcceptedFormsGiveTheirFields) {
  const Accepted cases[] = {
      {"redis://localhost", tcp("localhost", 6379)},
      {"redis://127.0.0.1:6380", tcp("127.0.0.1", 6380)},
      {"redis://127.0.0.1:6380/", tcp("127.0.0.1", 6380)},
      {"redis://cache.internal/7", tcp("cache.internal", 6379, 7)},
      {"REDIS://Host:1/2", tcp("Host", 1, 2)},
      {"redis://:secret@h:7000/3", tcp("h", 7000, 3, std::nullopt, "secret")},
      {"redis://alice:secret@h", tcp("h", 6379, 0, "alice", "secret")},
      {"redis://alice@h", tcp("h", 6379, 0, "alice")},
      {"redis://:@h", tcp("h", 6379, 0, std::nullopt, "")},
      {"redis://us%65r:p%40ss%3Aw%2Fd@h", tcp("h", 6379, 0, "user", "p@ss:w/d")},
      {"redis://:a@b@h", tcp("h", 6379, 0, std::nullopt, "a@b")},  // the last '@' ends the credentials
      {"redis://[::1]:6390/4", tcp("::1", 6390, 4)},
      {"redis://[fe80::1]", tcp("fe80::1", 6379)},
      {"redis://h:6379/5?protocol=resp2#frag", tcp("h", 6379, 5)},
      {"unix:///tmp/redis.sock", unix_socket("/tmp/redis.sock")},
      {"unix:///tmp/redis.sock?db=2", unix_socket("/tmp/redis.sock", 2)},
      {"unix:///var/run/r%20s.sock?db=3&password=p%26w", unix_socket("/var/run/r s.sock", 3, std::nullopt, "p&w")},
      {"unix:///s?user=bob&pass=pw", unix_socket("/s", 0, "bob", "pw")},
      {"redis+unix:///tmp/r.sock?db=1", unix_socket("/tmp/r.sock", 1)},
      {"unix:/tmp/r.sock", unix_socket("/tmp/r.sock")},
  };
  // ASSERT stops at the first row that fails to parse, printing that URL with the parser's own
  // error.
  for (const auto& accepted : cases) {
    auto parsed = parse_redis_url(accepted.url);
    ASSERT_TRUE(parsed.ok()) << accepted.url << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), accepted.expected) << accepted.url;
  }
}

struct Refused {
  const char* url;
  const char* reason;  // must appear in the error text
};

TEST(RedisUrl, RefusedFormsSayWhy) {
  const Refused cases[] = {
      {"rediss://localhost:6380", "TLS (rediss://) is not supported"},
      {"REDISS://:pw@localhost", "TLS (rediss://) is not supported"},
      {"http://localhost:6379", "unknown scheme \"http\""},
      {"localhost:6379", "Redis URL did not parse"},
      {"", "Redis URL did not parse"},
      {"not a url", "Redis URL did not parse"},
      {"redis://", "missing host name"},
      {"redis://:pw@/0", "missing host name"},
      {"redis://h:0", "invalid port number"},
      {"redis://h:65536", "invalid port number"},
      {"redis://h:port", "invalid port number"},
      {"redis://h:", "invalid port number"},
      {"redis://h/x", "invalid database number"},
      {"redis://h/-1", "invalid database number"},
      {"redis://h/1/2", "invalid database number"},
      {"redis://bad host", "invalid host name"},
      {"redis://[::1", "invalid host name"},
      {"redis://[::1]x", "invalid host name"},
      {"redis://:%zz@h", "invalid percent-encoding"},
      {"redis://:%4@h", "invalid percent-encoding"},
      {"unix://", "missing socket path"},
      {"unix://host/tmp/s", "takes no host"},
      {"unix:///s?db=two", "invalid database number"},
  };
  for (const auto& refused : cases) {
    auto parsed = parse_redis_url(refused.url);
    ASSERT_FALSE(parsed.ok()) << refused.url;
    // A substring match, so the parser may add context around the required phrase.
    EXPECT_NE(parsed.error().find(refused.reason), std::string::npos) << refused.url << " gave: " << parsed.error();
  }
}

TEST(RedisUrl, RefusalsNeverEchoCredentials) {
  // Port 99999 is out of range, so parsing fails after the credentials have been read; the error
  // must still leave out the password.
  auto parsed = parse_redis_url("redis://user:hunter2@h:99999");
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().find("hunter2"), std::string::npos) << parsed.error();
}

TEST(RedisUrl, AddressNamesTheEndpointWithoutCredentials) {
  // The host and port are joined by ':', and an IPv6 host gets its brackets back. A unix socket
  // gives only its path, and credentials from the userinfo or the query never appear.
  EXPECT_EQ(parse_redis_url("redis://:pw@h:7/1")->address(), "h:7");
  EXPECT_EQ(parse_redis_url("redis://[::1]:7")->address(), "[::1]:7");
  EXPECT_EQ(parse_redis_url("unix:///tmp/s?password=pw")->address(), "/tmp/s");
}

}  // namespace
}  // namespace orvane
