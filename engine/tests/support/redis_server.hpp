// A real redis-server (Debian's binary) for tests: started on a free loopback port with no
// persistence, optionally with a password and a unix socket; stop() and start() again on the
// same port to simulate an outage, or freeze() and thaw() it to simulate a stall; killed when the object is destroyed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace orvane::testing {

struct RedisServerOptions {
  std::optional<std::string> password;  // --requirepass
  bool unix_socket = false;             // --unixsocket in a temporary directory
  std::optional<std::string> module_path = std::nullopt;  // --loadmodule (e.g. the RediSearch stand-in)
};

class RedisServer {
 public:
  using Options = RedisServerOptions;

  // Starts the server and waits until it answers PING; throws (failing the test) if it cannot.
  RedisServer() : RedisServer(Options{}) {}
  explicit RedisServer(Options options);
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Stops the server (SIGTERM) and waits for the process to exit.
  void stop();
  // Starts it again on the same port and socket path.
  void start();
  // Freezes the process (SIGSTOP): connections are accepted by the kernel, nothing is answered.
  void freeze();
  // Lets a frozen process go on (SIGCONT).
  void thaw();

  uint16_t port() const { return port_; }
  const std::string& unix_socket_path() const { return socket_path_; }
  // "redis://127.0.0.1:<port>" with `suffix` appended (e.g. "/3").
  std::string url(const std::string& suffix = "") const;

 private:
  bool launch();  // false if the process exited before becoming ready
  bool wait_ready();

  Options options_;
  std::string directory_;
  std::string socket_path_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace orvane::testing
