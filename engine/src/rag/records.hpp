// The records that travel through retrieval — Document (chunker input), Chunk (the unit that is
// embedded, stored and returned) and SearchResult (one hit) — and the ranking rule that every
// vector store applies to its hits.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace orvane {

// A text to be chunked. Plain value; the chunker only reads it.
struct Document {
  std::string id;       // a fresh UUID v4 per loaded document
  std::string content;  // the full text
  Json metadata;        // {"source": name} when loaded by the engine; chunks do not carry it
};

// One piece of a document. Plain value.
struct Chunk {
  std::string id;           // a fresh UUID v4 per chunk
  std::string document_id;  // the id of the document the chunk came from
  std::string content;
  std::optional<std::vector<float>> embedding;  // absent until the embedding client fills it

  bool operator==(const Chunk&) const = default;
};

// One hit of a vector-store search: an independent copy of the stored chunk and its score
// (higher is more similar).
struct SearchResult {
  Chunk chunk;
  float score = 0.0f;
};

// Sorts `results` best first: by score descending, NaN scores after every number, stable, so
// equal scores (and the NaNs among themselves) keep the order the store produced them in.
void rank_search_results(std::vector<SearchResult>& results);

}  // namespace orvane
