/*
 * UniversalEmbedder turns texts into vectors through hand-built JSON POSTs. embed_chunks and
 * embed_query each write the opening `{"input":` and its value, and request() then appends the
 * model, closes the object, sends it, checks the HTTP status and parses the reply into entries.
 * embed_chunks sends inputs in batches of at most kMaxInputsPerRequest and collects every vector
 * before touching any chunk. create supplies the default model and URL for absent arguments.
 */
#include "rag/embedder.hpp"

#include <algorithm>
#include <utility>

#include "util/control_characters.hpp"
#include "util/json_escape.hpp"
#include "text/utf8_lossy.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kApiError = "Embedding API error [{}]: {}";
constexpr std::string_view kDecodeError = "error decoding response body: {}";
constexpr std::string_view kDataLoss =
    "CRITICAL: Data Loss Prevention! The API returned {} embeddings, but we sent {} chunks.";
constexpr std::string_view kEmptyReply = "Could not generate a vector; the API returned an empty response.";


}  // namespace

// An absent key or model passes; the key is checked first, so when both hold control characters
// the error names api_key.
Status UniversalEmbedder::check_texts(const std::optional<std::string>& api_key,
                                     const std::optional<std::string>& model) {
  if (api_key) {
    if (Status clean = refuse_control_characters("api_key", *api_key); !clean.ok()) return clean;
  }
  if (model) return refuse_control_characters("model", *model);
  return {};
}

std::shared_ptr<UniversalEmbedder> UniversalEmbedder::create(std::optional<std::string> api_key,
                                                             std::optional<std::string> model,
                                                             std::optional<std::string> url,
                                                             HttpTimeLimits time_limits) {
  return std::make_shared<UniversalEmbedder>(ConstructionToken{}, std::move(api_key),
                                             model ? std::move(*model) : std::string(kDefaultModel),
                                             url ? std::move(*url) : std::string(kDefaultUrl), time_limits);
}

UniversalEmbedder::UniversalEmbedder(ConstructionToken, std::optional<std::string> api_key, std::string model,
                                     std::string url, HttpTimeLimits time_limits)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      url_(std::move(url)),
      http_client_(HttpClient::create(HttpClientOptions{time_limits})) {}

Task<Result<std::vector<StandardEmbeddingData>>> UniversalEmbedder::request(std::string body) const {
  if (!http_client_.ok()) co_return Err(http_client_.error());
  HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.headers.emplace_back("content-type", "application/json");
  if (api_key_) request.headers.emplace_back("Authorization", "Bearer " + *api_key_);
  // "model" follows "input", which the caller has written.
  body.append(",\"model\":");
  append_json_string(body, model_);
  body.push_back('}');
  request.body = std::move(body);

  auto sent = co_await http_client_.value().send(std::move(request));
  if (!sent.ok()) co_return Err(std::move(sent).error());
  HttpResponse response = std::move(sent).value();
  auto reply = co_await response.read_all();
  // The status is checked before the read result, so a non-2xx reply still yields the API error,
  // with an empty body text when reading failed.
  const long status = response.status();
  if (status < 200 || status > 299) {
    const std::string reply_text = reply.ok() ? utf8_lossy(reply.value()) : std::string();
    co_return Err(fill_template(kApiError, {response.status_text(), reply_text}));
  }
  if (!reply.ok()) co_return Err(std::move(reply).error());
  auto entries = parse_embedding_reply(reply.value());
  if (!entries.ok()) co_return Err(fill_template(kDecodeError, {entries.error()}));
  co_return std::move(entries).value();
}

Task<Status> UniversalEmbedder::embed_chunks(std::vector<Chunk>& chunks) {
  if (chunks.empty()) co_return Status();
  // Every vector is gathered first, so a failing request leaves all chunks as they were.
  std::vector<std::vector<float>> vectors;
  vectors.reserve(chunks.size());
  // With 5000 chunks, requests carry 2048, 2048 and 904 inputs, and `first` steps through 0, 2048
  // and 4096.
  for (size_t first = 0; first < chunks.size(); first += kMaxInputsPerRequest) {
    const size_t count = std::min(kMaxInputsPerRequest, chunks.size() - first);
    std::string body = "{\"input\":[";
    for (size_t i = first; i < first + count; ++i) {
      if (i > first) body.push_back(',');
      append_json_string(body, chunks[i].content);
    }
    body.push_back(']');
    auto entries = co_await request(std::move(body));
    if (!entries.ok()) co_return Err(std::move(entries).error());
    std::vector<StandardEmbeddingData>& data = entries.value();
    // The stable sort puts the vectors in input order when the service returns them out of order;
    // entries with equal indices keep their reply order.
    std::stable_sort(data.begin(), data.end(),
                     [](const StandardEmbeddingData& a, const StandardEmbeddingData& b) { return a.index < b.index; });
    // A count mismatch in any batch ends the call, which drops the vectors gathered from earlier
    // batches.
    if (data.size() != count) {
      co_return Err(fill_template(kDataLoss, {std::to_string(data.size()), std::to_string(count)}));
    }
    for (StandardEmbeddingData& entry : data) vectors.push_back(std::move(entry.embedding));
  }
  // Each batch added exactly `count` vectors, so `vectors` holds one per chunk, in chunk order.
  for (size_t i = 0; i < chunks.size(); ++i) chunks[i].embedding = std::move(vectors[i]);
  co_return Status();
}

Task<Result<std::vector<float>>> UniversalEmbedder::embed_query(std::string text) {
  // The input is a single JSON string, not a list, so the reply is expected to hold one entry.
  std::string body = "{\"input\":";
  append_json_string(body, text);
  auto entries = co_await request(std::move(body));
  if (!entries.ok()) co_return Err(std::move(entries).error());
  // Only the front entry is used; any further entries are ignored.
  if (entries.value().empty()) co_return Err(std::string(kEmptyReply));
  co_return std::move(entries.value().front().embedding);
}

}  // namespace orvane
