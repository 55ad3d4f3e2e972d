// RedisVectorStore: hashes under "rag:<collection>:" indexed by "idx:<collection>".
#include "rag/vector_store/redis_vector_store.hpp"

#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "rag/chunk_json.hpp"
#include "rag/collection_name.hpp"
#include "util/console.hpp"
#include "text/utf8_lossy.hpp"
#include "util/uuid.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

// Every operation hands this text to get_connection, so all connection failures read alike.
constexpr std::string_view kConnectFailed = "Failed to establish multiplexed connection: {}";
constexpr std::string_view kInfoError = "Redis FT.INFO error: {}";
// Text matched inside server error replies: search, get_chunk_count and clear_collection treat a
// missing index as an empty collection instead of failing.
constexpr std::string_view kUnknownIndex = "Unknown Index name";
// Dimension of the index when the first chunk of the first load carries no embedding.
constexpr size_t kDefaultDimension = 1536;

// The index that FT.CREATE builds, FT.SEARCH queries and FT.DROPINDEX removes; collection "docs"
// gives "idx:docs".
std::string index_name(std::string_view collection) { return "idx:" + std::string(collection); }

// The index covers every hash whose key starts with this, so add_chunks must write under it;
// "docs" gives "rag:docs:", and the trailing colon keeps keys of "docs2" out.
std::string key_prefix(std::string_view collection) { return "rag:" + std::string(collection) + ":"; }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// A whole-text decimal number; a leading '+' is accepted as the server's peers write it.
template <typename Number>
bool parse_decimal(std::string_view text, Number& value) {
  // Only one leading '+' is dropped, so "++5" still fails below.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // A second '+' or, for unsigned types, a '-' is refused before parsing.
  if (text.empty() || text.front() == '+' || (text.front() == '-' && std::is_unsigned_v<Number>)) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "+42" gives 42, while "42x" and "" fail.
  return error == std::errc{} && end == text.data() + text.size();
}

// The value after `name` in a flat array of names and values.
const RedisReply* member(const RedisReply& reply, std::string_view name) {
  // Names sit at even positions and values after them; a trailing name without a value is ignored,
  // and the first match wins.
  if (!reply.is_array()) return nullptr;
  const auto& elements = reply.elements();
  for (size_t at = 0; at + 1 < elements.size(); at += 2) {
    const RedisReply& key = elements[at];
    // The returned pointer points into `reply` and is valid only while it lives.
    if ((key.is_bulk() || key.is_status()) && key.text() == name) return &elements[at + 1];
  }
  return nullptr;
}

// The vector length an FT.INFO reply gives for the index's VECTOR attribute, when it gives one.
std::optional<size_t> indexed_dimension(const RedisReply& info) {
  // Only the first VECTOR attribute decides; nullopt means the length is unknown, and add_chunks
  // then checks no lengths.
  const RedisReply* attributes = member(info, "attributes");
  if (attributes == nullptr || !attributes->is_array()) return std::nullopt;
  for (const RedisReply& attribute : attributes->elements()) {
    const RedisReply* type = member(attribute, "type");
    if (type == nullptr || !(type->is_bulk() || type->is_status()) || type->text() != "VECTOR") continue;
    const RedisReply* dim = member(attribute, "dim");
    if (dim == nullptr) return std::nullopt;
    // The length may come as an integer or as text; zero or negative counts as unknown.
    if (dim->is_integer()) return dim->as_integer() > 0 ? std::optional<size_t>(dim->as_integer()) : std::nullopt;
    size_t value = 0;
    // Text such as "768" gives 768; text that is not a whole decimal gives unknown.
    if ((dim->is_bulk() || dim->is_status()) && parse_decimal(dim->text(), value)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Only builds the client from the URL; a parse error is passed back as it is.
Result<std::shared_ptr<RedisVectorStore>> RedisVectorStore::create(std::string_view url) {
  auto client = RedisClient::from_url(url);
  if (!client.ok()) return Err(std::move(client.error()));
  return std::make_shared<RedisVectorStore>(std::move(client).value());
}

std::string RedisVectorStore::f32_vec_to_bytes(const std::vector<float>& vector) {
  std::string bytes;
  bytes.reserve(vector.size() * 4);
  for (float value : vector) {
    uint32_t bits = std::bit_cast<uint32_t>(value);
    // Lowest byte first, whatever the host's byte order: 1.0f (bits 0x3F800000) becomes 00 00 80
    // 3F, so each float takes 4 bytes and an empty vector gives an empty string.
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
  }
  return bytes;
}

RedisCommand RedisVectorStore::create_index_command(std::string_view collection, size_t dimension) {
  // PREFIX 1 names one prefix; the "6" after HNSW counts the three name/value pairs TYPE, DIM and
  // DISTANCE_METRIC, so a change in those pairs must change it.
  return RedisCommand{"FT.CREATE", index_name(collection), "ON", "HASH", "PREFIX", "1", key_prefix(collection),
                      "SCHEMA", "content", "TEXT", "vector", "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DIM",
                      dimension, "DISTANCE_METRIC", "COSINE"};
}

RedisCommand RedisVectorStore::search_command(std::string_view collection, const std::vector<float>& query,
                                              size_t limit) {
  // LIMIT 0 <limit>: without it the server pages at 10 and a larger limit is silently cut.
  return RedisCommand{"FT.SEARCH", index_name(collection),
                      fill_template("*=>[KNN {} @vector $query_vec AS score]", std::to_string(limit)), "PARAMS", "2",
                      "query_vec", f32_vec_to_bytes(query), "DIALECT", "2", "RETURN", "2", "data", "score",
                      "LIMIT", "0", limit};
}

Task<Result<std::optional<size_t>>> RedisVectorStore::ensure_index(std::string collection, size_t dimension) {
  // Takes the connection itself because it runs before add_chunks opens its own.
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection.error()));
  std::shared_ptr<RedisConnection> conn = std::move(connection).value();
  std::string index = index_name(collection);

  auto info = co_await conn->command(RedisCommand{"FT.INFO", index});
  // An existing index's reported length wins over `dimension`; any FT.INFO failure, whether
  // transport or server error, falls through to FT.CREATE, which reports its own error.
  if (info.ok() && !info->is_error()) co_return indexed_dimension(info.value());

  auto created = co_await conn->command(create_index_command(collection, dimension));
  if (!created.ok()) co_return Err(std::move(created.error()));
  if (created->is_error()) {
    // Only the race with another creator is tolerated; any other server error is returned as its
    // text.
    if (!contains(created->text(), "Index already exists")) co_return Err(created->text());
    co_return std::optional<size_t>();  // made by another client meanwhile; its length is not known here
  }
  console::out(fill_template("[Vector Store] Created (or verified) HNSW index: {}\n", index));
  // A new index holds exactly the requested length.
  co_return std::optional<size_t>(dimension);
}

Task<Status> RedisVectorStore::add_chunks(std::string collection, std::vector<Chunk> chunks) {
  // The name is checked before anything is contacted.
  if (auto named = check_collection_name(collection); !named.ok()) co_return named;
  if (chunks.empty()) co_return Status{};
  // The first chunk sets the length of a new index: a first chunk with 768 floats gives DIM 768,
  // and one without an embedding gives 1536.
  size_t dimension = chunks.front().embedding ? chunks.front().embedding->size() : kDefaultDimension;
  auto indexed = co_await ensure_index(collection, dimension);
  if (!indexed.ok()) co_return Err(std::move(indexed).error());
  // The index takes vectors of one length only; others would be stored but never found.
  if (const std::optional<size_t> index_length = indexed.value()) {
    // Every chunk is checked before any write, so a mismatch leaves the collection untouched;
    // chunks without an embedding are not checked.
    for (const Chunk& chunk : chunks) {
      if (chunk.embedding && chunk.embedding->size() != *index_length) {
        co_return Err(fill_template(
            "Embedding length {} does not match collection '{}', whose index holds embeddings of length {}",
            std::to_string(chunk.embedding->size()), collection, std::to_string(*index_length)));
      }
    }
  }

  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection.error()));
  std::shared_ptr<RedisConnection> conn = std::move(connection).value();

  for (const Chunk& chunk : chunks) {
    std::string data = chunk_to_json(chunk);
    // Chunks without an embedding are skipped without error, since the index could never find
    // them.
    if (!chunk.embedding) continue;
    // An empty id gets a fresh UUID each time, so reloading id-less chunks adds new hashes; a
    // given id overwrites its hash, e.g. "rag:docs:a1".
    std::string key = key_prefix(collection) + (chunk.id.empty() ? new_uuid_v4() : chunk.id);
    // "data" carries the whole chunk as JSON, which search reads back; "content" feeds the TEXT
    // field and "vector" the HNSW field.
    RedisCommand hset{"HSET", key, "content", chunk.content, "vector", f32_vec_to_bytes(*chunk.embedding), "data",
                      data};
    auto reply = co_await conn->command(std::move(hset));
    if (!reply.ok()) co_return Err(std::move(reply.error()));
    // Both transport errors and server error replies stop the loop at this chunk.
    if (reply->is_error()) co_return Err(reply->text());
  }
  co_return Status{};
}

Task<Result<std::vector<SearchResult>>> RedisVectorStore::search(std::string collection, std::vector<float> query,
                                                                 size_t limit) {
  if (auto named = check_collection_name(collection); !named.ok()) co_return Err(std::move(named).error());
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection.error()));
  std::shared_ptr<RedisConnection> conn = std::move(connection).value();

  auto reply = co_await conn->command(search_command(collection, query, limit));
  if (!reply.ok()) co_return Err(std::move(reply.error()));
  std::vector<SearchResult> results;
  if (reply->is_error()) {
    // Searching a collection that was never loaded gives no hits, not an error.
    if (contains(reply->text(), kUnknownIndex)) co_return results;
    co_return Err(reply->text());
  }
  if (!reply->is_array()) co_return results;

  const auto& elements = reply->elements();
  // Element 0 is the total; then key, field/value array per hit.
  for (size_t at = 2; at < elements.size(); at += 2) {
    const RedisReply& fields = elements[at];
    if (!fields.is_array()) continue;
    std::optional<Chunk> chunk;
    float distance = 0.0f;
    const auto& pairs = fields.elements();
    for (size_t f = 0; f + 1 < pairs.size(); f += 2) {
      if (!pairs[f].is_bulk() || !pairs[f + 1].is_bulk()) continue;
      const std::string& name = pairs[f].text();
      if (name == "data") {
        // Invalid UTF-8 is repaired before JSON parsing; a hit whose data does not parse yields no
        // chunk and is dropped.
        auto read = chunk_from_json(utf8_lossy(pairs[f + 1].text()));
        if (read.ok()) chunk = std::move(read).value();
      } else if (name == "score") {
        float value = 0.0f;
        distance = parse_decimal(utf8_lossy(pairs[f + 1].text()), value) ? value : 0.0f;
      }
    }
    // The score field is a cosine distance: "0.25" gives 0.25 and a result score of 0.75.
    if (chunk) results.push_back(SearchResult{std::move(*chunk), 1.0f - distance});
  }
  rank_search_results(results);
  co_return results;
}

Task<Result<uint64_t>> RedisVectorStore::get_chunk_count(std::string collection) {
  if (auto named = check_collection_name(collection); !named.ok()) co_return Err(std::move(named).error());
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection.error()));
  std::shared_ptr<RedisConnection> conn = std::move(connection).value();

  auto reply = co_await conn->command(RedisCommand{"FT.INFO", index_name(collection)});
  // Transport failures are wrapped in the FT.INFO text, unlike the other operations.
  if (!reply.ok()) co_return Err(fill_template(kInfoError, reply.error()));
  if (reply->is_error()) {
    // A missing index counts as zero chunks.
    if (contains(reply->text(), kUnknownIndex)) co_return uint64_t{0};
    co_return Err(fill_template(kInfoError, reply->text()));
  }
  if (!reply->is_array()) co_return uint64_t{0};

  const auto& elements = reply->elements();
  // Steps by one, unlike member(), so "num_docs" is found at any position; the first occurrence
  // decides.
  for (size_t at = 0; at + 1 < elements.size(); ++at) {
    const RedisReply& name = elements[at];
    if (!(name.is_bulk() || name.is_status()) || name.text() != "num_docs") continue;
    const RedisReply& value = elements[at + 1];
    if (value.is_integer()) co_return static_cast<uint64_t>(value.as_integer());
    // A bulk value that is not valid UTF-8 is passed over, and the scan goes on to later entries.
    if (value.is_bulk() && !is_valid_utf8(value.text())) continue;
    if (value.is_status() || value.is_bulk()) {
      uint64_t count = 0;
      // Text that is not a whole unsigned decimal counts as 0.
      co_return parse_decimal(value.text(), count) ? count : uint64_t{0};
    }
    // A value of any other reply type counts as 0.
    co_return uint64_t{0};
  }
  co_return uint64_t{0};
}

Task<Status> RedisVectorStore::clear_collection(std::string collection) {
  if (auto named = check_collection_name(collection); !named.ok()) co_return named;
  auto connection = co_await client_->get_connection(kConnectFailed);
  if (!connection.ok()) co_return Err(std::move(connection.error()));
  std::shared_ptr<RedisConnection> conn = std::move(connection).value();

  // DD deletes the collection's hashes along with the index.
  auto reply = co_await conn->command(RedisCommand{"FT.DROPINDEX", index_name(collection), "DD"});
  if (!reply.ok()) co_return Err(std::move(reply.error()));
  // Clearing a collection that has no index succeeds.
  if (reply->is_error() && !contains(reply->text(), kUnknownIndex)) co_return Err(reply->text());
  co_return Status{};
}

}  // namespace orvane
