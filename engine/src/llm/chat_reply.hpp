// Reading the body of a 2xx chat reply into the assistant turn, chosen by the reply's content
// type: an event stream (or a reply without a content type) through the StreamDecoder; JSON as
// one whole completion, from a server that ignored "stream": true; anything else (an HTML page
// from a proxy, say) refused, naming the type and the body's first 200 characters, so that it
// never passes for an empty answer.
#pragma once

#include <string>

#include "conversation/message.hpp"
#include "llm/stream_decoder.hpp"
#include "llm/stream_pace.hpp"
#include "net/http_client.hpp"
#include "runtime/asio.hpp"
#include "util/result.hpp"

namespace orvane {

struct ChatReplyFailure {
  // The stream ended cleanly before the answer was complete (no finish_reason, no [DONE]): a
  // network failure of this attempt, which the caller may retry. Otherwise the turn has failed.
  bool ended_early = false;
  std::string text;  // the turn's Internal error text, or the network error text when ended_early
};

// `pace` (may be null) holds the reading of an event stream back while the callback's consumer
// is behind.
Task<Result<Message, ChatReplyFailure>> read_chat_reply(HttpResponse& response, const StreamCallback* callback,
                                                        StreamPace* pace = nullptr);

}  // namespace orvane
