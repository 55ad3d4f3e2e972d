// The token counter behind pruning: the process-wide cl100k_base tokenizer, built on first use.
#include "memory/pruning.hpp"
#include "text/bpe.hpp"

namespace orvane {

Result<TokenCounter> pruning_token_counter() {
  auto tokenizer = cl100k_tokenizer();
  if (!tokenizer.ok()) return Err(tokenizer.error());
  return TokenCounter([shared = *tokenizer](std::string_view text) { return shared->count_tokens(text); });
}

}  // namespace orvane
