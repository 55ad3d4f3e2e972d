// Native side of the pruning benchmark: reads messages (one content per line, "\n" escaped as
// "\\n") from <file>, stores them in an in-process session and prunes it to <budget> tokens.
// Prints "messages=<n> kept=<k> seconds=<s>" for the pruning call alone (the process-wide
// tokenizer is built by a warm-up call on another session first).
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "memory/in_memory_history.hpp"
#include "runtime/runtime.hpp"

using namespace orvane;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <messages file> <budget>\n", argv[0]);
    return 2;
  }
  auto runtime = std::move(Runtime::create(1).value());
  InMemoryHistory store;
  std::ifstream file(argv[1]);
  std::string line;
  std::vector<Message> messages;
  messages.push_back(Message::system("You are a helpful assistant."));
  for (size_t i = 0; std::getline(file, line); ++i) {
    std::string text;
    for (size_t k = 0; k < line.size(); ++k) {
      if (line[k] == '\\' && k + 1 < line.size() && line[k + 1] == 'n') {
        text.push_back('\n');
        ++k;
      } else {
        text.push_back(line[k]);
      }
    }
    messages.push_back(i % 2 == 0 ? Message::user(std::move(text))
                                  : Message{Role::Assistant, std::move(text), std::nullopt, std::nullopt});
  }
  const uint64_t budget = std::stoull(argv[2]);
  size_t kept = 0;
  double seconds = 0;
  std::vector<Message> warm_up = {Message::user("hello")};  // (no braced lists inside co_await: GCC 12)
  runtime->block_on([&]() -> Task<void> {
    (void)co_await store.set_history("warm-up", warm_up);
    (void)co_await store.prune_by_tokens("warm-up", 1);
    (void)co_await store.set_history("session", messages);
    auto start = std::chrono::steady_clock::now();
    auto pruned = co_await store.prune_by_tokens("session", budget);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!pruned.ok()) std::fprintf(stderr, "%s\n", pruned.error().c_str());
    kept = (co_await store.get_history("session")).value().size();
  }());
  std::printf("messages=%zu kept=%zu seconds=%.6f\n", messages.size(), kept, seconds);
  return 0;
}
