// The token counter behind pruning. Until the cl100k_base tokenizer is part of the library,
// pruning of a non-empty history reports that it is unavailable and leaves the history alone.
#include "memory/pruning.hpp"

namespace orvane {
namespace {

constexpr const char* kTokenizerUnavailable = "tokenizer not available";

}  // namespace

Result<TokenCounter> pruning_token_counter() { return Err(kTokenizerUnavailable); }

}  // namespace orvane
