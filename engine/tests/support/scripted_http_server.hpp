// A scriptable HTTP/1.1 server on loopback for client tests: each request is answered by the next
// scripted reply (status, headers, body as separate network writes with delays, dropped or stalled
// connections), and every request is recorded for assertions. Replies use chunked encoding, so one
// scripted write reaches the client as one read where the network allows, and connections are
// kept alive. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::testing {

struct ScriptedWrite {
  std::string bytes;
  std::chrono::milliseconds delay{0};  // waited before this write
};

struct ScriptedReply {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "text/event-stream"}};
  std::vector<ScriptedWrite> body;
  bool drop_before_head = false;  // close without answering: a network error for the client
  bool stall_before_head = false;  // read the request and answer nothing, until shutdown
  bool drop_after_body = false;   // close after the writes, without the final chunk
  bool stall_after_body = false;  // keep the connection open, sending nothing more, until shutdown

  // An event stream of `writes` closed by "data: [DONE]", as a finished answer ends.
  static ScriptedReply sse(std::vector<std::string> writes);
  // The writes alone: a stream that ends however they leave it.
  static ScriptedReply sse_as_is(std::vector<std::string> writes);
  static ScriptedReply status_only(int status, std::string reason, std::string body);
  static ScriptedReply dropped() {
    ScriptedReply reply;
    reply.drop_before_head = true;
    return reply;
  }
  static ScriptedReply silent() {
    ScriptedReply reply;
    reply.stall_before_head = true;
    return reply;
  }
};

struct RecordedRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The value of the header named `name` (case-insensitive), if present.
  std::optional<std::string> header(std::string_view name) const;
};

class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  void push(ScriptedReply reply);
  // Answers requests when no scripted reply is queued (for example a model that decides from the
  // conversation in the request). Called on the connection's thread.
  void set_responder(std::function<ScriptedReply(const RecordedRequest&)> responder);
  int port() const { return port_; }
  std::string url(std::string_view path = "/v1/chat/completions") const;
  std::vector<RecordedRequest> requests() const;
  size_t connections_accepted() const { return connections_accepted_.load(); }

 private:
  void accept_loop();
  void serve_connection(int socket);
  bool answer(int socket, const ScriptedReply& reply);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> connections_accepted_{0};
  mutable std::mutex mutex_;
  std::condition_variable stop_signal_;
  std::deque<ScriptedReply> replies_;
  std::function<ScriptedReply(const RecordedRequest&)> responder_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace orvane::testing
