// Native side of bench/bench_token_count.py: counts the tokens of every text of a corpus, several rounds, and
// reports the best round's time and the counts so the Python side can compare them with tiktoken's.
//
//   bench_token_count <corpus file> <rounds>
// The corpus holds texts framed as "<byte length>\n<bytes>". Output: "build_seconds <s>", "best_seconds <s>",
// then one count per text.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "text/bpe.hpp"
#include "util/console.hpp"

namespace {

constexpr std::string_view kUsage = "usage: bench_token_count <corpus file> <rounds>\n";
constexpr std::string_view kUnreadable = "bench_token_count: cannot read the corpus\n";
constexpr std::string_view kTokenizerFailed = "bench_token_count: Could not initialize the tokenizer: ";

bool read_corpus(const char* path, std::vector<std::string>& texts) {
  std::FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  bool ok = true;
  while (true) {
    unsigned long long length = 0;
    const int fields = std::fscanf(file, "%llu", &length);
    if (fields == EOF) break;
    if (fields != 1 || std::fgetc(file) != '\n') {
      ok = false;
      break;
    }
    std::string text(length, '\0');
    if (std::fread(text.data(), 1, length, file) != length) {
      ok = false;
      break;
    }
    texts.push_back(std::move(text));
  }
  std::fclose(file);
  return ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    orvane::console::err(kUsage);
    return 2;
  }
  std::vector<std::string> texts;
  if (!read_corpus(argv[1], texts)) {
    orvane::console::err(kUnreadable);
    return 1;
  }
  const int rounds = std::max(1, std::atoi(argv[2]));

  const auto build_start = std::chrono::steady_clock::now();
  auto tokenizer = orvane::cl100k_tokenizer();
  const double build_seconds = seconds_since(build_start);
  if (!tokenizer) {
    orvane::console::err(std::string(kTokenizerFailed) + tokenizer.error() + "\n");
    return 1;
  }

  std::vector<size_t> counts(texts.size());
  double best = 1e300;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < texts.size(); ++i) counts[i] = (*tokenizer)->count_tokens(texts[i]);
    best = std::min(best, seconds_since(start));
  }

  std::string output = "build_seconds " + std::to_string(build_seconds) + "\n";
  output += "best_seconds " + std::to_string(best) + "\n";
  for (size_t count : counts) output += std::to_string(count) + "\n";
  orvane::console::out(output);
  return 0;
}
