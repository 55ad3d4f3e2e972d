// The stored chunk reader: never crashes; a chunk it reads is written back to a text that reads
// as the same chunk.
#include <cmath>
#include <string>

#include "fuzz_support.hpp"
#include "rag/chunk_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto chunk = orvane::chunk_from_json(text);
  if (!chunk.ok()) return 0;
  std::string written = orvane::chunk_to_json(*chunk);
  auto reread = orvane::chunk_from_json(written);
  FUZZ_CHECK(reread.ok());
  FUZZ_CHECK(orvane::chunk_to_json(*reread) == written);
  return 0;
}
