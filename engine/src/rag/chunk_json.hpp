// The JSON form of a Chunk, as the Redis vector store keeps it in a hash field and reads it back:
// {"id":…,"document_id":…,"content":…,"embedding":[…]|null}, compact, members in that order.
#pragma once

#include <string>
#include <string_view>

#include "rag/records.hpp"
#include "util/result.hpp"

namespace orvane {

// The compact JSON text of `chunk`. Each embedding value is written as the shortest decimal text
// that reads back as the same 32-bit float (0.1f as 0.1; negative zero as -0.0, since JSON
// readers take "-0" for the integer 0); a non-finite value and an absent embedding are written
// as null. Invalid UTF-8 in the strings is written as U+FFFD. Never fails.
std::string chunk_to_json(const Chunk& chunk);

// Reads a chunk from its JSON text. Members may come in any order and unknown ones are ignored;
// "id", "document_id" and "content" must be strings; "embedding" may be missing or null (absent)
// or an array of numbers. A member given twice, a missing member, a wrong type or malformed JSON
// yields an error text.
Result<Chunk> chunk_from_json(std::string_view text);

}  // namespace orvane
