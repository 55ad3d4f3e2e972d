// The JSON form of a Chunk: exact written text, float round trips, and what reading refuses.
#include "rag/chunk_json.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "text/utf8_lossy.hpp"
#include "util/json_escape.hpp"

namespace orvane {
namespace {

TEST(ChunkJson, WritesMembersInOrderWithShortestFloats) {
  Chunk chunk{"c-1", "d-1", "say \"hi\"\n\tπ\x01", std::vector<float>{0.1f, -2.5f, 1e-7f, 3.0f, -0.0f, 1e10f, 3.4028235e38f, -1.5e-45f}};
  EXPECT_EQ(chunk_to_json(chunk),
            R"({"id":"c-1","document_id":"d-1","content":"say \"hi\"\n\tπ\u0001",)"
            R"("embedding":[0.1,-2.5,1e-7,3,-0.0,1e10,3.4028235e38,-1e-45]})");

  // An absent embedding is written as the literal null rather than an empty array. The reader test
  // below maps null to no embedding and [] to an empty vector, so the two stay distinct.
  chunk.embedding.reset();
  EXPECT_EQ(chunk_to_json(chunk),
            R"({"id":"c-1","document_id":"d-1","content":"say \"hi\"\n\tπ\u0001","embedding":null})");

  const float inf = std::numeric_limits<float>::infinity();
  // Infinity, NaN and negative infinity have no JSON number form. Each becomes null inside the
  // array, while the finite value beside them is written normally.
  chunk.embedding = std::vector<float>{inf, std::numeric_limits<float>::quiet_NaN(), -inf, 1.5f};
  EXPECT_TRUE(chunk_to_json(chunk).ends_with(R"("embedding":[null,null,null,1.5]})"));
}

// Chunks and messages share one string writer, which escapes like the JSON library's compact
// writer. Messages keep invalid UTF-8 bytes as they are; chunks write them as U+FFFD, byte for byte
// as the library's replacing writer does.
TEST(ChunkJson, WritesStringsLikeTheJsonLibrary) {
  using namespace std::string_literals;
  // The cases cover the empty string, the characters that must be escaped, and control bytes
  // including an embedded NUL, which the s suffix keeps. They also cover multi-byte characters and
  // several malformed sequences: truncated, overlong, surrogate, out-of-range and stray bytes.
  const std::vector<std::string> texts = {
      "", "quote \" backslash \\ slash /", "nul \0 bell \x07 unit \x1F del \x7F"s, "\b\f\n\r\t",
      "é 東京 😀", "\xC3", "\xC3(", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF0\x9F\x98",
      "a\xFF" "b\xC0\xAF" "c", "\xE2\x82 tail",
  };
  for (const std::string& text : texts) {
    // The expected text comes from the library itself. An indent of -1 gives compact output, false
    // keeps non-ASCII unescaped, and the replace handler substitutes U+FFFD for invalid bytes.
    const std::string replaced = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_EQ(chunk_to_json(Chunk{"c", "d", text, std::nullopt}),
              R"({"id":"c","document_id":"d","content":)" + replaced + R"(,"embedding":null})")
        << testing::PrintToString(text);
    std::string written;
    // The bare string writer matches the library only for valid UTF-8. For invalid text it must
    // copy the bytes unchanged between quotes, and none of the invalid cases hold a byte that
    // would need escaping.
    append_json_string(written, text);
    EXPECT_EQ(written, is_valid_utf8(text) ? replaced : '"' + text + '"') << testing::PrintToString(text);
  }
}

TEST(ChunkJson, RoundTripKeepsEveryFloatBitForBit) {
  // A fixed seed makes the random floats the same on every run.
  std::mt19937 random(7);
  std::vector<float> values = {0.1f, 1e-45f, std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                               -std::numeric_limits<float>::max(), 16777217.0f, 123456.789f, -0.0f,
                               7.038531e-26f};  // its shortest text, read as a double and then rounded, is one off
  while (values.size() < 20000) {
    // Any 32-bit pattern is reinterpreted as a float. NaN and infinities are skipped because they
    // are written as null and could not come back.
    const float value = std::bit_cast<float>(static_cast<uint32_t>(random()));
    if (std::isfinite(value)) values.push_back(value);
  }
  // The strings carry escapes and non-ASCII text, so the string round trip is checked in the same
  // pass.
  const Chunk chunk{"id-é", "doc", "line\nquote\" back\\ 😀", values};
  auto read = chunk_from_json(chunk_to_json(chunk));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(read->id, chunk.id);
  EXPECT_EQ(read->document_id, chunk.document_id);
  EXPECT_EQ(read->content, chunk.content);
  ASSERT_TRUE(read->embedding.has_value());
  ASSERT_EQ(read->embedding->size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // Comparing bit patterns catches a sign lost on zero or a last-digit rounding slip. ASSERT
    // stops at the first mismatch instead of reporting thousands.
    ASSERT_EQ(std::bit_cast<uint32_t>((*read->embedding)[i]), std::bit_cast<uint32_t>(values[i])) << values[i];
  }
}

TEST(ChunkJson, ReadsAnyOrderIgnoresUnknownMembersAndAbsentEmbeddings) {
  struct Case {
    const char* text;
    std::optional<std::vector<float>> embedding;
  };
  // The first case puts the known members in reverse order. Its unknown "extra" object holds a
  // repeated key, which is accepted because only top-level members are checked for duplicates.
  const Case cases[] = {
      {R"({"embedding":[1,-2,0.5],"content":"c","extra":{"id":1,"id":2},"document_id":"d","id":"i"})",
       std::vector<float>{1.0f, -2.0f, 0.5f}},
      {R"({"id":"i","document_id":"d","content":"c"})", std::nullopt},
      {R"( {"id":"i","document_id":"d","content":"c","embedding":null,"more":[null,true]} )", std::nullopt},
      {R"({"id":"i","document_id":"d","content":"c","embedding":[]})", std::vector<float>{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = chunk_from_json(c.text);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, (Chunk{"i", "d", "c", c.embedding}));
  }
}

TEST(ChunkJson, RefusesDuplicatesMissingMembersAndWrongTypes) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Errors are matched by substring, so the embedding cases give only the stable start of that
  // message. A repeated unknown member "x" is refused just like a repeated known one. A second
  // "embedding" is refused even though the first one was null.
  const Case cases[] = {
      {R"({"id":"i","document_id":"d","content":"c","id":"j"})", R"(duplicate member "id")"},
      {R"({"id":"i","document_id":"d","content":"c","embedding":null,"embedding":[1]})",
       R"(duplicate member "embedding")"},
      {R"({"id":"i","document_id":"d","content":"c","x":1,"x":2})", R"(duplicate member "x")"},
      {R"({"document_id":"d","content":"c"})", R"(missing member "id")"},
      {R"({"id":"i","content":"c"})", R"(missing member "document_id")"},
      {R"({"id":"i","document_id":"d"})", R"(missing member "content")"},
      {R"({"id":7,"document_id":"d","content":"c"})", R"(member "id" must be a string)"},
      {R"({"id":"i","document_id":"d","content":null})", R"(member "content" must be a string)"},
      {R"({"id":"i","document_id":"d","content":"c","embedding":"0.1"})", R"(member "embedding" must be null or)"},
      {R"({"id":"i","document_id":"d","content":"c","embedding":[0.1,null]})", R"(member "embedding" must be null or)"},
      {R"({"id":"i","document_id":"d","content":"c","embedding":{"0":1}})", R"(member "embedding" must be null or)"},
      {R"(["i","d","c"])", "expected an object"},
      {R"({"id":"i","document_id":"d","content":"c")", "invalid chunk JSON: parse error"},
      {"", "invalid chunk JSON: parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = chunk_from_json(c.text);
    ASSERT_FALSE(read.ok());
    EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
  }
}

}  // namespace
}  // namespace orvane
