// The simple lower-case mapping, on texts whose expected form is written out.
#include "text/lower_case.hpp"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(LowerCase, MapsEveryScriptByTheSimpleMapping) {
  const struct {
    std::string_view text;
    std::string_view lowered;
  } cases[] = {
      {"", ""},
      {"Hello, WORLD 42", "hello, world 42"},
      {"ǄԱＡΆ", "ǆաａά"},                 // titlecase digraph, Armenian, full-width, Greek with tonos
      {"ÀÉÎÕÜ ŸŹ", "àéîõü ÿź"},
      {"ΣΑΣ", "σασ"},                       // no final-sigma rule: each character on its own
      {"İ", "i"},                           // the simple mapping, not i + combining dot
      {"ẞ K Å", "ß k å"},                   // capital sharp s, Kelvin sign, Angstrom sign
      {"ⅫⒶ", "ⅻⓐ"},                         // Roman numeral, circled letter
      {"𐐀𞤀", "𐐨𞤢"},                         // Deseret, Adlam (four-byte sequences)
      {"ß ǅ ǆ x", "ß ǆ ǆ x"},               // lower case and titlecase
      {"A\xff" "B\xc3", "a\xff" "b\xc3"},   // stray bytes stay as they are
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.text), c.lowered) << c.text;
}

}  // namespace
}  // namespace orvane
