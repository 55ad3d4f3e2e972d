/*
 * The cl100k byte-pair tokenizer is checked against reference token ids and counts, including
 * special tokens, long pieces, non-Latin text and invalid UTF-8. One shared instance is obtained
 * through `cl100k_tokenizer()`, and the tests also cover concurrent use of it, isolation between
 * tokenizers counting on the same thread, rank-table validation errors, the embedded table
 * matching the data file, and the pre-split pattern that cuts text into pieces before merging.
 */
#include "text/bpe.hpp"

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "text/cl100k_splitter.hpp"
#include "text/cl100k_table.hpp"

namespace orvane {
namespace {

// The function-local static builds the tokenizer once, on first use. The `Result` holds a
// pointer-like handle, so the double dereference reaches the tokenizer itself.
const Cl100kTokenizer& tokenizer() {
  static const auto instance = cl100k_tokenizer();
  EXPECT_TRUE(instance.ok()) << instance.error();
  return **instance;
}

// Counts and ids taken from tiktoken's cl100k_base with allowed_special="all".
struct KnownEncoding {
  std::string text;
  std::vector<uint32_t> ids;
};

TEST(Cl100kTokenizer, MatchesKnownEncodings) {
  // Special tokens are matched whole only when complete: "<|endoftext" without its closing bars
  // encodes as ordinary text.
  const std::vector<KnownEncoding> cases = {
      {"", {}},
      {"hello world", {15339, 1917}},
      {"<|endoftext|>", {100257}},
      {"a<|fim_prefix|>b<|endofprompt|>", {64, 100258, 65, 100276}},
      {"<|endoftext", {27, 91, 8862, 728, 428}},
      {"I'LL don't", {40, 6, 4178, 1541, 956}},
      {"1234567", {4513, 10961, 22}},
      {"  \n\n  x  ", {19124, 220, 865, 256}},
      {"Привет, мир", {54745, 28089, 8341, 11, 11562, 78746}},
      {"你好世界", {57668, 53901, 3574, 244, 98220}},
      {"👨‍👩‍👧", {9468, 239, 101, 378, 235, 9468, 239, 102, 378, 235, 9468, 239, 100}},
  };
  for (const KnownEncoding& known : cases) {
    EXPECT_EQ(tokenizer().encode(known.text), known.ids) << known.text;
    // `count_tokens` must agree with the length of `encode` for every input, so counting cannot
    // take a shortcut that changes the result.
    EXPECT_EQ(tokenizer().count_tokens(known.text), known.ids.size()) << known.text;
  }
}

TEST(Cl100kTokenizer, LongPiecesMergeLikeTheReference) {
  // Single pieces of every merge strategy's size: a rescanned short piece, a heap merge with scratch on the
  // stack, and heap merges past that, window by window once a piece outgrows one window. Counts from tiktoken.
  const auto repeat = [](std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
  };
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"antidisestablishmentarianism", 6},
      {repeat("xq", 40), 41},
      {repeat("достопримечательность", 5), 40},
      {repeat("ab", 150), 150},
      {repeat("你好世界", 30), 150},
      {repeat("ab", 1500), 1500},
      {repeat("a", 5001), 626},
      {repeat("xyzzy", 1000), 2000},
      {repeat("Привет", 700), 2100},
      {repeat("你好世界", 1000), 5000},
      {repeat(" ", 3000) + "x", 25},
  };
  for (const auto& [text, count] : cases) {
    EXPECT_EQ(tokenizer().count_tokens(text), count) << text;
    EXPECT_EQ(tokenizer().encode(text).size(), count) << text;
  }
}

TEST(Cl100kTokenizer, InvalidUtf8CountsEveryByte) {
  // Bytes that start no valid sequence are characters of their own; each piece of them still merges.
  const std::vector<std::string> inputs = {"\xff", "\xc3", "a\xed\xa0\x80z", "\xf4\x90\x80\x80", "\xe2\x82",
                                           std::string("\0\x80\n", 3)};
  for (const std::string& input : inputs) {
    const size_t count = tokenizer().count_tokens(input);
    EXPECT_GE(count, 1u);
    // At least one token and at most one per byte: every byte has its own single-byte token, and
    // merges can only shrink the count.
    EXPECT_LE(count, input.size());
    EXPECT_EQ(tokenizer().encode(input).size(), count);
  }
}

TEST(Cl100kTokenizer, ConcurrentCountsAgree) {
  std::string text;
  for (int i = 0; i < 200; ++i) text += "Thread " + std::to_string(i) + " says: héllo, 世界! <|endoftext|>\n";
  const size_t expected = tokenizer().count_tokens(text);
  constexpr int kThreads = 8;
  std::vector<size_t> counts(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread asks `cl100k_tokenizer()` for the tokenizer itself instead of using the static
      // above. The final check shows that this hands back the same instance, so all threads count
      // on one shared object.
      auto shared = cl100k_tokenizer();
      // Each thread writes only its own slot in `counts`, so the vector needs no lock. Repeating
      // 20 rounds exercises any state the tokenizer keeps between calls.
      for (int round = 0; round < 20; ++round) counts[t] = (*shared)->count_tokens(text);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t count : counts) EXPECT_EQ(count, expected);
  EXPECT_EQ(cl100k_tokenizer()->get(), &tokenizer());
}

TEST(Cl100kTokenizer, TokenizersOnOneThreadKeepTheirOwnCounts) {
  // A table of the 256 single bytes plus one merge ("ab"): "hello" stays five tokens there, one in cl100k.
  // Counting alternately on one thread must not serve one tokenizer's remembered counts to the other.
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string table;
  for (int byte = 0; byte < 256; ++byte) {
    // This is the standard base64 form of one byte: its top 6 bits pick the first letter, its low
    // 2 bits shifted left by 4 pick the second, and "==" pads. Byte 0 gives "AA==".
    table += {kAlphabet[byte >> 2], kAlphabet[(byte & 3) << 4], '=', '='};
    // Each rank equals its byte, so ranks 0 to 255 arrive in order and every single-byte token
    // exists, both of which `create` requires.
    table += " " + std::to_string(byte) + "\n";
  }
  table += "YWI= 256\n";
  auto bytes_only = Cl100kTokenizer::create(table);
  ASSERT_TRUE(bytes_only.ok()) << bytes_only.error();
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ((*bytes_only)->count_tokens("hello"), 5u);
    // With the one merge, "abab" becomes two merged tokens, while "hello" has no merge and stays
    // one token per byte.
    EXPECT_EQ((*bytes_only)->count_tokens("abab"), 2u);
    // The shared cl100k tokenizer is queried between the small table's calls on the same thread. A
    // result remembered by one must never be returned for the other.
    EXPECT_EQ(tokenizer().count_tokens("hello"), 1u);
  }
}

TEST(Cl100kTokenizer, RejectsMalformedRankTables) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"IQ== 0\nIg==\n", "malformed rank table line 2"},
      {"IQ== 1\n", "rank out of order in rank table line 1"},
      {"I$== 0\n", "invalid base64 in rank table line 1"},
      {"IQ== 0\nIQ== 1\n", "duplicate token in rank table line 2"},
      {"IQ== 0\n", "rank table lacks the single-byte token 0"},
  };
  for (const auto& [table, message] : cases) {
    auto built = Cl100kTokenizer::create(table);
    ASSERT_FALSE(built.ok()) << table;
    EXPECT_EQ(built.error(), message);
  }
}

TEST(Cl100kTokenizer, EmbeddedTableIsTheDataFile) {
  std::string file_text;
  std::FILE* file = std::fopen(ORVANE_SOURCE_DIR "/data/cl100k_base.tiktoken", "rb");
  ASSERT_NE(file, nullptr);
  char buffer[65536];
  // The file is read in 64 KiB chunks until `fread` returns 0, so a file of any size is appended
  // whole.
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) file_text.append(buffer, got);
  std::fclose(file);
  EXPECT_EQ(cl100k_rank_table_text(), file_text);
}

TEST(Cl100kSplitter, SplitsLikeThePattern) {
  const Cl100kSplitter splitter;
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Hello, world!", {"Hello", ",", " world", "!"}},
      {"they'RE'ſo 'x", {"they", "'RE", "'ſ", "o", " '", "x"}},
      {"a  b", {"a", " ", " b"}},
      {"x \n\n y", {"x", " \n\n", " y"}},
      {"end   ", {"end", "   "}},
      {"12345 ٣٤", {"123", "45", " ", "٣٤"}},
      {" {}\r\n\tfoo", {" {}\r\n", "\tfoo"}},
      {"\t(", {"\t", "("}},
  };
  for (const auto& [text, pieces] : cases) {
    std::vector<std::string> got;
    splitter.for_each_piece(text, [&](std::string_view piece) { got.emplace_back(piece); });
    EXPECT_EQ(got, pieces) << text;
  }
}

}  // namespace
}  // namespace orvane
