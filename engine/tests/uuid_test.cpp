/*
 * Checks that 1000 calls to new_uuid_v4 give lowercase canonical version 4 text, with the variant
 * nibble 8, 9, a or b, and never repeat.
 */
#include "util/uuid.hpp"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(Uuid, CanonicalVersion4FormAndDistinct) {
  const std::regex canonical("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, canonical)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "duplicate " << id;
  }
}

}  // namespace
}  // namespace orvane
