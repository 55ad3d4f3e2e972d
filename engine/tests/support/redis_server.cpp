/*
 * Runs a throwaway redis-server child process for tests. The constructor makes a private temporary
 * directory, picks a free loopback port and launches, trying a new port when the process dies
 * before answering. launch() builds the command line from the options and spawns the binary with
 * its output logged in that directory. It then polls until the server answers PING and, when asked
 * for, its socket file exists. pid_ is -1 whenever no child is known to run, and every control
 * method checks it; the destructor kills any child and removes the directory.
 */
#include "support/redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace orvane::testing {
namespace {

// Each launch polls every 10 ms for up to 10 s, and the constructor tries at most 5 ports.
constexpr auto kStartupLimit = std::chrono::seconds(10);
constexpr auto kStartupPoll = std::chrono::milliseconds(10);
constexpr int kPortAttempts = 5;

// Binds to port 0 so the kernel picks a port, reads the pick back and closes the socket; the port
// is known to be free only at that moment, which is why the constructor retries.
uint16_t free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Connects, sends PING and reads one reply line; true on "+PONG" or an auth refusal (the server
// is up, it just wants a password).
bool answers_ping(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  bool ready = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
    const char ping[] = "*1\r\n$4\r\nPING\r\n";
    if (::send(fd, ping, sizeof(ping) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(ping) - 1)) {
      char reply[64] = {};
      ssize_t count = ::read(fd, reply, sizeof(reply) - 1);
      std::string text(reply, count > 0 ? static_cast<size_t>(count) : 0);
      ready = text.starts_with("+PONG") || text.starts_with("-NOAUTH");
    }
  }
  ::close(fd);
  return ready;
}

}  // namespace

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  char pattern[] = "/tmp/orvane-redis-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  directory_ = pattern;
  if (options_.unix_socket) socket_path_ = directory_ + "/redis.sock";
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    port_ = free_loopback_port();
    if (launch()) return;
  }
  throw std::runtime_error("redis-server did not start; see " + directory_ + "/redis.log");
}

RedisServer::~RedisServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);  // ends a frozen process too
    ::waitpid(pid_, nullptr, 0);
  }
  // Removal errors are ignored so the destructor does not throw.
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string RedisServer::url(const std::string& suffix) const {
  return "redis://127.0.0.1:" + std::to_string(port_) + suffix;
}

void RedisServer::stop() {
  // A frozen process keeps SIGTERM pending until it is continued, so thaw() must come before
  // stop() or waitpid blocks.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RedisServer::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void RedisServer::start() {
  if (pid_ > 0) return;
  // Reuses the constructor's port; if another process took it meanwhile, launch fails and this
  // throws.
  if (!launch()) throw std::runtime_error("redis-server did not restart; see " + directory_ + "/redis.log");
}

bool RedisServer::launch() {
  // `--save ""` and `--appendonly no` turn off both kinds of persistence, so nothing outlives the
  // process.
  std::vector<std::string> arguments = {"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                        "--save", "", "--appendonly", "no", "--dir", directory_,
                                        "--daemonize", "no", "--protected-mode", "no"};
  if (options_.password) {
    arguments.insert(arguments.end(), {"--requirepass", *options_.password});
  }
  if (options_.unix_socket) {
    arguments.insert(arguments.end(), {"--unixsocket", socket_path_, "--unixsocketperm", "700"});
  }
  if (options_.module_path) {
    arguments.insert(arguments.end(), {"--loadmodule", *options_.module_path});
  }
  std::vector<char*> argv;
  // These pointers point into `arguments`, which stays alive and unchanged through the
  // posix_spawnp call.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = directory_ + "/redis.log";
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Standard error becomes a duplicate of the log descriptor, so both streams go to redis.log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int spawned = ::posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    // A spawn failure throws at once instead of trying another port, since no port would help.
    throw std::runtime_error("cannot run redis-server (is it installed?)");
  }
  if (wait_ready()) return true;
  // A child still running but never ready is killed and reaped, so a retry does not leave it
  // behind.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  return false;
}

bool RedisServer::wait_ready() {
  const auto deadline = std::chrono::steady_clock::now() + kStartupLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // WNOHANG reaps an exited child without blocking; clearing pid_ keeps later calls from
    // signalling a reused pid.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;  // exited, e.g. the port was taken meanwhile
    }
    if (answers_ping(port_) && (!options_.unix_socket || std::filesystem::exists(socket_path_))) return true;
    std::this_thread::sleep_for(kStartupPoll);
  }
  return false;
}

}  // namespace orvane::testing
