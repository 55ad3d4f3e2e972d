// A chat reply body through the stream decoder: whole with the fast chunk scan, whole with the DOM
// parser only, and in the pieces the input chooses with the fast scan. All three must stream the
// same fragments, warn the same, fail the same and assemble the same message and tool calls.
// Input: one byte N, then N piece lengths, then the body.
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "llm/stream_decoder.hpp"

namespace {

using orvane::Message;
using orvane::StreamCallback;
using orvane::StreamDecoder;

struct Outcome {
  std::vector<std::string> fragments;
  std::optional<std::string> error;
  std::optional<Message> message;
  std::string warnings;
  bool complete = false;
  bool operator==(const Outcome&) const = default;
};

Outcome decode(const std::vector<std::string_view>& pieces, StreamDecoder::ChunkParsing parsing) {
  Outcome outcome;
  StreamCallback callback = [&](const std::string& fragment) { outcome.fragments.push_back(fragment); };
  StreamDecoder decoder(&callback, parsing);
  orvane::fuzz::StderrCapture capture;
  for (std::string_view piece : pieces) {
    auto fed = decoder.feed(piece);
    if (!fed.ok()) {
      outcome.error = fed.error().display();
      break;
    }
  }
  outcome.complete = decoder.answer_complete();
  if (!outcome.error) outcome.message = decoder.finish();
  outcome.warnings = capture.text();
  return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orvane::fuzz::SplitInput input = orvane::fuzz::read_split_input(data, size);

  const std::vector<std::string_view> whole{input.bytes};
  Outcome reference = decode(whole, StreamDecoder::ChunkParsing::DomOnly);
  Outcome fast = decode(whole, StreamDecoder::ChunkParsing::Fast);
  FUZZ_CHECK(fast == reference);
  Outcome split = decode(input.pieces, StreamDecoder::ChunkParsing::Fast);
  FUZZ_CHECK(split == reference);
  return 0;
}
