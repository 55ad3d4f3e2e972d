// Times InMemoryVectorStore::search on embeddings from a file of raw little-endian float32 values
// (as bench_vector_search.py writes it): `count` embeddings of `dimension` floats, then the
// queries. Prints, per query, the ids of its hits, then one line
// `best_seconds=<s> median_seconds=<s> load_seconds=<s>` over all timed searches.
//
// Usage: bench_vector_search --file PATH --count N --dimension D --queries Q [--limit 5] [--repeat 3]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "rag/vector_store/in_memory_vector_store.hpp"
#include "runtime/runtime.hpp"
#include "util/console.hpp"

namespace {

// Prints when the flags do not parse or a required value is missing, and the program then exits
// with code 2.
constexpr std::string_view kUsage =
    "usage: bench_vector_search --file PATH --count N --dimension D --queries Q [--limit 5] [--repeat 3]\n";
constexpr std::string_view kReadError = "bench_vector_search: cannot read the embeddings file\n";
constexpr std::string_view kRuntimeError = "bench_vector_search: cannot start a runtime\n";
constexpr std::string_view kSearchError = "bench_vector_search: search failed\n";

// Parsed command line. count, dimension and queries stay 0 unless given, and parse_options rejects
// a 0 in any of them. limit and repeat keep these defaults when their flags are absent.
struct Options {
  std::string file;
  size_t count = 0;
  size_t dimension = 0;
  size_t queries = 0;
  size_t limit = 5;
  int repeat = 3;
};

// Reads the arguments as flag/value pairs, so a trailing flag with no value or an unknown flag
// fails the whole parse. Numbers go through strtoull and atoi without an error check, so a
// non-numeric value reads as 0. For --count, --dimension and --queries that fails the final check.
// --repeat is clamped to at least 1, for example "--repeat 0" gives 1.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (flag == "--file") options.file = value;
    else if (flag == "--count") options.count = std::strtoull(value, nullptr, 10);
    else if (flag == "--dimension") options.dimension = std::strtoull(value, nullptr, 10);
    else if (flag == "--queries") options.queries = std::strtoull(value, nullptr, 10);
    else if (flag == "--limit") options.limit = std::strtoull(value, nullptr, 10);
    else if (flag == "--repeat") options.repeat = std::max(1, std::atoi(value));
    else return false;
  }
  return !options.file.empty() && options.count > 0 && options.dimension > 0 && options.queries > 0;
}

// Reads count vectors of dimension floats each, starting at the file's current position, and
// appends them to out. A short read returns false. Because it is called twice on one file, the
// queries are read from just after the embeddings.
bool read_vectors(std::FILE* file, size_t count, size_t dimension, std::vector<std::vector<float>>& out) {
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    std::vector<float> vector(dimension);
    if (std::fread(vector.data(), sizeof(float), dimension, file) != dimension) return false;
    out.push_back(std::move(vector));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    orvane::console::err(kUsage);
    return 2;
  }
  std::FILE* file = std::fopen(options.file.c_str(), "rb");
  std::vector<std::vector<float>> embeddings;
  std::vector<std::vector<float>> queries;
  // Short-circuits: a null file skips both reads, and a failed embedding read skips the queries.
  // For example, count 1000 with dimension 384 consumes 1000*384*4 = 1,536,000 bytes before the
  // queries start.
  const bool read = file != nullptr && read_vectors(file, options.count, options.dimension, embeddings) &&
                    read_vectors(file, options.queries, options.dimension, queries);
  // Closed whether or not the reads succeeded.
  if (file != nullptr) std::fclose(file);
  if (!read) {
    orvane::console::err(kReadError);
    return 1;
  }
  auto runtime = orvane::Runtime::create(1);
  if (!runtime.ok()) {
    orvane::console::err(kRuntimeError);
    return 1;
  }

  // Load time covers building the chunks and adding them to the store under "bench". Chunk ids are
  // the decimal indices 0..count-1, which are what the hit lines print. Each embedding is moved
  // into its chunk, so embeddings is left holding empty vectors.
  const auto load_start = std::chrono::steady_clock::now();
  std::vector<orvane::Chunk> chunks;
  chunks.reserve(embeddings.size());
  for (size_t i = 0; i < embeddings.size(); ++i) {
    chunks.push_back(orvane::Chunk{std::to_string(i), "bench", "chunk " + std::to_string(i), std::move(embeddings[i])});
  }
  orvane::InMemoryVectorStore store;
  // A failed add exits with 1 and prints no message.
  if (!(*runtime)->block_on(store.add_chunks("bench", std::move(chunks))).ok()) return 1;
  const double load_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - load_start).count();

  // One sample per timed search, so queries × repeat entries in total; for example, 10 queries
  // with --repeat 3 give 30.
  std::vector<double> seconds;
  for (size_t q = 0; q < queries.size(); ++q) {
    std::vector<orvane::SearchResult> hits;
    for (int run = 0; run < options.repeat; ++run) {
      // Copied on every run because search takes the query by move. The copy is made before start,
      // so it is not timed.
      std::vector<float> query = queries[q];
      const auto start = std::chrono::steady_clock::now();
      auto results = (*runtime)->block_on(store.search("bench", std::move(query), options.limit));
      seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (!results.ok()) {
        orvane::console::err(kSearchError);
        return 1;
      }
      // Only the last run's hits are kept for printing.
      hits = std::move(results).value();
    }
    std::string line = "hits";
    for (const orvane::SearchResult& hit : hits) {
      char score[32];
      // Each hit is printed as id:score, with up to 9 significant digits, e.g. " 17:0.812345678".
      std::snprintf(score, sizeof score, ":%.9g", hit.score);
      line += " " + hit.chunk.id + score;
    }
    orvane::console::out(line + "\n");
  }
  // Sorting puts the best time at front() and the median at size/2; for an even count that is the
  // upper middle, e.g. index 2 of 4 samples. The vector is never empty here, because queries > 0
  // and repeat >= 1.
  std::sort(seconds.begin(), seconds.end());
  char line[160];
  std::snprintf(line, sizeof line, "best_seconds=%.6f median_seconds=%.6f load_seconds=%.3f\n", seconds.front(),
                seconds[seconds.size() / 2], load_seconds);
  orvane::console::out(line);
  return 0;
}
