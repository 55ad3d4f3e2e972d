// The cl100k tokenizer: never crashes; the token count is the number of ids encode gives; and the
// ids spell the text again, byte for byte (special tokens as their text).
#include <string>

#include "fuzz_support.hpp"
#include "text/bpe.hpp"
#include "text/bpe_ranks.hpp"
#include "text/cl100k_table.hpp"

namespace {

const orvane::BpeRanks& ranks() {
  static const orvane::BpeRanks table = [] {
    auto parsed = orvane::BpeRanks::parse_tiktoken(orvane::cl100k_rank_table_text());
    FUZZ_CHECK(parsed.ok());
    return std::move(*parsed);
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto tokenizer = [] {
    auto created = orvane::cl100k_tokenizer();
    FUZZ_CHECK(created.ok());
    return *created;
  }();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint32_t> ids = tokenizer->encode(text);
  FUZZ_CHECK(tokenizer->count_tokens(text) == ids.size());
  std::string spelled;
  for (uint32_t id : ids) {
    if (id < ranks().size()) {
      spelled += ranks().token_bytes(id);
      continue;
    }
    bool special = false;
    for (const auto& token : orvane::Cl100kTokenizer::kSpecialTokens) {
      if (token.id == id) {
        spelled += token.text;
        special = true;
      }
    }
    FUZZ_CHECK(special);
  }
  FUZZ_CHECK(spelled == text);
  return 0;
}
