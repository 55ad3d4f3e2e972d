/*
 * Accepts a collection name only when it has no ':'; otherwise returns the error text with the
 * name filled in.
 */
#include "rag/collection_name.hpp"

#include <string>

#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kInvalidName = "Invalid collection name '{}': a collection name must not contain ':'";

}  // namespace

Status check_collection_name(std::string_view collection) {
  if (collection.find(':') == std::string_view::npos) return Status();
  return Err(fill_template(kInvalidName, collection));
}

}  // namespace orvane
