// The similarity score of the in-process vector store: cosine over the positions the query and
// the embedding have in common, every sum accumulated in 32-bit floats in increasing index order
// (so scores are reproducible bit for bit), and a kernel that scores several embeddings at once
// without changing a single addition.
#pragma once

#include <cstddef>
#include <span>

namespace orvane {

// Cosine of `query` and `embedding` over their first n = min(lengths) positions:
// dot / (sqrt(embedding squares) * sqrt(query squares)), or 0 when n is 0 or either sum of
// squares is 0. Not clamped; NaN in, NaN out.
float cosine_similarity(std::span<const float> query, std::span<const float> embedding);

// The sum of squares of the first `length` values, in index order, as cosine_similarity forms it.
float sum_of_squares(const float* values, size_t length);

// How many embeddings cosine_similarity_lanes scores together.
inline constexpr size_t kCosineLanes = 8;

// Writes to scores[k] exactly cosine_similarity(query[0..length), embeddings[k][0..length)) for
// the kCosineLanes embeddings, each at least `length` floats long. `query_squares` must be
// sum_of_squares(query, length). Each embedding's sums are accumulated in its own vector lane,
// in index order, so the results are identical to the scalar ones.
void cosine_similarity_lanes(const float* query, float query_squares, const float* const* embeddings, size_t length,
                             float* scores);

}  // namespace orvane
