// The stream decoder's fast chunk scan against the DOM parser it stands in for: on tricky payloads
// and on seeded random chunk-shaped JSON with random byte mutations, the scan must never accept
// what the DOM parser rejects nor read other fields, and the decoder's observable outcome
// (fragments, message, error, warnings) must be the same with the fast path on and off.
#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/stream_decoder.hpp"
#include "util/json.hpp"
#include "llm/chat_chunk_scanner.hpp"

namespace orvane {
namespace {

using Parsing = StreamDecoder::ChunkParsing;

// Everything the two parsing modes must agree on for one body. The defaulted == below compares
// every member, so even a difference in the text written to standard error fails the comparison.
struct Outcome {
  std::vector<std::string> fragments;
  std::optional<std::string> error;  // the error's payload when the turn failed ...
  std::optional<Message> message;    // ... else the finished message
  std::string err;                   // standard error while decoding
  bool complete = false;             // whether the decoder saw the answer's end

  bool operator==(const Outcome&) const = default;
};

// Renders an Outcome on several lines so that a failed comparison prints the fast and DOM results
// side by side; a missing error or message shows as "-".
std::string describe(const Outcome& outcome) {
  std::string text = "fragments:";
  for (const auto& fragment : outcome.fragments) text += " [" + fragment + "]";
  text += "\nerror: " + outcome.error.value_or("-");
  text += "\nmessage: " + (outcome.message ? message_to_json(*outcome.message) : std::string("-"));
  text += "\nstderr: " + outcome.err;
  text += std::string("\ncomplete: ") + (outcome.complete ? "yes" : "no");
  return text;
}

// Feeds `body` in pieces of the given sizes (the rest in one piece), then finishes.
Outcome decode(const std::string& body, Parsing parsing, const std::vector<size_t>& piece_sizes = {}) {
  // The callback is a local that the decoder holds by address, so it has to outlive the decoder;
  // both live until this function returns.
  Outcome outcome;
  StreamCallback callback = [&](const std::string& fragment) { outcome.fragments.push_back(fragment); };
  StreamDecoder decoder(&callback, parsing);
  ::testing::internal::CaptureStderr();
  std::string_view rest = body;
  // Once one piece has failed, later pieces are not fed, so only the first error's payload is
  // recorded.
  auto feed = [&](std::string_view piece) {
    if (outcome.error) return;
    auto fed = decoder.feed(piece);
    if (!fed.ok()) outcome.error = fed.error().payload();
  };
  // Sizes are clamped to what is left. For example, a 10-byte body with sizes {3, 1, 7} is fed as
  // 3, 1 and 6 bytes, then as an empty final piece. A body longer than the sum gets its remainder
  // in that final piece instead.
  for (size_t size : piece_sizes) {
    size = std::min(size, rest.size());
    feed(rest.substr(0, size));
    rest.remove_prefix(size);
  }
  feed(rest);
  // This is read before finish(). finish() runs only when no feed failed, so error and message are
  // never both set.
  outcome.complete = decoder.answer_complete();
  if (!outcome.error) outcome.message = decoder.finish();
  outcome.err = ::testing::internal::GetCapturedStderr();
  return outcome;
}

// Decodes `body` with and without the fast path and expects the same outcome.
Outcome expect_same_outcome(const std::string& body, const std::vector<size_t>& fast_piece_sizes = {}) {
  // The DOM-only run is the reference and is always fed whole; only the fast run is split. This
  // checks that splitting and the fast scan together change nothing.
  Outcome reference = decode(body, Parsing::DomOnly);
  Outcome fast = decode(body, Parsing::Fast, fast_piece_sizes);
  // A mismatch prints the body escaped, because bodies may hold control or invalid bytes.
  EXPECT_TRUE(fast == reference) << "body: " << ::testing::PrintToString(body) << "\n-- fast --\n"
                                 << describe(fast) << "\n-- DOM --\n" << describe(reference);
  return reference;
}

// The fields the decoder reads, taken from the DOM.
ChatChunkFields dom_fields(const Json& value, std::string& content, Json& tool_calls, std::string& finish_reason) {
  // Mirrors what the decoder reads, and only that. Only the first choice is looked at. Content and
  // finish_reason count only when they are strings, and tool_calls only when it is an array.
  // Out-parameters are left untouched when their field is absent.
  ChatChunkFields fields;
  if (!value.is_object()) return fields;
  fields.is_object = true;
  // The key alone is enough: {"error":null} still sets has_error.
  fields.has_error = value.contains("error");
  auto choices = value.find("choices");
  // Stops here with only is_object and has_error set when choices is missing, not an array, empty,
  // or does not start with an object. For example, in {"choices":[1,{"delta":…}]} the second
  // element's delta is never read.
  if (choices == value.end() || !choices->is_array() || choices->empty() || !choices->front().is_object()) return fields;
  // Read before delta, so a finish reason counts even when the choice has no delta, as in
  // {"index":0,"finish_reason":"length"}.
  if (auto reason = choices->front().find("finish_reason"); reason != choices->front().end() && reason->is_string()) {
    fields.has_finish_reason = true;
    finish_reason = reason->get<std::string>();
  }
  auto delta = choices->front().find("delta");
  if (delta == choices->front().end() || !delta->is_object()) return fields;
  fields.has_delta = true;
  if (auto text = delta->find("content"); text != delta->end() && text->is_string()) {
    fields.has_content = true;
    content = text->get<std::string>();
  }
  if (auto calls = delta->find("tool_calls"); calls != delta->end() && calls->is_array()) tool_calls = *calls;
  return fields;
}

// Scans `payload`; when the scan accepts it, the DOM parser must accept it too and read the same
// fields. Returns whether the scan accepted.
bool expect_scan_agrees_with_dom(const std::string& payload) {
  // A nullopt result means the scan declined and left the payload to the DOM parser; that is
  // allowed, so nothing is checked.
  auto scanned = scan_chat_chunk(payload);
  if (!scanned) return false;
  Json value;
  // If the scan accepted something the DOM parser throws on, that is the one failure this can
  // report without field checks. It still returns true, because the scan did accept.
  try {
    value = Json::parse(payload);
  } catch (const Json::exception& error) {
    ADD_FAILURE() << "scan accepted what the DOM parser rejects (" << error.what() << "): " << ::testing::PrintToString(payload);
    return true;
  }
  std::string dom_content;
  Json dom_tool_calls;
  std::string dom_finish_reason;
  ChatChunkFields dom = dom_fields(value, dom_content, dom_tool_calls, dom_finish_reason);
  SCOPED_TRACE(::testing::PrintToString(payload));
  EXPECT_EQ(scanned->is_object, dom.is_object);
  EXPECT_EQ(scanned->has_error, dom.has_error);
  EXPECT_EQ(scanned->has_delta, dom.has_delta);
  EXPECT_EQ(scanned->has_content, dom.has_content);
  // Content is compared after escape decoding. When the scan says nothing was escaped, its raw
  // slice must already equal the decoded text, since the decoder may then use the slice as it
  // stands.
  if (scanned->has_content) {
    std::string content;
    append_decoded_json_string(content, scanned->content);
    EXPECT_EQ(content, dom_content);
    if (!scanned->content_escaped) {
      EXPECT_EQ(scanned->content, dom_content);
    }
  }
  EXPECT_EQ(scanned->has_finish_reason, dom.has_finish_reason);
  if (scanned->has_finish_reason) {
    std::string finish_reason;
    append_decoded_json_string(finish_reason, scanned->finish_reason);
    EXPECT_EQ(finish_reason, dom_finish_reason);
  }
  // An empty raw tool_calls slice must match the DOM having found no array; is_null() on the
  // untouched value stands for that.
  EXPECT_EQ(scanned->tool_calls.empty(), dom_tool_calls.is_null());
  if (!scanned->tool_calls.empty()) {
    // The scanned slice is parsed again and compared as a value, so white space inside it does not
    // matter.
    EXPECT_EQ(Json::parse(scanned->tool_calls), dom_tool_calls);
  }
  return true;
}

// A complete chunk whose first choice carries the given delta and a null finish_reason; the delta
// text is inserted verbatim.
std::string chunk_with(const std::string& delta) {
  return R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m","choices":[{"index":0,"delta":)" +
         delta + R"(,"finish_reason":null}]})";
}

TEST(ChunkScan, TrickyPayloadsAgreeWithTheDomParser) {
  // Sixty levels of nesting must still be scanned, while two hundred levels and a 400-digit
  // integer are expected to be left to the DOM parser.
  const std::string deep_array = std::string(60, '[') + std::string(60, ']');
  const std::string too_deep_array = std::string(200, '[') + std::string(200, ']');
  const std::string long_integer(400, '7');
  struct Case {
    std::string payload;
    // false means the scan must decline. It does not mean the payload is invalid JSON: the DOM
    // parser may still accept it.
    bool scanned;  // whether the fast scan is expected to be certain
  } cases[] = {
      // the usual shapes
      {chunk_with(R"({"content":"Hello"})"), true},
      {chunk_with(R"({"role":"assistant","content":""})"), true},
      {chunk_with(R"({"content":"héllo 東京 😀"})"), true},
      {chunk_with(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"f","arguments":"{\"a\":"}}]})"), true},
      {chunk_with(R"({"content":"x","tool_calls":[{"index":1,"function":{"arguments":"1}"}}]})"), true},
      {chunk_with(R"({"tool_calls":{"index":0}})"), true},
      {chunk_with(R"({"tool_calls":[]})"), true},
      // escapes
      {chunk_with(R"({"content":"q\" b\\ s\/ \b\f\n\r\t end"})"), true},
      {chunk_with(R"({"content":"nul \u0000 e \u00e9 euro \u20AC ascii \u0041"})"), true},
      {chunk_with(R"({"content":"pair \ud83d\ude00 upper \uD83D\uDE00"})"), true},
      {chunk_with(R"({"content":"lone high \ud83d"})"), false},
      {chunk_with(R"({"content":"high then ascii \ud83d\u0041"})"), false},
      {chunk_with(R"({"content":"high then text \ud83dx"})"), false},
      {chunk_with(R"({"content":"lone low \ude00"})"), false},
      {chunk_with(R"({"content":"short \u12"})"), false},
      {chunk_with(R"({"content":"bad hex \u12g4"})"), false},
      {chunk_with(R"({"content":"bad escape \x"})"), false},
      {chunk_with("{\"content\":\"raw tab \t inside\"}"), false},
      {chunk_with("{\"content\":\"raw nul " + std::string(1, '\0') + "\"}"), false},
      {chunk_with("{\"content\":\"del \x7f is fine\"}"), true},
      // invalid UTF-8 inside strings (the DOM path reads it after lossy decoding)
      {chunk_with("{\"content\":\"bad \xC3\x28\"}"), false},
      {chunk_with("{\"content\":\"overlong \xC0\xAF\"}"), false},
      {chunk_with("{\"content\":\"surrogate \xED\xA0\x80\"}"), false},
      {chunk_with("{\"content\":\"too high \xF4\x90\x80\x80\"}"), false},
      {chunk_with("{\"content\":\"cut \xE6\x9D\"}"), false},
      {"{\"choices\":[]}\xC3\xA9", false},
      // duplicate keys: the last occurrence wins at every level
      {R"({"choices":[{"delta":{"content":"first"}}],"choices":[{"delta":{"content":"second"}}]})", true},
      {R"({"choices":[{"delta":{"content":"first"}}],"choices":5})", true},
      {R"({"choices":[{"delta":{"content":"first"}}],"choices":[]})", true},
      {R"({"choices":[{"delta":{"content":"a"},"delta":{"content":"b"}}]})", true},
      {R"({"choices":[{"delta":{"content":"a"},"delta":null}]})", true},
      {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", true},
      {R"({"choices":[{"delta":{"content":"a","content":null}}]})", true},
      {R"({"choices":[{"delta":{"content":7,"content":"b"}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}],"tool_calls":[{"id":"b"}]}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"a"}],"tool_calls":"none"}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[{"id":"a","id":"b","function":{"name":"x","name":"y"}}]}}]})", true},
      // numbers
      {R"({"created":-0,"a":1e5,"b":1E+5,"c":2.5e-3,"d":0.0,"choices":[{"delta":{"content":"n"}}]})", true},
      {R"({"big":123456789012345678901234567890,"neg":-9223372036854775809,"choices":[{"delta":{"content":"n"}}]})", true},
      {R"({"tiny":1e-400,"choices":[{"delta":{"content":"n"}}]})", true},
      {R"({"huge":1e400,"choices":[{"delta":{"content":"n"}}]})", false},
      {R"({"huge":)" + long_integer + R"(,"choices":[{"delta":{"content":"n"}}]})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":-})", false},
      {R"({"a":1e})", false},
      {R"({"a":1e+})", false},
      {R"({"a":+1})", false},
      {R"({"a":-01})", false},
      {R"({"a":0x10})", false},
      {R"({"a":1.5.2})", false},
      // literals
      {R"({"a":true,"b":false,"c":null})", true},
      {R"({"a":tru})", false},
      {R"({"a":nulll})", false},
      {R"({"a":True})", false},
      // nesting
      {R"({"x":)" + deep_array + R"(,"choices":[{"delta":{"content":"deep"}}]})", true},
      {R"({"x":)" + too_deep_array + R"(,"choices":[{"delta":{"content":"deeper"}}]})", false},
      {R"({"x":)" + std::string(200, '[') + "}", false},
      // trailing garbage and broken structure
      {chunk_with(R"({"content":"a"})") + " x", false},
      {chunk_with(R"({"content":"a"})") + "{}", false},
      {chunk_with(R"({"content":"a"})") + ",", false},
      {chunk_with(R"({"content":"a"})") + std::string(1, '\0') + "junk", false},
      {R"({"choices":[{"delta":{"content":"a"}}]})" "]", false},
      {R"({"choices":[{"delta":{"content":"a"}},]})", false},
      {R"({"choices":[{"delta":{"content":"a"},}]})", false},
      {R"({"choices" [1]})", false},
      {R"({choices:[1]})", false},
      {R"({"a":1 "b":2})", false},
      {"{\"choices\":[{\"delta\":{\"content\":\"a\"}}]", false},
      {"", false},
      {"\xEF\xBB\xBF{\"choices\":[{\"delta\":{\"content\":\"bom\"}}]}", false},
      // white space between tokens: only space, tab, CR and LF
      {" {\t\"choices\" :\r[ {\"delta\" : { \"content\" :\"ws\" } } ] } ", true},
      {"{\"choices\":\f[{\"delta\":{\"content\":\"ff\"}}]}", false},
      {"{\"choices\":\v[{\"delta\":{\"content\":\"vt\"}}]}", false},
      {"{\"choices\":\xC2\xA0[{\"delta\":{\"content\":\"nbsp\"}}]}", false},
      // tops other than objects
      {"5", true},
      {"\"text\"", true},
      {"[{\"choices\":[{\"delta\":{\"content\":\"in array\"}}]}]", true},
      {"null", true},
      {"true", true},
      // choices, first element and delta of other shapes
      {R"({"choices":{"0":{"delta":{"content":"a"}}}})", true},
      {R"({"choices":[]})", true},
      {R"({"choices":[1,{"delta":{"content":"second"}}]})", true},
      {R"({"choices":[[{"delta":{"content":"nested"}}]]})", true},
      {R"({"choices":[{"index":0}]})", true},
      {R"({"choices":[{"delta":"text"}]})", true},
      {R"({"choices":[{"delta":{"content":null}}]})", true},
      {R"({"choices":[{"delta":{"content":12}}]})", true},
      {R"({"choices":[{"delta":{"content":{"text":"a"}}}]})", true},
      {R"({"choices":[{"delta":{"content":["a"]}}]})", true},
      {R"({"choices":[{"delta":{"nested":{"content":"not read"}}}]})", true},
      {R"({"delta":{"content":"not in choices"}})", true},
      // finish reasons: the first choice's last one, when it is a string
      {R"({"choices":[{"delta":{},"finish_reason":"stop"}]})", true},
      {R"({"choices":[{"index":0,"finish_reason":"length"}]})", true},
      {R"({"choices":[{"finish_reason":"st\u006fp","delta":{"content":"e"}}]})", true},
      {R"({"choices":[{"finish_reason":"stop","finish_reason":null}]})", true},
      {R"({"choices":[{"finish_reason":null,"finish_reason":"length"}]})", true},
      {R"({"choices":[{"finish_reason":"stop"}],"choices":[{"delta":{}}]})", true},
      {R"({"choices":[{"delta":{}},{"finish_reason":"stop"}]})", true},
      {R"({"choices":[{"finish_reason":7}]})", true},
      // error members
      {R"({"error":null})", true},
      {R"({"error":{"message":"boom","code":5}})", true},
      {R"({"choices":[{"delta":{"content":"a"}}],"error":"late"})", true},
      {R"({"choices":[{"delta":{"content":"a"},"error":1}]})", true},
      // escaped keys where members are looked up
      {R"({"ch\u006fices":[{"delta":{"content":"a"}}]})", false},
      {R"({"\u0065rror":1})", false},
      {R"({"choices":[{"d\u0065lta":{"content":"a"}}]})", false},
      {R"({"choices":[{"delta":{"cont\u0065nt":"a"}}]})", false},
      {R"({"usage":{"k\u0065y":1},"choices":[{"delta":{"content":"ok"}}]})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.payload));
    // Each case is first checked directly against the DOM parser, then decoded inside a stream,
    // where it must not disturb the chunks around it.
    EXPECT_EQ(expect_scan_agrees_with_dom(c.payload), c.scanned);
    // The case between two ordinary chunks, in one write and split into single bytes.
    std::string body = "data: " + chunk_with(R"({"content":"<"})") + "\n\ndata: " + c.payload + "\n\ndata: " +
                       chunk_with(R"({"content":">"})") + "\n\n";
    expect_same_outcome(body);
    // One size-1 entry per byte, so every byte is its own feed, followed by the empty final piece
    // that decode always sends.
    expect_same_outcome(body, std::vector<size_t>(body.size(), 1));
  }
}

// Each odd line is followed by a valid chunk. The decoder must treat the line the same way with
// and without the fast path, and its handling must not affect the chunk that follows.
TEST(ChunkScan, LinesAroundThePayloadDecodeAlike) {
  const std::string chunk = chunk_with(R"({"content":"c"})");
  const std::string lines[] = {
      "data: " + chunk + "\n",
      "data:" + chunk + "\r\n",
      " \t data: \t" + chunk + " \t\r\n",
      "data: " + chunk + "\x0b\x0c\n",
      "data:\xC2\xA0" + chunk + "\n",             // NBSP before the payload
      "\xE3\x80\x80" "data: " + chunk + "\n",    // ideographic space before the line
      "data: " + chunk + "\xC2\x85\n",           // NEL after the payload
      "data: " + chunk + "\xFF\n",               // an invalid byte after the payload
      "data: \xFF" + chunk + "\n",
      "data: " + chunk_with("{\"content\":\"bad \xFF byte\"}") + "\n",
      "data: " + chunk_with("{\"content\":\"cut \xF0\x9F\x98\"}") + "\n",
      "data: " + chunk_with("{\"content\":\"\xED\xBF\xBF\"}") + "\n",
      ": comment \xFF\n",
      "\t\x0b\x0c \r\n",
      "data: [DONE]  \n",
      "data:[DONE]x\n",
      "data:\n",
      "data\n",
      "DATA: " + chunk + "\n",
      "event: error\n",
      "event:\xC2\xA0" "error\n",
      "{\"error\":\"hidden\"}\n",
      "{\"hello\":1}\n",
      "retry: 10\n",
      "data: {\"error\":{\"message\":\"stop\"}}\n",
  };
  for (const auto& line : lines) {
    SCOPED_TRACE(::testing::PrintToString(line));
    std::string body = line + "data: " + chunk_with(R"({"content":"after"})") + "\n";
    expect_same_outcome(body);
    // Uneven splits of 3, 1 and 7 bytes, then the rest; these cut the "data:" prefix and
    // multi-byte sequences at different offsets.
    expect_same_outcome(body, {3, 1, 7});
  }
}

// Chunk-shaped JSON written by hand, so that it can hold what a JSON writer never produces:
// duplicate keys, odd white space, escapes of every kind, unusual numbers.
class ChunkGenerator {
 public:
  // A fixed seed gives the same sequence of payloads on every run, so a failing body can be
  // reproduced.
  explicit ChunkGenerator(uint32_t seed) : random_(seed) {}

  // One payload; `plain` tells whether it avoided everything the fast scan leaves to the DOM
  // parser (an "error" member, a lone surrogate), so that the scan must take it.
  std::string payload(bool& plain) {
    // plain_ points at the caller's flag only while this call runs, so that text(), several calls
    // deep, can clear it.
    plain = true;
    plain_ = &plain;
    std::string out = "{";
    std::vector<std::string> members = {member("id", string_value("chatcmpl-" + std::to_string(random_() % 1000))),
                                        member("object", "\"chat.completion.chunk\""),
                                        member("created", number()), member("model", string_value("gpt-4o")),
                                        member("choices", choices())};
    // About one payload in ten gets a usage member, and one in twenty a second choices member,
    // whose contents then win over the first.
    if (chance(10)) members.push_back(member("usage", R"({"prompt_tokens":)" + number() + "}"));
    if (chance(5)) members.push_back(member("choices", choices()));
    if (chance(3)) {
      // Any error member makes the payload non-plain, even a null one, because the fast scan
      // leaves error members to the DOM parser.
      members.push_back(member("error", chance(50) ? "null" : R"({"message":)" + string_value("quota") + "}"));
      plain = false;
    }
    // The shuffle leaves the last member in place, so whatever was pushed last stays at the end. A
    // duplicate choices member therefore follows the original unless an error member was pushed
    // after it.
    std::shuffle(members.begin(), members.end() - 1, random_);
    // Optional white space goes around every member, and the separating comma is added only from
    // the second member on.
    for (size_t i = 0; i < members.size(); ++i) out += (i ? "," : "") + space() + members[i] + space();
    return out + "}";
  }

  // Flips, deletes or inserts a few bytes.
  std::string mutate(std::string text) {
    // JSON punctuation, number and literal characters, white space, NUL, DEL and a few high bytes.
    // Mutations drawn from this list are far more likely to land on a case the scanner must decide
    // than uniform random bytes.
    static const char kInteresting[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', '1', 'e', 'E', '-', '+', '.', ' ',
                                        'u', 'n', 't', '\t', '\r', '\n', '\0', '\x7f', '\x80', '\xC3', '\xED', '\xFF'};
    int count = 1 + static_cast<int>(random_() % 3);
    for (int i = 0; i < count && !text.empty(); ++i) {
      size_t at = random_() % text.size();
      // Half of the edits use a byte from the list above, and the other half use any of the 256
      // byte values.
      char byte = chance(50) ? kInteresting[random_() % sizeof kInteresting] : static_cast<char>(random_() % 256);
      switch (random_() % 3) {
        case 0: text[at] = byte; break;
        case 1: text.erase(at, 1); break;
        default: text.insert(at, 1, byte); break;
      }
    }
    return text;
  }

  // True when the draw modulo 100 falls below percent; for example, chance(10) holds for 10 of the
  // 100 residues.
  bool chance(int percent) { return static_cast<int>(random_() % 100) < percent; }
  // Exposes raw draws so the test's event counts and piece sizes come from the same seeded stream
  // as the payloads.
  uint32_t next() { return random_(); }

 private:
  // Returns nothing 92% of the time. Otherwise it returns one of five strings made only of space,
  // tab, CR and LF, the four characters JSON allows between tokens.
  std::string space() {
    static const char* const kSpaces[] = {" ", "\t", "\r", "  ", "\r\n"};
    return chance(8) ? kSpaces[random_() % 5] : "";
  }

  // The key is quoted but not escaped, so only plain keys may be passed in.
  std::string member(const std::string& key, const std::string& value) {
    return "\"" + key + "\"" + space() + ":" + space() + value;
  }

  // About 4% of the time choices is an empty array or an object rather than a list of choices.
  // Otherwise it holds one choice, or two in 15% of cases, and about 3% of elements are numbers,
  // not objects.
  std::string choices() {
    if (chance(4)) return chance(50) ? "[]" : "{}";
    std::string out = "[";
    int count = chance(85) ? 1 : 2;
    for (int i = 0; i < count; ++i) {
      if (i) out += ",";
      out += space();
      if (chance(3)) {
        out += number();
        continue;
      }
      std::vector<std::string> members = {member("index", std::to_string(i)), member("delta", delta()),
                                          member("finish_reason", chance(90) ? "null" : "\"stop\"")};
      // When a second delta is added, the shuffle below skips the last slot, so the duplicate
      // stays last and is the one that wins.
      if (chance(4)) members.push_back(member("delta", delta()));
      std::shuffle(members.begin(), members.end() - (members.size() > 3 ? 1 : 0), random_);
      out += "{";
      for (size_t m = 0; m < members.size(); ++m) out += (m ? "," : "") + members[m];
      out += "}" + space();
    }
    return out + "]";
  }

  // About 3% of deltas are null or a string. Otherwise content is a string 75% of the time, null
  // or a number 10% of the time, and absent otherwise. Rarer extras are a second content and one
  // or two tool_calls members.
  std::string delta() {
    if (chance(3)) return chance(50) ? "null" : "\"text\"";
    std::vector<std::string> members;
    if (chance(20)) members.push_back(member("role", "\"assistant\""));
    int kind = static_cast<int>(random_() % 100);
    if (kind < 75) members.push_back(member("content", string_value(text())));
    else if (kind < 85) members.push_back(member("content", chance(50) ? "null" : number()));
    if (chance(5)) members.push_back(member("content", string_value(text())));
    if (chance(15)) members.push_back(member("tool_calls", tool_calls()));
    if (chance(2)) members.push_back(member("tool_calls", tool_calls()));
    std::string out = "{";
    for (size_t m = 0; m < members.size(); ++m) out += (m ? "," : "") + members[m];
    return out + "}";
  }

  std::string tool_calls() {
    // About 5% of the time this is "{}", which is not an array and so must not be read as tool
    // calls.
    if (chance(5)) return "{}";
    std::string out = "[";
    // Zero to two calls. Zero gives "[]", an empty array the DOM still reads as present.
    int count = static_cast<int>(random_() % 3);
    for (int i = 0; i < count; ++i) {
      std::vector<std::string> members;
      if (chance(85)) members.push_back(member("index", chance(90) ? std::to_string(random_() % 3) : number()));
      if (chance(40)) members.push_back(member("id", string_value("call_" + std::to_string(random_() % 4))));
      if (chance(40)) members.push_back(member("type", "\"function\""));
      std::string function = "{";
      if (chance(50)) function += member("name", string_value(chance(50) ? "get_weather" : "get_time"));
      // The comma is added only when a name came first, that is, when the object text is longer
      // than the opening brace alone.
      if (chance(80)) function += std::string(function.size() > 1 ? "," : "") + member("arguments", string_value(text()));
      members.push_back(member("function", function + "}"));
      std::shuffle(members.begin(), members.end(), random_);
      out += i ? "," : "";
      out += "{";
      for (size_t m = 0; m < members.size(); ++m) out += (m ? "," : "") + members[m];
      out += "}";
    }
    return out + "]";
  }

  std::string number() {
    static const char* const kNumbers[] = {"0", "-0", "7", "-12", "1700000000", "3.25", "-0.5", "1e5", "2E-3", "6.02e+23",
                                           "18446744073709551615", "18446744073709551616", "-9223372036854775809",
                                           "1e-400", "0.000001"};
    // The table covers negative zero, fractions, exponents and integers of twenty digits or more;
    // the index is taken modulo the table's length.
    return kNumbers[random_() % (sizeof kNumbers / sizeof kNumbers[0])];
  }

  // Quotes without escaping; every body passed in must already be valid JSON string content.
  std::string string_value(const std::string& body) { return "\"" + body + "\""; }

  // A string body: plain and non-ASCII text with escapes of every kind.
  std::string text() {
    static const char* const kPieces[] = {"Hel", "lo", " ", "wörld", " 東京", " 😀", "\\n", "\\\"", "\\\\", "\\/",
                                          "\\t", "\\b\\f\\r", "\\u00e9", "\\u0000", "\\u4E2D", "\\ud83d\\ude00",
                                          "\\uD834\\uDD1E", "{\\\"a\\\":1}", "\x7f"};
    std::string out;
    int count = static_cast<int>(random_() % 6);
    for (int i = 0; i < count; ++i) out += kPieces[random_() % (sizeof kPieces / sizeof kPieces[0])];
    // In about 1% of texts, a lone surrogate escape is added at the end. The fast scan leaves
    // those to the DOM parser, so the payload stops being plain.
    if (chance(1)) {
      out += chance(50) ? "\\ud800" : "\\udfff";
      *plain_ = false;
    }
    return out;
  }

  // Every random choice above draws from this one engine, so the order of calls fixes which
  // payloads a seed yields.
  std::mt19937 random_;
  // Null outside payload(). text() writes through it, so text() may run only while a payload is
  // being built.
  bool* plain_ = nullptr;
};

TEST(ChunkScan, RandomChunksAndMutationsDecodeAlike) {
  // The seed is printed in the trace of every failing body so the run can be repeated.
  constexpr uint32_t kSeed = 20240611;
  constexpr int kBodies = 3000;
  ChunkGenerator generator(kSeed);
  int scanned_plain = 0, plain = 0;
  for (int body_index = 0; body_index < kBodies; ++body_index) {
    std::string body;
    int events = 1 + static_cast<int>(generator.next() % 4);
    for (int e = 0; e < events; ++e) {
      bool is_plain = false;
      std::string payload = generator.payload(is_plain);
      bool mutate_line = false;
      // Half of the payloads are disturbed. One in five of those disturbs the whole line,
      // including the "data:" prefix and the blank line, instead of the payload. Either way the
      // payload no longer counts as plain, even when the payload itself is left intact.
      if (generator.chance(50)) {
        mutate_line = generator.chance(20);  // the "data:" prefix and line ends too
        if (!mutate_line) payload = generator.mutate(std::move(payload));
        is_plain = false;
      }
      // The scan is checked on the payload as written. A line mutation is applied only afterwards,
      // to the stream copy.
      bool was_scanned = expect_scan_agrees_with_dom(payload);
      if (is_plain) {
        ++plain;
        scanned_plain += was_scanned ? 1 : 0;
        // A payload that avoids everything the scan leaves to the DOM parser must go through the
        // fast path, otherwise the fast path would go untested.
        EXPECT_TRUE(was_scanned) << ::testing::PrintToString(payload);
      }
      std::string line = "data: " + payload + "\n\n";
      body += mutate_line ? generator.mutate(std::move(line)) : line;
    }
    std::vector<size_t> pieces;
    // Random pieces of 1 to 300 bytes until the body is covered; the last piece may overrun, and
    // decode clamps it.
    for (size_t covered = 0; covered < body.size();) {
      pieces.push_back(1 + generator.next() % 300);
      covered += pieces.back();
    }
    SCOPED_TRACE("seed " + std::to_string(kSeed) + ", body " + std::to_string(body_index));
    expect_same_outcome(body, pieces);
    // Stops at the first failing body so the log shows one readable failure.
    if (::testing::Test::HasFailure()) break;  // one readable failure, not thousands
  }
  // Checks that the generator still produces many plain payloads, counted across all bodies, so
  // that the equality below tests something.
  EXPECT_GT(plain, kBodies / 2);
  EXPECT_EQ(scanned_plain, plain);
}

}  // namespace
}  // namespace orvane
