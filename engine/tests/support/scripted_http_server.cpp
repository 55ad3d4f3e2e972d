/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor binds a free port and starts an
 * accept thread, which starts one thread per connection. Each connection thread reads requests
 * (the head up to the blank line, then a Content-Length body) and records them under the shared
 * mutex. It answers with the front of the pushed reply queue, else with the responder's reply,
 * else with a 500. Replies go out in chunked encoding, one chunk per scripted write, and can be
 * dropped or stalled; stalls and delays wait on a condition variable that the destructor signals
 * after shutting down every socket, so all threads can be joined.
 */
#include "support/scripted_http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace orvane::testing {
namespace {

// Loops because send may write fewer bytes than asked. MSG_NOSIGNAL makes a write to a closed peer
// fail with an error instead of raising SIGPIPE. Returns false on the first error or zero-byte
// send, leaving the rest unsent.
bool send_all(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Formats a chunk size in lowercase hex, as chunked framing wants; for example 26 becomes "1a".
std::string hex(size_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%zx", value);
  return buffer;
}

}  // namespace

// The terminator is appended as a write of its own, so it reaches the client as a separate chunk
// after the given ones.
ScriptedReply ScriptedReply::sse(std::vector<std::string> writes) {
  writes.emplace_back("data: [DONE]\n\n");
  return sse_as_is(std::move(writes));
}

ScriptedReply ScriptedReply::sse_as_is(std::vector<std::string> writes) {
  ScriptedReply reply;
  // Each write becomes one body entry with no delay; callers that need delays set them on the
  // returned reply.
  for (auto& bytes : writes) reply.body.push_back({std::move(bytes), std::chrono::milliseconds(0)});
  return reply;
}

// The body goes out as one chunk under a JSON content type, which replaces the default
// event-stream header.
ScriptedReply ScriptedReply::status_only(int status, std::string reason, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.headers = {{"Content-Type", "application/json"}};
  reply.body.push_back({std::move(body), std::chrono::milliseconds(0)});
  return reply;
}

// Lengths are compared first so that strncasecmp over name.size() bytes cannot match a longer key
// by its prefix; when a header repeats, the first match wins.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  }
  return std::nullopt;
}

// Port 0 lets the kernel pick a free port, which getsockname reads back. The acceptor thread
// starts last, once listener_ and port_ are set.
ScriptedHttpServer::ScriptedHttpServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  // A backlog of 64 lets many clients connect before the acceptor catches up.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 64) != 0) {
    throw std::runtime_error("scripted server: cannot listen on loopback");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. stopping_ is set before the shutdowns so that accept and recv failing
// afterwards are read as a stop rather than retried. Shutting down the open sockets wakes threads
// blocked in recv or send, and the notify wakes stalls and delays; only then can the threads be
// joined.
ScriptedHttpServer::~ScriptedHttpServer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  {
    // This runs under the mutex, which accept_loop also holds while it checks stopping_ and adds a
    // socket. A socket accepted after this point therefore sees stopping_ and is closed instead of
    // being missed here.
    std::lock_guard lock(mutex_);
    for (int socket : open_sockets_) ::shutdown(socket, SHUT_RDWR);
  }
  stop_signal_.notify_all();
  acceptor_.join();
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
}

// Each request copies the responder out under the lock, so replacing it does not affect an answer
// already being built.
void ScriptedHttpServer::set_responder(std::function<ScriptedReply(const RecordedRequest&)> responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

// Queued replies are consumed first in, first out, across all connections, and take precedence
// over the responder.
void ScriptedHttpServer::push(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(reply));
}

std::string ScriptedHttpServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Returns a copy, so the caller can inspect it while connection threads keep appending.
std::vector<RecordedRequest> ScriptedHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ScriptedHttpServer::accept_loop() {
  while (!stopping_) {
    // A failed accept after the destructor's shutdown ends the loop; other failures are retried.
    int socket = ::accept(listener_, nullptr, nullptr);
    if (socket < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The count is raised before the stop check, so a connection accepted during shutdown still
    // counts.
    ++connections_accepted_;
    // The lock covers both the stop check and the thread start. Either the destructor sees this
    // socket in open_sockets_, or this code sees stopping_ and closes it.
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(socket);
      return;
    }
    open_sockets_.push_back(socket);
    threads_.emplace_back([this, socket] { serve_connection(socket); });
  }
}

// Serves requests on one kept-alive connection, one after another. buffer keeps bytes read past
// the current request, which belong to the next one.
void ScriptedHttpServer::serve_connection(int socket) {
  std::string buffer;
  char chunk[65536];
  bool keep_open = true;
  while (keep_open && !stopping_) {
    size_t head_end;
    // Reads until the blank line that ends the head; a closed or failed read ends the connection.
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
      if (got <= 0) {
        keep_open = false;
        break;
      }
      buffer.append(chunk, static_cast<size_t>(got));
    }
    if (!keep_open) break;
    RecordedRequest request;
    std::string_view head(buffer.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    // The request line is split at its first two spaces; "POST /v1/chat HTTP/1.1" gives method
    // POST and target /v1/chat.
    size_t first_space = request_line.find(' ');
    size_t second_space = request_line.find(' ', first_space + 1);
    request.method = std::string(request_line.substr(0, first_space));
    request.target = std::string(request_line.substr(first_space + 1, second_space - first_space - 1));
    size_t position = line_end + 2;
    // Each following line is one header. The name is the text before the first colon, and leading
    // spaces are trimmed from the value, so "Content-Length: 12" gives ("Content-Length", "12").
    while (position < head.size()) {
      size_t next = head.find("\r\n", position);
      if (next == std::string_view::npos) next = head.size();
      std::string_view line = head.substr(position, next - position);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
      position = next + 2;
    }
    // Without a Content-Length header the body is taken as empty.
    size_t body_length = 0;
    if (auto length = request.header("Content-Length")) body_length = std::stoul(*length);
    // Removes the head and its 4-byte blank line, leaving any body bytes already read at the front
    // of buffer.
    buffer.erase(0, head_end + 4);
    // If the peer closes early, the body is whatever arrived, which is shorter than
    // Content-Length.
    while (buffer.size() < body_length) {
      ssize_t got = ::recv(socket, chunk, sizeof chunk, 0);
      if (got <= 0) break;
      buffer.append(chunk, static_cast<size_t>(got));
    }
    request.body = buffer.substr(0, body_length);
    // Only the body is removed, so pipelined bytes of a next request stay for the next pass.
    buffer.erase(0, std::min(body_length, buffer.size()));

    // The reply is chosen under the lock, but the responder runs outside it. A responder can
    // therefore call push or requests without deadlocking on the non-recursive mutex.
    std::optional<ScriptedReply> reply;
    std::function<ScriptedReply(const RecordedRequest&)> responder;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else {
        responder = responder_;
      }
    }
    if (!reply && responder) reply = responder(request);
    // With neither a queued reply nor a responder, the client gets a 500 whose body says so.
    if (!reply) reply = ScriptedReply::status_only(500, "Internal Server Error", "no scripted reply left");
    keep_open = answer(socket, *reply);
  }
  ::shutdown(socket, SHUT_RDWR);
  // The socket leaves open_sockets_ and is closed while the lock is held. The destructor therefore
  // never shuts down a descriptor number that the kernel may already have handed out again.
  std::lock_guard lock(mutex_);
  open_sockets_.erase(std::remove(open_sockets_.begin(), open_sockets_.end(), socket), open_sockets_.end());
  ::close(socket);
}

// Returns true only when the whole reply, including the final zero chunk, was sent and no
// Connection: close header was scripted. Every drop, stall or send error returns false, and
// serve_connection then ends the connection.
bool ScriptedHttpServer::answer(int socket, const ScriptedReply& reply) {
  if (reply.drop_before_head) return false;
  // A stall waits on stop_signal_ until the destructor sets stopping_, with the mutex released
  // while it waits.
  if (reply.stall_before_head) {
    std::unique_lock lock(mutex_);
    stop_signal_.wait(lock, [this] { return stopping_.load(); });
    return false;
  }
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  // Chunked framing lets the body stream write by write, with no total length known in advance.
  head += "Transfer-Encoding: chunked\r\n\r\n";
  if (!send_all(socket, head)) return false;
  for (const auto& write : reply.body) {
    // Delays also wait on stop_signal_, so shutdown cuts them short instead of holding up the
    // join.
    if (write.delay.count() > 0) {
      std::unique_lock lock(mutex_);
      stop_signal_.wait_for(lock, write.delay, [this] { return stopping_.load(); });
    }
    if (write.bytes.empty()) continue;  // an empty chunk would end the body
    // Each write is one chunk: hex size, CRLF, bytes, CRLF. For example, the 5 bytes "hello" go
    // out as "5\r\nhello\r\n".
    if (!send_all(socket, hex(write.bytes.size()) + "\r\n" + write.bytes + "\r\n")) return false;
  }
  // The closing chunk is withheld, so the client sees a truncated stream.
  if (reply.drop_after_body) return false;
  if (reply.stall_after_body) {
    std::unique_lock lock(mutex_);
    stop_signal_.wait(lock, [this] { return stopping_.load(); });
    return false;
  }
  // Header name and value are compared case-insensitively and must match whole.
  bool closes = std::any_of(reply.headers.begin(), reply.headers.end(), [](const auto& header) {
    return strcasecmp(header.first.c_str(), "Connection") == 0 && strcasecmp(header.second.c_str(), "close") == 0;
  });
  // The zero-length chunk ends the body. The connection stays open for the next request unless
  // Connection: close was scripted.
  return send_all(socket, "0\r\n\r\n") && !closes;
}

}  // namespace orvane::testing
