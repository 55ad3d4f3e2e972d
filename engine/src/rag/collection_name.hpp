// Which collection names the vector stores accept. The Redis store keeps a collection's chunks
// under "rag:<name>:", so a name with ':' would overlap another collection's keys ("a" would
// also cover "a:b"); every store refuses such names so that a collection works the same in each.
#pragma once

#include <string_view>

#include "util/result.hpp"

namespace orvane {

// Success, or "Invalid collection name '<name>': a collection name must not contain ':'".
Status check_collection_name(std::string_view collection);

}  // namespace orvane
