#include "memory/stored_message.hpp"

#include <array>
#include <optional>

#include "text/json_string.hpp"
#include "util/json.hpp"

namespace orvane {
namespace {

constexpr std::array<std::string_view, 4> kRoles = {"system", "user", "assistant", "tool"};
constexpr std::string_view kRoleOpening = R"({"role":")";
constexpr std::string_view kContentMember = R"(,"content":)";
constexpr std::string_view kToolCallsMember = R"(,"tool_calls":)";
constexpr std::string_view kToolCallIdMember = R"(,"tool_call_id":)";

// A cursor over the text; every reader returns false when the text leaves the writer's form.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : text_(text) {}

  bool take(std::string_view literal) {
    if (!text_.substr(at_).starts_with(literal)) return false;
    at_ += literal.size();
    return true;
  }

  bool at_end() const { return at_ == text_.size(); }

  // A quoted string whose opening quote is next, decoded into `out`.
  bool string(std::string& out) {
    if (!take("\"")) return false;
    const char* at = text_.data() + at_;
    std::string_view body;
    bool escaped = false;
    if (lex_json_string<true>(at, text_.data() + text_.size(), body, escaped) != JsonStringError::kNone) return false;
    at_ = static_cast<size_t>(at - text_.data());
    append_json_string_value(out, body, escaped);
    return true;
  }

  // The text of one JSON array or object (brackets balanced outside strings); its content is
  // checked by the JSON parser afterwards.
  bool nested_value(std::string_view& out) {
    const size_t start = at_;
    if (at_ >= text_.size() || (text_[at_] != '[' && text_[at_] != '{')) return false;
    size_t depth = 0;
    bool in_string = false;
    for (; at_ < text_.size(); ++at_) {
      const char c = text_[at_];
      if (in_string) {
        if (c == '\\') ++at_;
        else if (c == '"') in_string = false;
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '[' || c == '{') ++depth;
      else if ((c == ']' || c == '}') && --depth == 0) {
        ++at_;
        out = text_.substr(start, at_ - start);
        return true;
      }
    }
    return false;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

std::optional<Message> read_writer_form(std::string_view text) {
  FastReader reader(text);
  if (!reader.take(kRoleOpening)) return std::nullopt;
  Message message;
  size_t role = 0;
  while (role < kRoles.size() && !reader.take(kRoles[role])) ++role;
  if (role == kRoles.size() || !reader.take("\"")) return std::nullopt;
  message.role = static_cast<Role>(role);
  if (reader.take(kContentMember)) {
    if (!reader.string(message.content.emplace())) return std::nullopt;
  }
  if (reader.take(kToolCallsMember)) {
    std::string_view calls;
    if (!reader.nested_value(calls)) return std::nullopt;
    // The message object is the first level: deeper calls are left to the reader to refuse.
    if (find_nesting_deeper_than(calls, kMaxJsonDepth - 1)) return std::nullopt;
    try {
      message.tool_calls = Json::parse(calls);
    } catch (const Json::exception&) {
      return std::nullopt;
    }
  }
  if (reader.take(kToolCallIdMember)) {
    if (!reader.string(message.tool_call_id.emplace())) return std::nullopt;
  }
  if (!reader.take("}") || !reader.at_end()) return std::nullopt;
  return message;
}

}  // namespace

Result<Message> read_stored_message(std::string_view text) {
  if (auto message = read_writer_form(text)) return std::move(*message);
  return message_from_json(text);
}

}  // namespace orvane
