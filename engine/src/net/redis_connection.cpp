// The connection's core lives in a shared object owned by the public handle and by its reader
// and writer loops. Reading, connecting and closing run on one strand of the runtime's workers;
// writing runs there too, except that a caller who finds the connection idle sends its bytes
// itself, under the queue's mutex, saving the hop to the writer and back.
#include "net/redis_connection.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

#include <sys/socket.h>
#include <cerrno>

#include <hiredis/hiredis.h>

#include "net/resp_reader.hpp"
#include "runtime/runtime.hpp"
#include "runtime/suspend.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kConnectFailed = "failed to connect to Redis at {}: {}";
constexpr std::string_view kProtocolError = "Redis protocol error: {}";
constexpr size_t kReadChunk = 64 * 1024;

using Clock = std::chrono::steady_clock;

struct ReplyFree {
  void operator()(void* reply) const { freeReplyObject(reply); }
};

using Socket = asio::basic_stream_socket<asio::generic::stream_protocol, asio::strand<Executor>>;

// One caller waiting for `expected` replies.
struct Waiter {
  Clock::time_point queued_at = Clock::now();
  size_t expected = 1;
  std::vector<RedisReply> replies;
  std::optional<std::string> failure;
  Resume resume;
};

// The connection's shared state and socket; RedisConnection::Core (private to the handle) is this
// under the handle's name, so the loops below can take it without naming a private type.
struct ConnectionState {
  ConnectionState(Executor executor, RedisConnectionInfo connection_info)
      : strand(asio::make_strand(executor)),
        socket(strand),
        reply_timer(strand),
        info(std::move(connection_info)),
        reader(make_resp_reader()) {}

  asio::strand<Executor> strand;
  Socket socket;                                   // touched only on the strand
  asio::steady_timer reply_timer;                  // the reply watch's; touched only on the strand
  const RedisConnectionInfo info;
  RespReader reader;  // touched only by the reader loop
  std::unique_ptr<char[]> read_buffer = std::make_unique<char[]>(kReadChunk);
  int descriptor = -1;  // the connected socket's, set before any caller can submit

  mutable std::mutex mutex;
  std::string outbox;                         // encoded commands not yet handed to the writer
  std::deque<std::shared_ptr<Waiter>> waiters;  // in the order their commands were queued
  Resume writer_wake;                         // set while the writer is parked with nothing to send
  std::optional<std::string> broken;
  std::atomic<bool> is_broken{false};

  // Queues `bytes` (holding waiter->expected commands) and wakes the writer. Fails with the
  // transport error once broken.
  Status submit(const std::string& bytes, const std::shared_ptr<Waiter>& waiter) {
    Resume wake;
    {
      std::lock_guard lock(mutex);
      if (broken) return Err(*broken);
      // On an idle connection (no command awaiting its reply, the writer parked with nothing
      // queued) nothing is in flight, so writing here keeps the order and saves the hop to the
      // writer. A busy connection leaves it to the writer, which sends all that queued up in
      // one write. The socket stays open meanwhile: it is closed only after `broken` is set,
      // which needs this mutex. Whatever the socket does not take at once (or an error, which
      // the writer then meets and reports) is left to the writer.
      const bool idle = waiters.empty() && writer_wake && outbox.empty();
      waiters.push_back(waiter);
      size_t sent = 0;
      if (idle) sent = send_now(bytes);
      if (sent == bytes.size()) return {};
      outbox.append(bytes, sent, std::string::npos);
      wake = std::move(writer_wake);
      writer_wake = nullptr;
    }
    if (wake) wake();
    return {};
  }

  // Writes what the socket takes without blocking; 0 on any error.
  size_t send_now(const std::string& bytes) const {
    for (;;) {
      const ssize_t written = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written >= 0) return static_cast<size_t>(written);
      if (errno != EINTR) return 0;
    }
  }

  // Hands parsed replies to the waiters in order. False (and the connection broken) when a reply
  // arrived that nobody waits for.
  bool deliver(std::vector<RedisReply>& batch) {
    std::vector<std::shared_ptr<Waiter>> completed;
    bool unexpected = false;
    {
      std::lock_guard lock(mutex);
      for (auto& reply : batch) {
        if (waiters.empty()) {
          unexpected = true;
          break;
        }
        Waiter& front = *waiters.front();
        front.replies.push_back(std::move(reply));
        if (front.replies.size() == front.expected) {
          completed.push_back(std::move(waiters.front()));
          waiters.pop_front();
        }
      }
    }
    for (auto& waiter : completed) waiter->resume();
    if (unexpected) fail(std::string("Redis protocol error: a reply arrived that no command was waiting for"));
    return !unexpected;
  }

  // Marks the connection broken with `text`, fails every waiter and stops both loops. The first
  // failure wins; later calls do nothing.
  void fail(std::string text) {
    std::deque<std::shared_ptr<Waiter>> failed;
    Resume wake;
    {
      std::lock_guard lock(mutex);
      if (broken) return;
      broken = text;
      is_broken.store(true, std::memory_order_release);
      failed.swap(waiters);
      outbox.clear();
      wake = std::move(writer_wake);
      writer_wake = nullptr;
    }
    // From a fresh handler: a caller may fail the connection (its destructor) while holding
    // locks of its own, and the waiters would otherwise run on inside that call.
    for (auto& waiter : failed) {
      waiter->failure = text;
      asio::post(strand, [waiter]() { waiter->resume(); });
    }
    if (wake) wake();
  }

  std::string lost_text(const asio::error_code& error) const {
    // Asio calls an orderly close "End of file"; say who closed it.
    std::string reason = error == asio::error::eof ? std::string("connection closed by the server") : error.message();
    return fill_template("connection to Redis at {} lost: {}", {info.address(), reason});
  }

  // On the strand only.
  void close_socket() {
    reply_timer.cancel();
    asio::error_code ignored;
    socket.shutdown(asio::socket_base::shutdown_both, ignored);
    socket.close(ignored);
  }
};

using Core = ConnectionState;

}  // namespace

struct RedisConnection::Core : ConnectionState {
  using ConnectionState::ConnectionState;
};

namespace {

// Sends whatever has queued up, one write at a time, until the connection breaks.
Task<void> write_loop(std::shared_ptr<Core> core) {
  std::string sending;
  for (;;) {
    bool idle = false;
    {
      std::lock_guard lock(core->mutex);
      if (core->broken) co_return;
      if (core->outbox.empty()) idle = true;
      else sending.swap(core->outbox);
    }
    if (idle) {
      Core* self = core.get();
      // Deferred: a caller queuing on a worker lets the writer continue on that same thread.
      co_await suspend<ResumeBy::Defer>([&](Resume resume) {
        std::unique_lock lock(self->mutex);
        if (self->broken || !self->outbox.empty()) {
          lock.unlock();
          resume();
        } else {
          self->writer_wake = std::move(resume);
        }
      });
      continue;
    }
    asio::error_code error;
    co_await asio::async_write(core->socket, asio::buffer(sending), asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      core->fail(core->lost_text(error));
      core->close_socket();
      co_return;
    }
    sending.clear();  // keeps its capacity for the next swap
  }
}

// Feeds the socket's bytes to the hiredis reader and delivers complete replies, until the
// connection breaks.
Task<void> read_loop(std::shared_ptr<Core> core) {
  std::vector<RedisReply> batch;
  for (;;) {
    asio::error_code error;
    size_t count = co_await core->socket.async_read_some(asio::buffer(core->read_buffer.get(), kReadChunk),
                                                         asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      core->fail(core->lost_text(error));
      core->close_socket();
      co_return;
    }
    redisReader* reader = core->reader.get();
    if (redisReaderFeed(reader, core->read_buffer.get(), count) != REDIS_OK) {
      core->fail(fill_template(kProtocolError, {reader->errstr}));
      core->close_socket();
      co_return;
    }
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader, &raw) != REDIS_OK) {
        core->fail(fill_template(kProtocolError, {reader->errstr}));
        core->close_socket();
        co_return;
      }
      if (raw == nullptr) break;
      std::unique_ptr<void, ReplyFree> owned(raw);
      batch.push_back(RedisReply::from_hiredis(*static_cast<redisReply*>(raw)));
    }
    if (!batch.empty()) {
      bool in_step = core->deliver(batch);
      batch.clear();
      if (!in_step) {
        core->close_socket();
        co_return;
      }
    }
  }
}

// Breaks the connection once its oldest waiting operation has had no complete reply for the
// limit. Sleeps until that operation's deadline (a full limit when none waits); the waiters are in
// queue order, so the oldest is the first. Runs on the strand until the connection breaks:
// close_socket, which follows every failure, cancels the sleep.
Task<void> watch_replies(std::shared_ptr<Core> core) {
  const std::chrono::milliseconds limit = core->info.reply_limit;
  Clock::time_point wake_at = Clock::now() + limit;
  for (;;) {
    std::optional<Clock::time_point> oldest;
    {
      std::lock_guard lock(core->mutex);
      if (core->broken) co_return;
    }
    core->reply_timer.expires_at(wake_at);
    asio::error_code ignored;
    co_await core->reply_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    const Clock::time_point now = Clock::now();
    {
      std::lock_guard lock(core->mutex);
      if (core->broken) co_return;
      if (!core->waiters.empty()) oldest = core->waiters.front()->queued_at;
    }
    if (!oldest) {
      wake_at = now + limit;
    } else if (now - *oldest >= limit) {
      core->fail(fill_template("no reply from Redis at {} within {} milliseconds (the Redis reply time limit); the connection was dropped", core->info.address(), std::to_string(limit.count())));
      core->close_socket();
      co_return;
    } else {
      wake_at = *oldest + limit;
    }
  }
}

// Connects the socket, with no limit of its own; runs on the strand.
Task<Status> connect_socket_unbounded(std::shared_ptr<Core> core) {
  const RedisConnectionInfo& info = core->info;
  asio::error_code error;
  if (info.transport == RedisConnectionInfo::Transport::UnixSocket) {
    asio::local::stream_protocol::endpoint endpoint;
    try {
      endpoint = asio::local::stream_protocol::endpoint(info.socket_path);
    } catch (const std::exception& thrown) {
      co_return Err(fill_template(kConnectFailed, {info.address(), thrown.what()}));
    }
    co_await core->socket.async_connect(asio::generic::stream_protocol::endpoint(endpoint),
                                        asio::redirect_error(asio::use_awaitable, error));
    if (error) {
      core->close_socket();
      co_return Err(fill_template(kConnectFailed, {info.address(), error.message()}));
    }
    co_return Status{};
  }

  asio::ip::tcp::resolver resolver(core->strand);
  auto endpoints = co_await resolver.async_resolve(info.host, std::to_string(info.port),
                                                   asio::ip::resolver_base::numeric_service,
                                                   asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return Err(fill_template("failed to resolve Redis host \"{}\": {}", {info.host, error.message()}));
  error = asio::error::host_not_found;
  for (const auto& entry : endpoints) {
    co_await core->socket.async_connect(asio::generic::stream_protocol::endpoint(entry.endpoint()),
                                        asio::redirect_error(asio::use_awaitable, error));
    if (!error) break;
    core->close_socket();
  }
  if (error) co_return Err(fill_template(kConnectFailed, {info.address(), error.message()}));
  asio::error_code ignored;
  core->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  co_return Status{};
}

// Connects the socket within the connection's time limit: on expiry the socket is closed, which
// ends the attempt. Runs on the strand, as does the timer's handler.
Task<Status> connect_socket(std::shared_ptr<Core> core) {
  struct Attempt {
    bool ended = false;    // a handler queued before the cancel below must leave the socket alone
    bool expired = false;
  };
  auto attempt = std::make_shared<Attempt>();
  core->reply_timer.expires_after(core->info.reply_limit);
  core->reply_timer.async_wait([core, attempt](const asio::error_code& error) {
    if (error || attempt->ended) return;
    attempt->expired = true;
    core->close_socket();
  });
  Status connected = co_await connect_socket_unbounded(core);
  attempt->ended = true;
  core->reply_timer.cancel();
  if (attempt->expired) {
    co_return Err(fill_template(kConnectFailed, core->info.address(),
                                fill_template("no connection within {} milliseconds (the Redis time limit)", std::to_string(core->info.reply_limit.count()))));
  }
  co_return connected;
}

Task<Result<std::vector<RedisReply>>> send(std::shared_ptr<Core> core, std::string bytes, size_t count) {
  if (count == 0) co_return std::vector<RedisReply>{};
  auto waiter = std::make_shared<Waiter>();
  waiter->expected = count;
  waiter->replies.reserve(count);
  // Dispatched: the reader delivering on a worker runs this caller on in place, so a reply costs
  // no further hand-off between the workers. A cancelled caller stops waiting at once; its reply,
  // when it comes, is matched and dropped.
  co_await suspend_cancellable<ResumeBy::Dispatch>([&](Resume resume) {
    waiter->resume = std::move(resume);
    Status queued = core->submit(bytes, waiter);
    if (!queued.ok()) {
      waiter->failure = std::move(queued.error());
      waiter->resume();
    }
  });
  if (waiter->failure) co_return Err(std::move(*waiter->failure));
  co_return std::move(waiter->replies);
}

}  // namespace

Task<Result<std::shared_ptr<RedisConnection>>> RedisConnection::open(RedisConnectionInfo info) {
  Executor executor;
  if (Runtime* runtime = Runtime::current()) executor = runtime->executor();
  else executor = co_await asio::this_coro::executor;
  co_return co_await open(std::move(executor), std::move(info));
}

Task<Result<std::shared_ptr<RedisConnection>>> RedisConnection::open(Executor executor, RedisConnectionInfo info) {
  auto core = std::make_shared<Core>(std::move(executor), std::move(info));
  if (!core->reader) co_return Err(std::string("cannot create the Redis reply reader (out of memory)"));
  // Not bound to the caller's cancellation: the connect runs on the connection's own strand, and
  // a cancelled caller simply stops once it is done.
  Status connected = co_await asio::co_spawn(core->strand, connect_socket(core),
                                             asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (!connected.ok()) co_return Err(std::move(connected.error()));
  core->descriptor = core->socket.native_handle();

  asio::co_spawn(core->strand, read_loop(core), asio::detached);
  asio::co_spawn(core->strand, write_loop(core), asio::detached);
  asio::co_spawn(core->strand, watch_replies(core), asio::detached);
  auto connection = std::make_shared<RedisConnection>(core);

  const RedisConnectionInfo& settings = core->info;
  std::vector<RedisCommand> handshake;
  if (settings.password) {
    RedisCommand auth{"AUTH"};
    if (settings.username) auth.arg(*settings.username);
    auth.arg(*settings.password);
    handshake.push_back(std::move(auth));
  }
  if (settings.database != 0) handshake.push_back(RedisCommand{"SELECT"}.arg(settings.database));
  if (handshake.empty()) co_return connection;

  auto replies = co_await connection->pipeline(std::move(handshake));
  if (!replies.ok()) co_return Err(std::move(replies.error()));
  size_t next = 0;
  if (settings.password && replies.value()[next++].is_error()) {
    co_return Err(fill_template("Redis authentication failed: {}", {replies.value()[0].text()}));
  }
  if (settings.database != 0 && replies.value()[next].is_error()) {
    co_return Err(fill_template("Redis database {} could not be selected: {}",
                                {std::to_string(settings.database), replies.value()[next].text()}));
  }
  co_return connection;
}

RedisConnection::~RedisConnection() {
  core_->fail(fill_template("connection to Redis at {} closed", {core_->info.address()}));
  asio::dispatch(core_->strand, [core = core_]() { core->close_socket(); });
}

Task<Result<RedisReply>> RedisConnection::command(RedisCommand command) {
  std::string bytes;
  Status encoded = command.encode_into(bytes);
  if (!encoded.ok()) co_return Err(std::move(encoded.error()));
  auto replies = co_await send(core_, std::move(bytes), 1);
  if (!replies.ok()) co_return Err(std::move(replies.error()));
  co_return std::move(replies.value().front());
}

Task<Result<std::vector<RedisReply>>> RedisConnection::pipeline(std::vector<RedisCommand> commands) {
  std::string bytes;
  for (const auto& command : commands) {
    Status encoded = command.encode_into(bytes);
    if (!encoded.ok()) co_return Err(std::move(encoded.error()));
  }
  co_return co_await send(core_, std::move(bytes), commands.size());
}

bool RedisConnection::is_broken() const { return core_->is_broken.load(std::memory_order_acquire); }

std::optional<std::string> RedisConnection::failure() const {
  std::lock_guard lock(core_->mutex);
  return core_->broken;
}

const RedisConnectionInfo& RedisConnection::info() const { return core_->info; }

}  // namespace orvane
