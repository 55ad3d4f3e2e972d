// Reading JSON from outside: nesting is limited before anything is built, and only real brackets count.
#include "util/json.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

std::string nested(size_t depth, std::string_view inner = "") {
  return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

constexpr const char* kSyntaxError = "(a syntax error)";

std::string refusal_of(std::string_view text) {
  try {
    parse_json_limited(text);
  } catch (const Json::exception& error) {
    return json_error_text(error);
  }
  return "(accepted)";
}

TEST(ParseJsonLimited, RefusesTheFirstBracketPastTheLimit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {nested(128), "(accepted)"},
      {nested(129), "parse error at byte 129: JSON nested deeper than 128 levels"},
      {nested(100'000), "parse error at byte 129: JSON nested deeper than 128 levels"},
      {std::string(127, '{') + "\"k\":" + nested(2), "parse error at byte 133: JSON nested deeper than 128 levels"},
      // Brackets inside strings, escaped quotes included, are text.
      {nested(127, R"(["\"[[[[", "\\", "{{{{"])"), "(accepted)"},
      // An unterminated string holds the rest: the library reports the syntax error.
      {R"(["[[[[)" + nested(200), kSyntaxError},
      {"{\"a\":" + nested(127) + "}", "(accepted)"},
      {"{\"a\":" + nested(128) + "}", "parse error at byte 133: JSON nested deeper than 128 levels"},
  };
  for (const auto& [text, expected] : cases) {
    const std::string refusal = refusal_of(text);
    if (expected == kSyntaxError) {
      EXPECT_TRUE(refusal.starts_with("parse error at line 1, column ")) << refusal;
      EXPECT_EQ(refusal.find("nested"), std::string::npos) << refusal;
    } else {
      EXPECT_EQ(refusal, expected) << text.substr(0, 80);
    }
  }
  // What is accepted parses as the library would, callback included.
  int keys = 0;
  Json value = parse_json_limited(R"({"a":[1,{"b":2}]})", [&](int, Json::parse_event_t event, Json&) {
    if (event == Json::parse_event_t::key) ++keys;
    return true;
  });
  EXPECT_EQ(value, Json::parse(R"({"a":[1,{"b":2}]})"));
  EXPECT_EQ(keys, 2);
}

}  // namespace
}  // namespace orvane
