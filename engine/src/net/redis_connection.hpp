// RedisConnection: one multiplexed connection to a Redis server on an Asio socket (TCP or a local
// stream socket), speaking RESP2 with the hiredis encoder and reader.
//
// Commands from any number of callers are appended to one outgoing buffer in the order they
// arrive; a single writer sends whatever has queued up in one write, and a single reader loop
// parses the replies and hands them to the waiting callers first in, first out. A pipeline's
// commands are queued in one step, so a MULTI ... EXEC block is never interleaved with others.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/redis_command.hpp"
#include "net/redis_reply.hpp"
#include "net/redis_url.hpp"
#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace orvane {

// A connection shared by any number of coroutines on any threads without external
// synchronization; each caller receives exactly the replies to its own commands. Once the socket
// fails, every pending and later command fails with the transport error text (`is_broken()`
// turns true); the owner replaces a broken connection (see RedisClient). A command or pipeline
// still without its replies after `info.reply_limit` breaks the connection the same way, since
// later replies could no longer be matched to their callers. Destroying the last handle closes
// the socket.
class RedisConnection {
 public:
  // Connects, sends AUTH (when a password is given) and SELECT (when the database is not 0).
  // The socket and its reader/writer loops live on the workers of the runtime current for the
  // caller (or on the caller's own executor when no runtime is current), so the connection keeps
  // working after the caller's block_on has returned. Fails with a text naming the address and
  // the system's reason (or the time limit when connecting takes longer than `info.reply_limit`),
  // or the server's reply to AUTH/SELECT.
  static Task<Result<std::shared_ptr<RedisConnection>>> open(RedisConnectionInfo info);
  // As above, on `executor`.
  static Task<Result<std::shared_ptr<RedisConnection>>> open(Executor executor, RedisConnectionInfo info);

  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command and returns its reply. An error reply is a successful RedisReply of kind
  // Error (the caller decides); a transport failure is an error text.
  Task<Result<RedisReply>> command(RedisCommand command);

  // Sends the commands contiguously in one write and returns their replies in order (for
  // MULTI ... EXEC the EXEC reply is the last element). Fails as a whole on a transport failure.
  Task<Result<std::vector<RedisReply>>> pipeline(std::vector<RedisCommand> commands);

  // True once the socket has failed or the connection was closed; it never recovers.
  bool is_broken() const;
  // The transport error text once broken.
  std::optional<std::string> failure() const;

  const RedisConnectionInfo& info() const;

 private:
  // The shared state of the socket and its reader and writer loops.
  struct Core;

 public:
  // Connections are made by open(), the only code that can name a Core.
  explicit RedisConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace orvane
