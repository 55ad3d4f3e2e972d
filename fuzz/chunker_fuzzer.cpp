// The recursive chunker against its invariants: it ends; every chunk is a piece of the text, at
// most chunk_size bytes unless it is one character that is longer; valid UTF-8 text gives valid
// UTF-8 chunks; and every byte other than the separators' is kept in some chunk.
// Input: chunk size byte, overlap byte, then the text.
#include <array>
#include <string>

#include "fuzz_support.hpp"
#include "rag/chunker.hpp"
#include "text/utf8.hpp"

namespace {

bool valid_utf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    auto character = orvane::decode_utf8(text, at);
    if (character.code_point == orvane::Utf8Char::kInvalidCodePoint) return false;
    at += character.length;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t chunk_size = 1 + data[0] % 64;
  const size_t overlap = data[1] % chunk_size;
  std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);

  orvane::RecursiveChunker chunker(chunk_size, overlap);
  std::vector<std::string> chunks;
  chunker.split_recursive(text, orvane::RecursiveChunker::kSeparators, chunks);

  const bool text_is_utf8 = valid_utf8(text);
  std::array<size_t, 256> in_text{}, in_chunks{};
  for (unsigned char byte : text) ++in_text[byte];
  for (const std::string& chunk : chunks) {
    FUZZ_CHECK(text.find(chunk) != std::string_view::npos);
    FUZZ_CHECK(chunk.size() <= chunk_size || orvane::decode_utf8(chunk, 0).length == chunk.size());
    if (text_is_utf8) FUZZ_CHECK(valid_utf8(chunk));
    for (unsigned char byte : chunk) ++in_chunks[byte];
  }
  for (size_t byte = 0; byte < 256; ++byte) {
    if (byte == '\n' || byte == ' ' || byte == '.') continue;  // the separators' bytes may be dropped
    FUZZ_CHECK(in_chunks[byte] >= in_text[byte]);
  }
  return 0;
}
