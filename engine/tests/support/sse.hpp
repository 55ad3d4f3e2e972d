// Builders for chat-completions event streams, as the tests' scripted model sends them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace orvane::testing {

// "data: {json}\n\n"
std::string sse_data(const Json& chunk);
// A chunk whose first choice's delta carries `text` as content.
std::string content_chunk(const std::string& text);
// One tool-call fragment; absent arguments are left out of the fragment.
Json tool_fragment(std::optional<int> index, std::optional<std::string> id, std::optional<std::string> name,
                   std::optional<std::string> arguments);
// A chunk whose first choice has an empty delta and this finish_reason.
std::string finish_chunk(const std::string& reason);
// A chunk carrying the given tool-call fragments.
std::string tool_chunk(std::vector<Json> fragments);
// A whole tool call in one fragment at `index`.
std::string tool_call_chunk(int index, const std::string& id, const std::string& name, const std::string& arguments);
// The tool-call object as the decoder builds it.
Json tool_call_object(const std::string& id, const std::string& name, const std::string& arguments);

}  // namespace orvane::testing
