// The embeddings reply reader: never crashes, and accepts only text the JSON parser accepts
// (numbers beyond a double aside, which the reader takes as infinities), with as many entries
// as the reply's "data" holds.
#include <string>

#include "fuzz_support.hpp"
#include "rag/embedding_reply.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = orvane::parse_embedding_reply(body);
  if (!reply.ok()) {
    FUZZ_CHECK(!reply.error().empty());
    return 0;
  }
  orvane::Json value;
  try {
    value = orvane::Json::parse(body);
  } catch (const orvane::Json::out_of_range&) {
    return 0;  // a number too large for the parser
  } catch (const orvane::Json::exception&) {
    FUZZ_CHECK(!"the reader accepted what the JSON parser rejects");
  }
  FUZZ_CHECK(value.is_object() && value.contains("data") && value["data"].is_array());
  FUZZ_CHECK(value["data"].size() == reply->size());
  return 0;
}
