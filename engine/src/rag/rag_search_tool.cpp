/*
 * RagSearchTool derives its name, description and argument schema from its collection name. Its
 * execute method reads "search_text", logs it, rejects a blank one, embeds it and searches the
 * store. The ranked hits become numbered sections. Every failure is returned as ordinary answer
 * text, so the model reads it instead of getting an AgentError.
 */
#include "rag/rag_search_tool.hpp"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <utility>

#include "util/console.hpp"
#include "text/utf8_lossy.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kNameTemplate = "search_{}";
constexpr std::string_view kDescriptionTemplate =
    "Searches the documents and knowledge base in the '{}' collection using semantic search. Use this tool only "
    "to find information related to {}.";
constexpr std::string_view kSearchTextDescription = "A sentence or question to search for in the '{}' documents.";
constexpr std::string_view kSearchTextKey = "search_text";


}  // namespace

// Non-finite scores return early, so their spelling is fixed here and not left to snprintf.
std::string format_similarity_score(float score) {
  if (std::isnan(score)) return "NaN";
  if (std::isinf(score)) return score > 0 ? "inf" : "-inf";
  // The float widens to double exactly; printf then rounds its exact decimal value half to even.
  char buffer[64];
  // The largest float printed with %.2f has 39 integer digits; with a sign, a point and two
  // decimals that is 43 characters, within the 64-byte buffer.
  std::snprintf(buffer, sizeof buffer, "%.2f", static_cast<double>(score));
  return buffer;
}

RagSearchTool::RagSearchTool(std::string collection, std::shared_ptr<Embedder> embedder,
                             std::shared_ptr<VectorStore> vector_store, size_t limit)
    : collection_(std::move(collection)),
      embedder_(std::move(embedder)),
      vector_store_(std::move(vector_store)),
      limit_(limit) {}

std::string RagSearchTool::name() const {
  // For example, "my-docs" becomes "search_my_docs"; no other character is changed.
  std::string name = fill_template(kNameTemplate, {collection_});
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

std::string RagSearchTool::description() const { return fill_template(kDescriptionTemplate, {collection_, collection_}); }

Json RagSearchTool::schema() const {
  Json search_text = {{"description", fill_template(kSearchTextDescription, {collection_})}, {"type", "string"}};
  return Json{{"properties", Json{{std::string(kSearchTextKey), std::move(search_text)}}},
              {"required", Json::array({std::string(kSearchTextKey)})},
              {"type", "object"}};
}

Task<Result<std::string, AgentError>> RagSearchTool::execute(Json arguments) {
  std::string query;
  // A non-object argument, or a missing or non-string "search_text", leaves the query empty, so it
  // gets the kInvalidSearchText reply below.
  if (arguments.is_object()) {
    auto member = arguments.find(kSearchTextKey);
    if (member != arguments.end() && member->is_string()) query = member->get<std::string>();
  }
  // The line is printed before the check, so blank queries are logged too.
  console::out(fill_template(kTriggeredLine, {collection_, query}));
  if (trim_unicode_space(query).empty()) co_return std::string(kInvalidSearchText);

  auto vector = co_await embedder_->embed_query(query);
  // Errors are returned as successful text, so the model sees what went wrong.
  if (!vector.ok()) co_return fill_template(kEmbeddingFailed, {vector.error()});
  auto results = co_await vector_store_->search(collection_, std::move(vector).value(), limit_);
  if (!results.ok()) co_return fill_template(kSearchFailed, {results.error()});
  if (results.value().empty()) co_return std::string(kNothingFound);

  std::string text(kResultHeader);
  // The pre-increment numbers sections from 1: scores 0.8312 and 0.5 give "SECTION 1 (Similarity
  // Score: 0.83)" and "SECTION 2 (Similarity Score: 0.50)".
  size_t section = 0;
  for (const SearchResult& result : results.value()) {
    text.append(fill_template(kResultSection,
                     {std::to_string(++section), format_similarity_score(result.score), result.chunk.content}));
  }
  co_return text;
}

}  // namespace orvane
