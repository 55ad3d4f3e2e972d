// The embeddings reply reader: the same vectors as a JSON library on varied valid replies, and a
// clear error for every malformed or misshapen body.
#include <cstdio>
#include <cstring>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "rag/embedding_reply.hpp"
#include "util/json.hpp"

namespace orvane {
namespace {

// The reference: a JSON library whose floating numbers are floats, so each number is rounded once.
using FloatJson = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// Reinterprets the float's bytes as an integer, so checks compare bit patterns: 0.0 and -0.0 count
// as different, and two NaNs with the same bits count as equal, neither of which == on floats
// gives.
uint32_t bits(float value) {
  uint32_t out;
  std::memcpy(&out, &value, sizeof out);
  return out;
}

// One number in one of the forms services and JSON writers use.
std::string number_text(std::mt19937& random) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  // The magnitude is a float in [-1, 1) times 10^k with k from -8 to 3: random() % 12 gives 0 to
  // 11, minus 8, so a remainder of 0 scales by 1e-8 and a remainder of 11 by 1e3.
  const float value = unit(random) * std::pow(10.0f, static_cast<float>(static_cast<int>(random() % 12) - 8));
  char buffer[64];
  // Seven spellings. %.9g has enough digits to round-trip a float, and %.17g prints the value
  // widened to double. %e and %.6E use exponents in both letter cases. %.3f is fixed point, so
  // tiny values come out as 0.000 or -0.000. %d ignores the value and writes an integer from -1000
  // to 1000. The default writes negative zero with a fraction or an exponent.
  switch (random() % 7) {
    case 0: std::snprintf(buffer, sizeof buffer, "%.9g", value); break;
    case 1: std::snprintf(buffer, sizeof buffer, "%.17g", static_cast<double>(value)); break;
    case 2: std::snprintf(buffer, sizeof buffer, "%e", value); break;
    case 3: std::snprintf(buffer, sizeof buffer, "%.3f", value); break;
    case 4: std::snprintf(buffer, sizeof buffer, "%d", static_cast<int>(random() % 2001) - 1000); break;
    case 5: std::snprintf(buffer, sizeof buffer, "%.6E", value); break;
    // (A bare "-0" is left out: the reference reads it as the integer 0, we as the float -0.)
    default: std::snprintf(buffer, sizeof buffer, "%s", random() % 2 ? "-0.0" : "-0.0e+0"); break;
  }
  return buffer;
}

std::string space(std::mt19937& random) {
  // Three of the seven entries are empty, so about three slots in seven get no whitespace; the
  // rest use space, newline, tab and carriage return, the four JSON whitespace characters.
  static const char* kSpaces[] = {"", "", "", " ", "\n  ", "\t", "\r\n"};
  return kSpaces[random() % 7];
}

TEST(EmbeddingReply, ReadsTheSameVectorsAsAJsonLibrary) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string body = space(random) + "{" + space(random) + R"("object":"list",)";
    if (round % 3 == 0) body += R"("usage":{"prompt_tokens":5,"nested":[[{"x":null}],true,false,-1.5e3,"\u00e9\"\\"]},)";
    body += R"("d\u0061ta")" + space(random) + ":" + space(random) + "[";
    // Zero to four entries of zero to 39 numbers each, so both an empty data array and empty
    // vectors occur.
    const int entries = static_cast<int>(random() % 5);
    for (int e = 0; e < entries; ++e) {
      if (e > 0) body += "," + space(random);
      std::string vector = "[";
      const int length = static_cast<int>(random() % 40);
      for (int i = 0; i < length; ++i) vector += (i > 0 ? "," + space(random) : space(random)) + number_text(random);
      vector += space(random) + "]";
      // Indices from 0 to 9 may repeat or come out of order; entries are expected in body order,
      // each with the index it was given.
      const std::string index = std::to_string(random() % 10);
      // Half the entries put the embedding after an object field, and half put index first and end
      // with an empty extra object, so fields must be accepted in any order and unknown ones
      // skipped.
      body += random() % 2 ? R"({"object":"embedding","embedding":)" + vector + R"(,"index":)" + index + "}"
                           : R"({"index":)" + index + R"(,"embedding":)" + vector + R"(,"extra":{}})";
    }
    body += "]" + space(random) + "}" + space(random);

    auto ours = parse_embedding_reply(body);
    ASSERT_TRUE(ours.ok()) << ours.error() << "\n" << body;
    const FloatJson reference = FloatJson::parse(body);
    const FloatJson& data = reference.at("data");
    ASSERT_EQ(ours.value().size(), data.size()) << body;
    for (size_t e = 0; e < data.size(); ++e) {
      EXPECT_EQ(ours.value()[e].index, data[e].at("index").get<uint64_t>());
      const FloatJson& vector = data[e].at("embedding");
      ASSERT_EQ(ours.value()[e].embedding.size(), vector.size()) << body;
      for (size_t i = 0; i < vector.size(); ++i) {
        // Each element must match the reference bit for bit; the message shows the number as the
        // reference reads it, then the whole body.
        ASSERT_EQ(bits(ours.value()[e].embedding[i]), bits(vector[i].get<float>())) << vector[i].dump() << "\n" << body;
      }
    }
  }
}

// Numbers where rounding is easy to get wrong: overflow to infinity, underflow to zero keeping the
// sign, a huge exponent on zero, the bare "-0" left out of the random forms, exact ties, and the
// largest finite, smallest normal and smallest subnormal floats.
TEST(EmbeddingReply, ReadsEdgeNumbersToTheNearestFloat) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::pair<std::string, float>> cases = {
      {"1e39", inf},
      {"-1e39", -inf},
      {"1E+400", inf},
      {"1e-50", 0.0f},
      {"-1e-50", -0.0f},
      {"0.0000e999", 0.0f},
      {"-0", -0.0f},
      // Just below and just above the midpoint 1 + 2^-24 between 1 and the next float: both
      // round to that midpoint as doubles, so only an exact reading tells them apart.
      {"1.000000059604644775", 1.0f},
      {"1.000000059604644776", 1.00000011920928955078125f},
      {"16777217", 16777216.0f},  // exactly halfway: to even
      {"16777219", 16777220.0f},
      {"7.038531e-26", 7.038531e-26f},
      {"3.4028235e38", 3.4028235e38f},
      {"1.17549435e-38", 1.17549435e-38f},
      {"1.4e-45", 1.4e-45f},
      {"123456789012345678901234567890", 1.2345679e29f},
  };
  for (const auto& [text, expected] : cases) {
    auto reply = parse_embedding_reply(R"({"data":[{"embedding":[)" + text + R"(],"index":0}]})");
    ASSERT_TRUE(reply.ok()) << reply.error();
    EXPECT_EQ(bits(reply.value()[0].embedding[0]), bits(expected)) << text;
  }
}

// Each body must be refused with exactly this text, whose line and column mark where reading
// stopped: in {"data":{}} column 9 is the brace opening the data value, and for [] column 1 is the
// opening bracket.
TEST(EmbeddingReply, RefusesMalformedAndMisshapenBodies) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected value at line 1 column 1"},
      {"[]", "invalid type: sequence, expected struct StandardEmbeddingResponse at line 1 column 1"},
      {"{}", "missing field `data` at line 1 column 2"},
      {R"({"data":{}})", "invalid type: map, expected a sequence at line 1 column 9"},
      {R"({"data":null})", "invalid type: null, expected a sequence at line 1 column 9"},
      {R"({"data":[],"data":[]})", "duplicate field `data` at line 1 column 19"},
      {R"({"data":[[1.0]]})", "invalid type: sequence, expected struct StandardEmbeddingData at line 1 column 10"},
      {R"({"data":[{"index":0}]})", "missing field `embedding` at line 1 column 20"},
      {R"({"data":[{"embedding":[1,"x"],"index":0}]})", "invalid type: string, expected f32 at line 1 column 26"},
      {R"({"data":[{"embedding":[1,null],"index":0}]})", "invalid type: null, expected f32 at line 1 column 26"},
      {R"({"data":[{"embedding":[1,],"index":0}]})", "expected value at line 1 column 26"},
      {R"({"data":[{"embedding":[1 2],"index":0}]})", "expected `,` or `]` at line 1 column 26"},
      {R"({"data":[{"embedding":[1e],"index":0}]})", "invalid number at line 1 column 26"},
      {R"({"data":[{"embedding":[.5],"index":0}]})", "expected value at line 1 column 24"},
      {R"({"data":[{"embedding":[+1],"index":0}]})", "expected value at line 1 column 24"},
      {R"({"data":[{"embedding":[NaN],"index":0}]})", "expected value at line 1 column 24"},
      {R"({"data":[{"embedding":[1],"index":-1}]})", "invalid value: negative integer, expected usize at line 1 column 36"},
      {R"({"data":[{"embedding":[1],"index":1.5}]})", "invalid type: floating point, expected usize at line 1 column 37"},
      {R"({"data":[{"embedding":[1],"index":"0"}]})", "invalid type: string, expected usize at line 1 column 35"},
      {R"({"data":[{"embedding":[1],"index":99999999999999999999}]})",
       "invalid value: number out of range, expected usize at line 1 column 54"},
      {R"({"data":[{"embedding":[1],"index":0,"embedding":[2]}]})", "duplicate field `embedding` at line 1 column 49"},
      {R"({"data":[{"embedding":[1],"index":0}]} x)", "trailing characters at line 1 column 40"},
      {R"({"data":[{"embedding":[1],"index":0}])", "EOF while parsing an object at line 1 column 37"},
      {R"({"data":[{"embedding":[1],"index":0})", "EOF while parsing a list at line 1 column 36"},
      {R"({"data":[],"x":"a\qb"})", "invalid escape at line 1 column 19"},
      {"{\"data\":[],\"x\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 18"},
      {R"({"data":[],"x":"\ud800"})", "lone surrogate in hex escape at line 1 column 23"},
      {"{\"data\":[],\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 1"},
      {R"({"data":[],"x":tru})", "expected value at line 1 column 16"},
      {R"({"data" [])", "expected `:` at line 1 column 9"},
      {R"({data:[]})", "key must be a string at line 1 column 2"},
      {R"({"data":[] "x":1})", "expected `,` or `}` at line 1 column 12"},
      {"{\"data\":[],\"x\":\n" + std::string(200, '[') + std::string(200, ']') + "}",
       "recursion limit exceeded at line 2 column 128"},
  };
  for (const auto& [body, error] : cases) {
    auto reply = parse_embedding_reply(body);
    ASSERT_FALSE(reply.ok()) << body;
    EXPECT_EQ(reply.error(), error) << body;
  }
}

}  // namespace
}  // namespace orvane
