// The JSON string lexer the fast readers share: what it accepts, where it stops on an error, and the
// decoded value of what it accepts.
#include "text/json_string.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/json.hpp"

namespace orvane {
namespace {

struct LexCase {
  std::string text;  // the body and what follows, without the opening quote
  JsonStringError error;
  size_t stop;  // where the lexer stopped: after the closing quote, or the error's place
};

template <bool kCheckUtf8>
void expect_lexes(const LexCase& row) {
  const char* at = row.text.data();
  std::string_view body;
  bool escaped = false;
  EXPECT_EQ(lex_json_string<kCheckUtf8>(at, row.text.data() + row.text.size(), body, escaped), row.error)
      << testing::PrintToString(row.text);
  EXPECT_EQ(static_cast<size_t>(at - row.text.data()), row.stop) << testing::PrintToString(row.text);
  // An accepted (and checked) body decodes to what the JSON library reads from the same string.
  if (row.error != JsonStringError::kNone || !kCheckUtf8) return;
  std::string value;
  append_json_string_value(value, body, escaped);
  EXPECT_EQ(value, Json::parse('"' + std::string(body) + '"').get<std::string>());
  EXPECT_EQ(escaped, body.find('\\') != std::string_view::npos);
}

TEST(JsonString, StopsAtTheEndOrAtTheError) {
  using enum JsonStringError;
  const std::vector<LexCase> either_mode = {
      {R"(plain" tail)", kNone, 6},
      {R"(a long plain run of text, longer than a word" x)", kNone, 45},
      {R"(esc \" \\ \/ \b \f \n \r \t end")", kNone, 32},
      {R"(\u00e9\u6771\ud83d\ude00")", kNone, 25},
      {"é 東京 😀\"", kNone, 15},
      {"no end", kEndOfText, 6},
      {R"(ends in escape \)", kEndOfText, 16},
      {R"(\u00)", kEndOfText, 4},
      {R"(\ud83d\ude0)", kEndOfText, 11},
      {"new\nline\"", kControlCharacter, 3},
      {R"(bad \q")", kInvalidEscape, 5},
      {R"(\u00g0")", kInvalidEscape, 4},
      {R"(\ud83d\u00zz")", kInvalidEscape, 10},
      {R"(\ude00")", kLoneSurrogate, 6},
      {R"(\ud83d")", kLoneSurrogate, 6},
      {R"(\ud83d\n")", kLoneSurrogate, 6},
      {R"(\ud83d\u0041")", kLoneSurrogate, 12},
  };
  for (const LexCase& row : either_mode) {
    expect_lexes<true>(row);
    expect_lexes<false>(row);
  }
  // Invalid UTF-8 is an error only where it is checked.
  expect_lexes<true>({"ok \xC3(\"", kInvalidUtf8, 3});
  expect_lexes<true>({"ok \xED\xA0\x80\"", kInvalidUtf8, 3});
  expect_lexes<false>({"ok \xC3(\"", kNone, 6});
}

}  // namespace
}  // namespace orvane
