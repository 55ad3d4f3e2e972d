// The one home of UTF-8 handling: decoding with invalid bytes taken one at a time, encoding, lossy
// repair and trimming Unicode white space.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "text/utf8.hpp"
#include "text/utf8_lossy.hpp"

namespace orvane {
namespace {

TEST(Utf8, EncodingAndDecodingAgreeAtEveryLengthBoundary) {
  for (char32_t code_point : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string encoded;
    append_utf8(encoded, code_point);
    const Utf8Char decoded = decode_utf8(encoded, 0);
    EXPECT_EQ(decoded.code_point, code_point);
    EXPECT_EQ(decoded.length, encoded.size());
    EXPECT_TRUE(is_valid_utf8(encoded));
  }
}

TEST(Utf8, LossyRepairReplacesEachMaximalInvalidSubpart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain ascii text", "plain ascii text"},
      {"é 東京 😀", "é 東京 😀"},
      {"a\xFF" "b", "a\uFFFDb"},
      {"\xC3(", "\uFFFD("},
      {"\xE2\x82 x", "\uFFFD x"},               // a truncated sequence is one subpart
      {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},    // overlong: the lead fits no continuation
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},    // surrogate
      {"\xF0\x9F\x98", "\uFFFD"},                // cut at the end of the text
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& [bytes, repaired] : cases) {
    EXPECT_EQ(utf8_lossy(bytes), repaired) << testing::PrintToString(bytes);
    EXPECT_EQ(is_valid_utf8(bytes), bytes == repaired) << testing::PrintToString(bytes);
  }
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\r\n text \n", "text"},
      {"\u00A0\u3000 wide \u2029\u0085", "wide"},
      {"\u200B zero width is no space \u200B", "\u200B zero width is no space \u200B"},
      {"\xFF stray \xA0", "\xFF stray \xA0"},  // invalid bytes are not white space
      {" \u00E9 ", "\u00E9"},
      {"   ", ""},
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trim_unicode_space(text), trimmed) << testing::PrintToString(text);
}

}  // namespace
}  // namespace orvane
