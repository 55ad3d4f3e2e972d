#include "rag/chunk_json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

#include "text/utf8_lossy.hpp"
#include "util/json_escape.hpp"
#include "util/text_template.hpp"

namespace orvane {
namespace {

constexpr std::string_view kEmbeddingTypeError =
    "invalid chunk JSON: member \"embedding\" must be null or an array of numbers";

// Numbers with a fraction or exponent are parsed straight to float: parsing to double first and
// rounding again misreads some shortest float texts (7.038531e-26 comes back one unit off).
using ChunkJsonValue =
    nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, float>;

// Invalid UTF-8 is written as U+FFFD, as the JSON library's replacing writer does.
void append_text_member(std::string& out, std::string_view value) {
  if (is_valid_utf8(value)) {
    append_json_string(out, value);
  } else {
    append_json_string(out, utf8_lossy(value));
  }
}

void append_float(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0.0f && std::signbit(value)) {
    out += "-0.0";  // JSON readers take a bare "-0" for the integer 0 and lose the sign
    return;
  }
  std::array<char, 32> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  (void)error;  // 32 bytes always hold the shortest form of a float
  const std::string_view text(buffer.data(), static_cast<size_t>(end - buffer.data()));
  const size_t exponent = text.find('e');
  if (exponent == std::string_view::npos) {
    out += text;
    return;
  }
  // The exponent without padding: 1e-7 and 1e10, not 1e-07 and 1e+10.
  out += text.substr(0, exponent + 1);
  std::string_view digits = text.substr(exponent + 1);
  if (digits.front() == '-') out += '-';
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  out += digits;
}

}  // namespace

std::string chunk_to_json(const Chunk& chunk) {
  std::string out;
  out.reserve(chunk.content.size() + chunk.id.size() + chunk.document_id.size() + 64 +
              (chunk.embedding ? chunk.embedding->size() * 12 : 0));
  out += "{\"id\":";
  append_text_member(out, chunk.id);
  out += ",\"document_id\":";
  append_text_member(out, chunk.document_id);
  out += ",\"content\":";
  append_text_member(out, chunk.content);
  out += ",\"embedding\":";
  if (!chunk.embedding) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (float value : *chunk.embedding) {
      if (!first) out += ',';
      first = false;
      append_float(out, value);
    }
    out += ']';
  }
  out += '}';
  return out;
}

Result<Chunk> chunk_from_json(std::string_view text) {
  // The parser keeps the last of two equal keys; the callback sees every key, so it can refuse
  // a member of the chunk object that comes twice. Depth 1 is that object's own members.
  std::set<std::string, std::less<>> seen_members;
  std::string duplicate;
  auto watch_keys = [&](int depth, ChunkJsonValue::parse_event_t event, ChunkJsonValue& parsed) {
    if (event == ChunkJsonValue::parse_event_t::key && depth == 1 && duplicate.empty()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if (!seen_members.insert(key).second) duplicate = key;
    }
    return true;
  };
  ChunkJsonValue value;
  try {
    value = ChunkJsonValue::parse(text.begin(), text.end(), watch_keys);
  } catch (const ChunkJsonValue::exception& error) {
    return Err(std::string("invalid chunk JSON: ") + json_error_text(error));
  }
  if (!value.is_object()) return Err(std::string("invalid chunk JSON: expected an object"));
  if (!duplicate.empty()) return Err(fill_template("invalid chunk JSON: duplicate member \"{}\"", duplicate));

  Chunk chunk;
  for (auto [key, field] : {std::pair{"id", &chunk.id}, std::pair{"document_id", &chunk.document_id},
                            std::pair{"content", &chunk.content}}) {
    auto member = value.find(key);
    if (member == value.end()) return Err(fill_template("invalid chunk JSON: missing member \"{}\"", key));
    if (!member->is_string()) return Err(fill_template("invalid chunk JSON: member \"{}\" must be a string", key));
    *field = std::move(member->get_ref<std::string&>());
  }
  auto embedding = value.find("embedding");
  if (embedding != value.end() && !embedding->is_null()) {
    if (!embedding->is_array()) return Err(std::string(kEmbeddingTypeError));
    std::vector<float> numbers;
    numbers.reserve(embedding->size());
    for (const ChunkJsonValue& number : *embedding) {
      if (!number.is_number()) return Err(std::string(kEmbeddingTypeError));
      numbers.push_back(number.get<float>());
    }
    chunk.embedding = std::move(numbers);
  }
  return chunk;
}

}  // namespace orvane
