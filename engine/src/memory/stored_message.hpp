// Reading the message texts a store keeps. The store's own elements are in the one compact form
// append_message_json writes; reading that form directly, without building a generic JSON value
// and a parser callback, makes reading a long history several times cheaper.
#pragma once

#include <string_view>

#include "conversation/message.hpp"
#include "util/result.hpp"

namespace orvane {

// The same result as message_from_json(text), value or error text, for every input. Texts in
// the writer's form (members role, content, tool_calls, tool_call_id in that order, no
// whitespace, strings with valid escapes and valid UTF-8) are read directly; anything else is
// handed to message_from_json.
Result<Message> read_stored_message(std::string_view text);

}  // namespace orvane
