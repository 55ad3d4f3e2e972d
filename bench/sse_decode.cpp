// Native side of the stream-decoding benchmark.
//   bench_sse_decode client <url> <turns>   : consumes the served stream through LLMClient
//   bench_sse_decode decoder <file> <rounds> : the decoder alone on a pre-buffered body
// Prints one machine-readable line: "chunks=<n> seconds=<s> bytes=<b>".
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "llm/llm_client.hpp"
#include "runtime/runtime.hpp"

using namespace orvane;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s client <url> <turns> | decoder <file> <rounds>\n", argv[0]);
    return 2;
  }
  std::string mode = argv[1];
  // repeat is the turn count in client mode and the round count in decoder mode; stoi throws on
  // non-numeric text.
  int repeat = std::stoi(argv[3]);
  size_t fragments = 0, bytes = 0;
  // Reset inside each branch, so runtime creation and file reading stay outside the timed span.
  auto start = std::chrono::steady_clock::now();
  if (mode == "client") {
    auto runtime = std::move(Runtime::create().value());
    LLMClient client(LLMConfig::create("bench", std::nullopt, std::nullopt, argv[2]).value());
    // Client mode counts each streamed fragment and adds its size to bytes.
    StreamCallback count = [&](const std::string& fragment) {
      ++fragments;
      bytes += fragment.size();
    };
    std::vector<Message> messages = {Message::user("go")};
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) {
      auto turn = runtime->block_on(client.send_stream_request(messages, std::nullopt, &count));
      if (!turn.ok()) {
        std::fprintf(stderr, "%s\n", turn.error().display().c_str());
        return 1;
      }
    }
  } else {
    std::ifstream file(argv[2], std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    std::string body = content.str();
    // Decoder mode only counts fragments; bytes instead grows by the whole body once per round.
    StreamCallback count = [&](const std::string&) { ++fragments; };
    constexpr size_t kRead = 16 * 1024;  // typical network read size
    start = std::chrono::steady_clock::now();
    for (int round = 0; round < repeat; ++round) {
      // A new decoder for each round, so no state carries over between rounds.
      StreamDecoder decoder(&count);
      // Slices the body into 16 KiB pieces; substr shortens the last one, e.g. 40000 bytes are fed
      // as 16384, 16384 and 7232.
      for (size_t offset = 0; offset < body.size(); offset += kRead) {
        if (!decoder.feed(std::string_view(body).substr(offset, kRead)).ok()) return 1;
      }
      decoder.finish();
      bytes += body.size();
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("chunks=%zu seconds=%.6f bytes=%zu\n", fragments, seconds, bytes);
  return 0;
}
