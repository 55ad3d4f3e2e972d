// Times RecursiveChunker::chunk on one text: a file (as bench_chunking.py writes it) or a text
// generated here. Prints one line `chunks=<n> bytes=<n> best_seconds=<s> median_seconds=<s>`;
// with --dump, also writes the chunk texts as `<byte length>\n<bytes>` records for comparison.
//
// Usage: bench_chunking [--file PATH | --generate-mb N] [--chunk-size 500] [--overlap 50]
//                       [--repeat 5] [--dump PATH]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "rag/chunker.hpp"
#include "util/console.hpp"

namespace {

// Printed through console::err when parse_options rejects the arguments, followed by exit code 2.
constexpr std::string_view kUsage =
    "usage: bench_chunking [--file PATH | --generate-mb N] [--chunk-size 500] [--overlap 50] "
    "[--repeat 5] [--dump PATH]\n";
constexpr std::string_view kReadError = "bench_chunking: cannot read ";
constexpr std::string_view kWriteError = "bench_chunking: cannot write ";

// Defaults apply to flags not given; an empty file means a text is generated, and an empty dump
// means no dump is written.
struct Options {
  std::string file;
  std::size_t generate_mb = 10;
  std::size_t chunk_size = 500;
  std::size_t chunk_overlap = 50;
  int repeat = 5;
  std::string dump;
};

// Every flag must be followed by a value, so a trailing flag without one or an unknown flag
// returns false; a repeated flag keeps its last value, and strtoull turns non-numeric text into 0.
bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view flag = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (flag == "--file") {
      options.file = value;
    } else if (flag == "--generate-mb") {
      options.generate_mb = std::strtoull(value, nullptr, 10);
    } else if (flag == "--chunk-size") {
      options.chunk_size = std::strtoull(value, nullptr, 10);
    } else if (flag == "--overlap") {
      options.chunk_overlap = std::strtoull(value, nullptr, 10);
    } else if (flag == "--repeat") {
      // Clamped to at least 1 so main always has a timing to sort and index, e.g. "--repeat 0" and
      // "--repeat abc" both become 1.
      options.repeat = std::max(1, std::atoi(value));
    } else if (flag == "--dump") {
      options.dump = value;
    } else {
      return false;
    }
  }
  return true;
}

// Appends the file in 64 KiB blocks and returns false if it cannot be opened or a read error
// occurred; in that case text may already hold part of the file.
bool read_file(const std::string& path, std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return false;
  char buffer[1 << 16];
  // fread returns 0 at both end of file and error, so ferror below decides which one ended the
  // loop.
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) text.append(buffer, got);
  const bool ok = std::ferror(file) == 0;
  std::fclose(file);
  return ok;
}

// Prose paragraphs, code and non-Latin text, for runs without a file.
std::string generate_text(std::size_t bytes) {
  static const std::vector<std::string_view> kWords = {"the",   "chunker", "splits", "text",  "into",  "pieces",
                                                       "über",  "naïve",   "данные", "текст", "λόγος", "of"};
  static const std::vector<std::string_view> kHanzi = {"数", "据", "文", "本", "分", "割", "。"};
  // Fixed seed, so the same size always yields the same text and runs and dumps can be compared.
  std::mt19937 random(42);
  std::string text;
  // Stops only once the size is reached, so the text overshoots by up to one block; blocks are
  // joined by blank lines.
  while (text.size() < bytes) {
    if (!text.empty()) text += "\n\n";
    // About a quarter of blocks are code lines, a quarter are a run of Chinese characters, and
    // half are prose.
    switch (random() % 4) {
      case 0:
        // Three to fourteen code lines, each indented by 0, 4 or 8 spaces.
        for (int line = 0, lines = 3 + random() % 12; line < lines; ++line) {
          if (line > 0) text += '\n';
          text += std::string(4 * (random() % 3), ' ') + "value_" + std::to_string(random() % 1000) + " = call(x);";
        }
        break;
      case 1:
        // Between 50 and 449 characters, each several bytes long in UTF-8 and with no spaces
        // between them.
        for (int i = 0, n = 50 + random() % 400; i < n; ++i) text += kHanzi[random() % kHanzi.size()];
        break;
      default:
        // Two to eleven sentences of 5 to 19 words, mixing ASCII with multi-byte words.
        for (int sentence = 0, sentences = 2 + random() % 10; sentence < sentences; ++sentence) {
          if (sentence > 0) text += ' ';
          for (int word = 0, words = 5 + random() % 15; word < words; ++word) {
            if (word > 0) text += ' ';
            text += kWords[random() % kWords.size()];
          }
          text += '.';
        }
    }
  }
  return text;
}

// Each record is the decimal byte length, a newline and the raw bytes with no separator after
// them, e.g. a chunk "abc" writes "3\nabc"; once a write fails, ok stays false and the later
// writes are skipped by short-circuit evaluation.
bool dump_chunks(const std::string& path, const std::vector<orvane::Chunk>& chunks) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  bool ok = true;
  for (const orvane::Chunk& chunk : chunks) {
    const std::string header = std::to_string(chunk.content.size()) + "\n";
    ok = ok && std::fwrite(header.data(), 1, header.size(), file) == header.size() &&
         std::fwrite(chunk.content.data(), 1, chunk.content.size(), file) == chunk.content.size();
  }
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    orvane::console::err(kUsage);
    return 2;
  }
  orvane::Document document{"bench-document", "", orvane::Json::object()};
  if (!options.file.empty()) {
    if (!read_file(options.file, document.content)) {
      orvane::console::err(std::string(kReadError) + options.file + "\n");
      return 1;
    }
  } else {
    // Converts mebibytes to bytes, e.g. the default 10 gives 10485760.
    document.content = generate_text(options.generate_mb << 20);
  }

  const orvane::RecursiveChunker chunker(options.chunk_size, options.chunk_overlap);
  std::vector<double> seconds;
  std::vector<orvane::Chunk> chunks;
  for (int run = 0; run < options.repeat; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto result = chunker.chunk(document);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    // Only the last run's chunks are kept, for the printed count and the dump; value() expects
    // chunking to succeed.
    chunks = std::move(result).value();
  }
  // After sorting, front() is the best time and index size/2 is the median, the upper middle one
  // for an even count, e.g. index 2 of 4 runs.
  std::sort(seconds.begin(), seconds.end());

  if (!options.dump.empty() && !dump_chunks(options.dump, chunks)) {
    orvane::console::err(std::string(kWriteError) + options.dump + "\n");
    return 1;
  }
  char line[160];
  std::snprintf(line, sizeof line, "chunks=%zu bytes=%zu best_seconds=%.6f median_seconds=%.6f\n", chunks.size(),
                document.content.size(), seconds.front(), seconds[seconds.size() / 2]);
  orvane::console::out(line);
  return 0;
}
