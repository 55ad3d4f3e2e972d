/*
 * Reads a successful chat reply body into an assistant Message, choosing the reader by content
 * type. Event streams are fed to a StreamDecoder chunk by chunk, or line by line when a pace is
 * given; a JSON body is collected whole, size-capped, parsed and applied to a decoder as one
 * completion; any other type is refused with an excerpt. Each reader reports failure as a
 * ChatReplyFailure whose ended_early flag is set only for a stream that ended before its answer
 * did.
 */
#include "llm/chat_reply.hpp"

#include <cctype>

#include "text/utf8.hpp"
#include "text/utf8_lossy.hpp"
#include "util/json.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kStreamBufferError = "Stream buffer error: ";
constexpr size_t kExcerptCharacters = 200;
// Enough bytes for kExcerptCharacters characters, however they are encoded.
constexpr size_t kExcerptBytes = kExcerptCharacters * 4;

enum class ReplyFormat { EventStream, Json, Other };

// By the media type, without parameters and ignoring case. No type at all is read as a stream,
// as before: some servers send none.
ReplyFormat reply_format(std::string_view content_type) {
  // For "Text/Event-Stream; charset=utf-8" only "Text/Event-Stream" is kept, then lowercased and
  // trimmed to "text/event-stream".
  std::string media(content_type.substr(0, content_type.find(';')));
  for (char& c : media) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view type = media;
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  if (type.empty() || type == "text/event-stream") return ReplyFormat::EventStream;
  // Suffixed types such as application/problem+json count as JSON too.
  if (type == "application/json" || type.ends_with("+json")) return ReplyFormat::Json;
  return ReplyFormat::Other;
}

std::string excerpt(std::string_view bytes) {
  // Cuts to 800 bytes first so a large body is not decoded whole, replaces invalid UTF-8, then
  // keeps the first 200 characters.
  return std::string(utf8_prefix(utf8_lossy(bytes.substr(0, kExcerptBytes)), kExcerptCharacters));
}

// Not ended_early: the caller treats these as a failed turn, not a retryable network error.
ChatReplyFailure failed(std::string text) { return ChatReplyFailure{false, std::move(text)}; }

Task<Result<Message, ChatReplyFailure>> read_event_stream(HttpResponse& response, const StreamCallback* callback,
                                                          StreamPace* pace) {
  StreamDecoder decoder(callback);
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk.ok()) co_return Err(failed(std::string(kStreamBufferError) + chunk.error()));
    // A result holding no chunk marks the end of the body.
    if (!chunk.value()) break;
    std::string_view unread = *chunk.value();
    while (!unread.empty()) {
      // Paced, a line at a time: a line carries at most one fragment, so a consumer that is
      // behind stops the reading before it is handed more than it accepts.
      size_t line_end = pace == nullptr ? std::string_view::npos : unread.find('\n');
      // Without a pace the whole chunk is fed at once; with one, "data: a\ndata: b\n" is fed as
      // two pieces, each keeping its newline.
      size_t piece = line_end == std::string_view::npos ? unread.size() : line_end + 1;
      auto fed = decoder.feed(unread.substr(0, piece));
      if (!fed.ok()) co_return Err(failed(fed.error().payload()));
      unread.remove_prefix(piece);
      // Checked after each piece, so with a pace the reader waits for room before feeding the next
      // line.
      if (pace != nullptr && pace->behind()) co_await pace->room();
    }
  }
  if (!decoder.answer_complete()) {
    // Only this failure is marked ended_early, because the body itself arrived without a read
    // error.
    co_return Err(ChatReplyFailure{true, "error reading response body: the reply ended before the answer was complete "
                                         "(no finish_reason and no [DONE])"});
  }
  co_return decoder.finish();
}

Task<Result<Message, ChatReplyFailure>> read_whole_completion(HttpResponse& response, const StreamCallback* callback) {
  std::string body;
  while (true) {
    auto chunk = co_await response.next_chunk();
    if (!chunk.ok()) co_return Err(failed(std::string(kStreamBufferError) + chunk.error()));
    if (!chunk.value()) break;
    body.append(*chunk.value());
    // Checked after every append, so an oversized body is refused as soon as it passes
    // kMaxTurnBytes rather than after it is read whole.
    if (body.size() > kMaxTurnBytes) co_return Err(failed(std::string(kTurnTooLongError)));
  }
  Json completion;
  try {
    completion = parse_json_limited(body);
  } catch (const Json::exception& error) {
    co_return Err(failed(fill_template("API Error [{}]: the JSON reply could not be parsed ({}): {}",
                                       {response.status_text(), json_error_text(error), excerpt(body)})));
  }
  StreamDecoder decoder(callback);
  auto applied = decoder.apply_completion(completion);
  if (!applied.ok()) co_return Err(failed(applied.error().payload()));
  co_return decoder.finish();
}

// Reads no more of the body than the excerpt needs; the rest is abandoned with the response.
Task<Result<Message, ChatReplyFailure>> refuse_other_format(HttpResponse& response) {
  std::string start;
  while (start.size() < kExcerptBytes) {
    auto chunk = co_await response.next_chunk();
    // A read error or the end of the body just ends the excerpt; the refusal is reported either
    // way.
    if (!chunk.ok() || !chunk.value()) break;
    start.append(*chunk.value());
  }
  co_return Err(failed(fill_template(
      "API Error [{}]: the reply is neither an event stream nor JSON (content type '{}'): {}",
                                     {response.status_text(), utf8_lossy(response.content_type()), excerpt(start)})));
}

}  // namespace

Task<Result<Message, ChatReplyFailure>> read_chat_reply(HttpResponse& response, const StreamCallback* callback,
                                                        StreamPace* pace) {
  switch (reply_format(response.content_type())) {
    case ReplyFormat::EventStream: co_return co_await read_event_stream(response, callback, pace);
    case ReplyFormat::Json: co_return co_await read_whole_completion(response, callback);
    case ReplyFormat::Other: break;
  }
  co_return co_await refuse_other_format(response);
}

}  // namespace orvane
