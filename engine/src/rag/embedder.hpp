// Turning text into vectors: the Embedder interface that retrieval sees, and UniversalEmbedder,
// which posts to any service speaking the OpenAI embeddings wire format.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "rag/embedding_reply.hpp"
#include "rag/records.hpp"
#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace orvane {

// Computes embedding vectors. Implementations must be safe for concurrent access from multiple
// threads and tasks without any external synchronization.
class Embedder {
 public:
  virtual ~Embedder() = default;

  // Sets the embedding of every chunk of `chunks`, which the caller keeps alive until the task
  // ends. On error returns its text and leaves every chunk unchanged.
  virtual Task<Status> embed_chunks(std::vector<Chunk>& chunks) = 0;
  // The vector of `text`, or an error text.
  virtual Task<Result<std::vector<float>>> embed_query(std::string text) = 0;
};

// An Embedder over HTTP: POSTs {"input":…,"model":…} to one URL, with the key as a bearer token
// when there is one, and no retry; a request fails when connecting or the reply falls silent for
// longer than its time limits (net/time_limits). Immutable after construction: safe to share
// between threads; any number of requests may run at once.
class UniversalEmbedder final : public Embedder {
 public:
  static constexpr std::string_view kDefaultUrl = "https://api.openai.com/v1/embeddings";
  static constexpr std::string_view kDefaultModel = "text-embedding-3-small";
  // The most inputs one request carries; a longer list is sent in consecutive requests.
  static constexpr size_t kMaxInputsPerRequest = 2048;

  // Absent arguments take the defaults above (and no key). `url` is used as given: nothing is
  // appended to it; a URL that is not http or https fails each request at once, unsent. Never fails and sends nothing; if the HTTP stack cannot start, every request
  // reports that.
  // "<field> must not contain control characters (found U+XXXX)" when the key or the model
  // holds one; such a key could add request headers of its own (requests refuse it too).
  static Status check_texts(const std::optional<std::string>& api_key, const std::optional<std::string>& model);

  static std::shared_ptr<UniversalEmbedder> create(std::optional<std::string> api_key = std::nullopt,
                                                   std::optional<std::string> model = std::nullopt,
                                                   std::optional<std::string> url = std::nullopt,
                                                   HttpTimeLimits time_limits = {});

  // All chunks, in order, in requests of at most kMaxInputsPerRequest inputs, sent one after the
  // other; the vectors of each reply are matched to its inputs by "index" (stable sort). An empty
  // list sends nothing. Errors: the HTTP client's text, "Embedding API error [<status>]: <body>",
  // "error decoding response body: …", or the data-loss text when a reply holds another number
  // of vectors than its request held inputs. Chunks change only when every request succeeded.
  Task<Status> embed_chunks(std::vector<Chunk>& chunks) override;
  // The first vector of the reply, in reply order; the same errors, or the empty-reply text.
  Task<Result<std::vector<float>>> embed_query(std::string text) override;

  const std::string& url() const { return url_; }
  const std::string& model() const { return model_; }
  const std::optional<std::string>& api_key() const { return api_key_; }

  struct ConstructionToken {};
  UniversalEmbedder(ConstructionToken, std::optional<std::string> api_key, std::string model, std::string url,
                    HttpTimeLimits time_limits);

 private:
  // Completes `body`, which holds `{"input":` and its value, with the model, sends it and reads
  // the reply's entries in reply order.
  Task<Result<std::vector<StandardEmbeddingData>>> request(std::string body) const;

  std::optional<std::string> api_key_;
  std::string model_;
  std::string url_;
  Result<HttpClient> http_client_;
};

}  // namespace orvane
