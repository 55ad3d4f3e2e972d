#include "llm/stream_decoder.hpp"

#include <cstring>

#include "util/console.hpp"
#include "llm/chat_chunk_scanner.hpp"
#include "text/json_string.hpp"
#include "text/utf8_lossy.hpp"

namespace orvane {
namespace {

constexpr std::string_view kApiStreamError = "API stream error: ";
constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kDoneMarker = "[DONE]";

// The ASCII part of the white space that trim_unicode_space removes.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The length of the first line of `bytes` with its ending (CR, LF, or the CR of a CR LF, whose LF
// then reads as an empty line), or npos when no line ends in `bytes`.
size_t first_line_length(std::string_view bytes) {
  const auto* line_feed = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
  const size_t searched = line_feed != nullptr ? static_cast<size_t>(line_feed - bytes.data()) : bytes.size();
  if (const void* carriage_return = std::memchr(bytes.data(), '\r', searched); carriage_return != nullptr) {
    return static_cast<size_t>(static_cast<const char*>(carriage_return) - bytes.data()) + 1;
  }
  return line_feed != nullptr ? searched + 1 : std::string_view::npos;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c = {}, std::string_view d = {},
                   std::string_view e = {}) {
  std::string text;
  text.reserve(a.size() + b.size() + c.size() + d.size() + e.size());
  text.append(a).append(b).append(c).append(d).append(e);
  return text;
}

}  // namespace

Result<void, AgentError> StreamDecoder::feed(std::string_view bytes) {
  // Complete lines are decoded straight from `bytes`; only an unfinished line is copied.
  if (!line_buffer_.empty() && !bytes.empty()) {
    const size_t line_length = first_line_length(bytes);
    if (line_length != std::string_view::npos) {
      line_buffer_.append(bytes.substr(0, line_length));
      bytes.remove_prefix(line_length);
      auto handled = handle_line(line_buffer_);
      line_buffer_.clear();
      if (!handled.ok()) return handled;
    } else {
      line_buffer_.append(bytes);
      bytes = {};
    }
  }
  while (!bytes.empty()) {
    const size_t line_length = first_line_length(bytes);
    if (line_length == std::string_view::npos) break;
    auto handled = handle_line(bytes.substr(0, line_length));
    if (!handled.ok()) return handled;
    bytes.remove_prefix(line_length);
  }
  line_buffer_.append(bytes);
  if (line_buffer_.size() > kMaxStreamLineBytes) {
    line_buffer_.clear();
    return Err(AgentError::internal(
        "Stream buffer error: a stream line grew beyond the 16 MiB limit (16777216 bytes) without a line feed"));
  }
  return {};
}

Result<void, AgentError> StreamDecoder::handle_line(std::string_view raw_line) {
  if (!(fast_ && handle_line_fast(raw_line))) {
    if (auto handled = handle_line_slow(raw_line); !handled.ok()) return handled;
  }
  if (turn_bytes_ > kMaxTurnBytes) return Err(AgentError::internal(std::string(kTurnTooLongError)));
  return {};
}

Result<void, AgentError> StreamDecoder::handle_line_slow(std::string_view raw_line) {
  std::string decoded;
  std::string_view line = raw_line;
  if (!is_valid_utf8(raw_line)) {
    decoded = utf8_lossy(raw_line);
    line = decoded;
  }
  line = trim_unicode_space(line);
  if (line.empty() || line.front() == ':') return {};
  if (line.starts_with("event:")) {
    if (trim_unicode_space(line.substr(6)) == "error") {
      console::err("\n[API NOTICE] The server sent an error event! Reading error details...\n");
    }
    return {};
  }
  if (line.starts_with(kDataPrefix)) return handle_data(trim_unicode_space(line.substr(kDataPrefix.size())));
  if (line.front() == '{') {
    try {
      Json value = parse_json_limited(line);
      if (value.is_object()) {
        if (value.contains("error")) {
          return Err(AgentError::internal(concat("Hidden stream error detected: ", dump_compact(value))));
        }
      }
    } catch (const Json::exception&) {
    }
    console::err(concat("\n[SYSTEM WARNING] Unexpected data format received: ", line, "\n"));
    return {};
  }
  console::err(concat("\n[SYSTEM WARNING] Not JSON and not in data format. Skipping: ", line, "\n"));
  return {};
}

// Blank lines, comments and the common "data:" chunk, decoded from the raw bytes without a DOM.
// Returns false, having changed nothing, for every line it is not sure about; the general path
// then decodes that line. Only ASCII white space is trimmed here: a line with other white space
// (or invalid UTF-8) at either end of its payload leaves a non-ASCII byte there, which the scanner
// rejects. So every line taken is valid UTF-8 throughout and lossy decoding would not change it.
bool StreamDecoder::handle_line_fast(std::string_view raw_line) {
  size_t begin = 0, end = raw_line.size();
  while (begin < end && is_ascii_space(raw_line[begin])) ++begin;
  if (begin == end || raw_line[begin] == ':') return true;
  if (raw_line.compare(begin, kDataPrefix.size(), kDataPrefix) != 0) return false;
  begin += kDataPrefix.size();
  while (end > begin && is_ascii_space(raw_line[end - 1])) --end;
  while (begin < end && is_ascii_space(raw_line[begin])) ++begin;
  std::string_view payload = raw_line.substr(begin, end - begin);
  if (payload == kDoneMarker) {
    answer_complete_ = true;
    return true;
  }

  auto fields = scan_chat_chunk(payload);
  // The general path words the diagnostics and decodes the rare escaped finish reason.
  if (!fields || fields->has_error || fields->finish_reason_escaped) return false;
  Json calls;  // stays null (no allocation) for the usual chunk without tool calls
  if (!fields->tool_calls.empty()) {
    try {
      calls = parse_json_limited(fields->tool_calls);
    } catch (const Json::exception&) {
      return false;
    }
  }
  if (fields->has_finish_reason) note_finish_reason(fields->finish_reason);
  if (!fields->is_object || !fields->has_delta) return true;
  if (fields->has_content) {
    fragment_.clear();
    if (fields->content_escaped) append_decoded_json_string(fragment_, fields->content);
    else fragment_.append(fields->content);
    append_text(fragment_);
  }
  if (calls.is_array()) {
    for (const auto& fragment : calls) apply_tool_fragment(fragment);
  }
  return true;
}

Result<void, AgentError> StreamDecoder::handle_data(std::string_view payload) {
  if (payload == kDoneMarker) {  // the body's end, not this marker, ends the turn
    answer_complete_ = true;
    return {};
  }
  Json chunk;
  try {
    chunk = parse_json_limited(payload);
  } catch (const Json::exception& error) {
    console::err(concat("\n[SYSTEM WARNING] Could not parse the incoming stream chunk: ", json_error_text(error),
                        ". Data: ", payload, "\n"));
    return {};
  }
  if (chunk.is_object()) {
    if (auto error = chunk.find("error"); error != chunk.end()) {
      return Err(AgentError::internal(concat(kApiStreamError, dump_compact(*error))));
    }
  }
  apply_chunk(chunk);
  return {};
}

void StreamDecoder::apply_chunk(const Json& chunk) {
  if (!chunk.is_object()) return;
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
  const Json& first = choices->front();
  if (!first.is_object()) return;
  if (auto reason = first.find("finish_reason"); reason != first.end() && reason->is_string()) {
    note_finish_reason(reason->get_ref<const std::string&>());
  }
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return;
  if (auto content = delta->find("content"); content != delta->end() && content->is_string()) {
    append_text(content->get_ref<const std::string&>());
  }
  if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) {
    for (const auto& fragment : *calls) apply_tool_fragment(fragment);
  }
}

void StreamDecoder::apply_tool_fragment(const Json& fragment) {
  if (!fragment.is_object()) return;
  uint64_t provider_index = 0;
  // Non-negative integers parse as unsigned; anything else counts as index 0.
  if (auto index = fragment.find("index"); index != fragment.end() && index->is_number_unsigned()) {
    provider_index = index->get<uint64_t>();
  }
  auto redirected = index_redirects_.find(provider_index);
  uint64_t target = redirected != index_redirects_.end() ? redirected->second : provider_index;

  // An id names its call: a known id routes the fragment to that call; a new id arriving where
  // another call is already identified starts a new call after the last one. An empty id names
  // nothing: its fragment continues the entry at its index.
  bool repeated_id = false;
  if (auto id = fragment.find("id"); id != fragment.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) {
    const auto& id_text = id->get_ref<const std::string&>();
    if (auto known = entry_by_id_.find(id_text); known != entry_by_id_.end()) {
      target = known->second;
      repeated_id = true;
    } else {
      auto existing = tool_calls_.find(target);
      if (existing != tool_calls_.end() && !existing->second.id.empty()) {
        target = tool_calls_.rbegin()->first + 1;
        index_redirects_[provider_index] = target;
      }
      ToolCallParts& entry = tool_calls_[target];
      entry.id.append(id_text);
      turn_bytes_ += id_text.size();
      entry_by_id_.emplace(entry.id, target);
    }
  }
  ToolCallParts& entry = tool_calls_[target];
  if (auto function = fragment.find("function"); function != fragment.end() && function->is_object()) {
    if (auto name = function->find("name"); name != function->end() && name->is_string()) {
      const auto& name_text = name->get_ref<const std::string&>();
      if (!(repeated_id && name_text == entry.name)) {
        entry.name.append(name_text);
        turn_bytes_ += name_text.size();
      }
    }
    if (auto arguments = function->find("arguments"); arguments != function->end() && arguments->is_string()) {
      entry.arguments.append(arguments->get_ref<const std::string&>());
      turn_bytes_ += arguments->get_ref<const std::string&>().size();
    }
  }
}

void StreamDecoder::append_text(const std::string& fragment) {
  full_text_.append(fragment);
  turn_bytes_ += fragment.size();
  if (callback_ != nullptr && *callback_) (*callback_)(fragment);
}

void StreamDecoder::note_finish_reason(std::string_view reason) {
  answer_complete_ = true;
  if (reason == "length") cut_off_ = true;
}

Result<void, AgentError> StreamDecoder::apply_completion(const Json& completion) {
  if (!completion.is_object()) return {};
  if (auto error = completion.find("error"); error != completion.end()) {
    return Err(AgentError::internal(concat(kApiStreamError, dump_compact(*error))));
  }
  answer_complete_ = true;  // nothing more is coming: the whole answer is here
  auto choices = completion.find("choices");
  if (choices == completion.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) {
    return {};
  }
  const Json& first = choices->front();
  if (auto reason = first.find("finish_reason"); reason != first.end() && reason->is_string()) {
    note_finish_reason(reason->get_ref<const std::string&>());
  }
  auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return {};
  if (auto content = message->find("content"); content != message->end() && content->is_string()) {
    append_text(content->get_ref<const std::string&>());
  }
  auto calls = message->find("tool_calls");
  if (calls == message->end() || !calls->is_array()) return {};
  uint64_t index = 0;
  for (const Json& call : *calls) {
    if (!call.is_object()) continue;
    ToolCallParts& entry = tool_calls_[index++];
    if (auto id = call.find("id"); id != call.end() && id->is_string()) entry.id = id->get<std::string>();
    if (auto function = call.find("function"); function != call.end() && function->is_object()) {
      if (auto name = function->find("name"); name != function->end() && name->is_string()) {
        entry.name = name->get<std::string>();
      }
      // Some servers send the arguments as a JSON object rather than its text.
      if (auto arguments = function->find("arguments"); arguments != function->end() && !arguments->is_null()) {
        entry.arguments = arguments->is_string() ? arguments->get<std::string>() : dump_compact(*arguments);
      }
    }
    turn_bytes_ += entry.id.size() + entry.name.size() + entry.arguments.size();
  }
  if (turn_bytes_ > kMaxTurnBytes) return Err(AgentError::internal(std::string(kTurnTooLongError)));
  return {};
}

Message StreamDecoder::finish() {
  line_buffer_.clear();  // a last line without a line feed is not processed
  if (cut_off_) {
    console::err("\n[API NOTICE] The model's answer was cut off: the server ended the turn with finish_reason "
                 "\"length\" (its reply-length limit).\n");
  }
  Message message;
  message.role = Role::Assistant;
  if (tool_calls_.empty()) {
    message.content = std::move(full_text_);
    return message;
  }
  Json calls = Json::array();
  for (auto& [index, parts] : tool_calls_) {
    Json call = Json::object();
    call["id"] = parts.id.empty() ? std::string("call_local_") + std::to_string(index) : std::move(parts.id);
    call["type"] = "function";
    call["function"] = Json{{"name", std::move(parts.name)}, {"arguments", std::move(parts.arguments)}};
    calls.push_back(std::move(call));
  }
  message.tool_calls = std::move(calls);
  if (!trim_unicode_space(full_text_).empty()) message.content = std::move(full_text_);
  return message;
}

}  // namespace orvane
