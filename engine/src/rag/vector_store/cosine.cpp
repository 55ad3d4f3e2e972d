#include "rag/vector_store/cosine.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace orvane {
namespace {

// Four floats, one per embedding: GCC lowers these to SSE on x86-64 and NEON on ARM.
typedef float Float4 __attribute__((vector_size(16)));
typedef int Int4 __attribute__((vector_size(16)));

Float4 load4(const float* values) {
  Float4 loaded;
  std::memcpy(&loaded, values, sizeof loaded);
  return loaded;
}

float finish(float dot, float query_squares, float embedding_squares, size_t length) {
  if (length == 0 || query_squares == 0.0f || embedding_squares == 0.0f) return 0.0f;
  return dot / (std::sqrt(embedding_squares) * std::sqrt(query_squares));
}

// Columns i..i+3 of four embeddings, turned so that column k holds position i+k of each.
struct Columns {
  Float4 c[4];
};

// Lanes of a and b (0-3 from a, 4-7 from b) picked by I0..I3. Clang (the fuzz build) spells the
// builtin differently.
template <int I0, int I1, int I2, int I3>
Float4 shuffle(Float4 a, Float4 b) {
#if defined(__clang__)
  return __builtin_shufflevector(a, b, I0, I1, I2, I3);
#else
  return __builtin_shuffle(a, b, Int4{I0, I1, I2, I3});
#endif
}

Columns transpose(const float* const* rows, size_t i) {
  const Float4 r0 = load4(rows[0] + i), r1 = load4(rows[1] + i), r2 = load4(rows[2] + i), r3 = load4(rows[3] + i);
  const Float4 t0 = shuffle<0, 4, 1, 5>(r0, r1);
  const Float4 t1 = shuffle<0, 4, 1, 5>(r2, r3);
  const Float4 t2 = shuffle<2, 6, 3, 7>(r0, r1);
  const Float4 t3 = shuffle<2, 6, 3, 7>(r2, r3);
  return {{shuffle<0, 1, 4, 5>(t0, t1), shuffle<2, 3, 6, 7>(t0, t1), shuffle<0, 1, 4, 5>(t2, t3),
           shuffle<2, 3, 6, 7>(t2, t3)}};
}

}  // namespace

float sum_of_squares(const float* values, size_t length) {
  float sum = 0.0f;
  for (size_t i = 0; i < length; ++i) sum += values[i] * values[i];
  return sum;
}

float cosine_similarity(std::span<const float> query, std::span<const float> embedding) {
  const size_t length = std::min(query.size(), embedding.size());
  float dot = 0.0f;
  float query_squares = 0.0f;
  float embedding_squares = 0.0f;
  for (size_t i = 0; i < length; ++i) {
    dot += query[i] * embedding[i];
    query_squares += query[i] * query[i];
    embedding_squares += embedding[i] * embedding[i];
  }
  return finish(dot, query_squares, embedding_squares, length);
}

void cosine_similarity_lanes(const float* query, float query_squares, const float* const* embeddings, size_t length,
                             float* scores) {
  static_assert(kCosineLanes == 8, "two groups of four lanes");
  // Two groups of four independent accumulators keep the adders busy; within a lane the
  // additions happen one position after the other, as in cosine_similarity.
  Float4 dot_low = {}, dot_high = {}, squares_low = {}, squares_high = {};
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    const Columns low = transpose(embeddings, i);
    const Columns high = transpose(embeddings + 4, i);
#pragma GCC unroll 4
    for (int k = 0; k < 4; ++k) {
      const float value = query[i + k];
      const Float4 q = {value, value, value, value};
      dot_low = dot_low + q * low.c[k];
      squares_low = squares_low + low.c[k] * low.c[k];
      dot_high = dot_high + q * high.c[k];
      squares_high = squares_high + high.c[k] * high.c[k];
    }
  }
  float dot[8], squares[8];
  for (int k = 0; k < 4; ++k) {
    dot[k] = dot_low[k];
    dot[k + 4] = dot_high[k];
    squares[k] = squares_low[k];
    squares[k + 4] = squares_high[k];
  }
  for (; i < length; ++i) {
    for (size_t lane = 0; lane < kCosineLanes; ++lane) {
      const float value = embeddings[lane][i];
      dot[lane] += query[i] * value;
      squares[lane] += value * value;
    }
  }
  for (size_t lane = 0; lane < kCosineLanes; ++lane) scores[lane] = finish(dot[lane], query_squares, squares[lane], length);
}

}  // namespace orvane
