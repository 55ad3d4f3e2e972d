// Reading the reply of an OpenAI-style embeddings service, {"data":[{"embedding":[…],"index":n},…]},
// straight from its bytes: replies for big documents carry millions of numbers, so no JSON tree
// is built. The whole text is still checked as JSON, and its shape as the reply's.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvane {

// One returned vector and the position of the input it belongs to.
struct StandardEmbeddingData {
  std::vector<float> embedding;
  uint64_t index = 0;
};

// The entries of "data", in reply order. Members other than "data", "embedding" and "index" are
// skipped (after checking their syntax); a number is read straight to the nearest float. On a
// syntax error or a body of another shape (missing or repeated member, wrong type, trailing
// text), returns the cause with its place, for example "missing field `index` at line 1 column 31".
Result<std::vector<StandardEmbeddingData>> parse_embedding_reply(std::string_view body);

}  // namespace orvane
