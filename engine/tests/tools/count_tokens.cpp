// Test tool for golden comparisons with the reference tokenizer (tests/test_tokenizer.py).
//
//   count_tokens            reads texts from stdin, each framed as "<byte length>\n<bytes>", and prints one
//                           line per text: its token count
//   count_tokens --ids      the same, printing the token ids separated by spaces
//   count_tokens --classes  prints the split pattern's class of every code point 0..10FFFF, one letter each
//                           (L letter, N number, S white space, O other; surrogates print O)
#include <cstdio>
#include <string>
#include <string_view>

#include "text/bpe.hpp"
#include "text/char_class.hpp"
#include "util/console.hpp"

namespace {

constexpr std::string_view kUsage = "usage: count_tokens [--ids | --classes] < framed texts\n";
constexpr std::string_view kBadFrame = "count_tokens: malformed frame header\n";
constexpr std::string_view kShortFrame = "count_tokens: input ends inside a text\n";
constexpr std::string_view kTokenizerFailed = "count_tokens: Could not initialize the tokenizer: ";
constexpr size_t kFlushSize = 1 << 16;

void flush_if_large(std::string& output) {
  if (output.size() >= kFlushSize) {
    orvane::console::out(output);
    output.clear();
  }
}

int print_classes() {
  const orvane::CharClassTable& table = orvane::CharClassTable::instance();
  constexpr char kLetters[] = {'O', 'L', 'N', 'S', 'S'};  // CR and LF are white space to the pattern
  std::string output;
  for (char32_t code_point = 0; code_point <= 0x10FFFF; ++code_point) {
    output.push_back(kLetters[static_cast<int>(table.of(code_point))]);
    flush_if_large(output);
  }
  output.push_back('\n');
  orvane::console::out(output);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc > 2 || (!mode.empty() && mode != "--ids" && mode != "--classes")) {
    orvane::console::err(kUsage);
    return 2;
  }
  if (mode == "--classes") return print_classes();

  auto tokenizer = orvane::cl100k_tokenizer();
  if (!tokenizer) {
    orvane::console::err(std::string(kTokenizerFailed) + tokenizer.error() + "\n");
    return 1;
  }
  std::string output;
  std::string text;
  while (true) {
    std::string header;
    int c;
    while ((c = std::getchar()) != EOF && c != '\n') header.push_back(static_cast<char>(c));
    if (c == EOF && header.empty()) break;
    size_t length = 0;
    if (c == EOF || header.empty() || header.find_first_not_of("0123456789") != std::string::npos) {
      orvane::console::err(kBadFrame);
      return 1;
    }
    length = std::stoull(header);
    text.resize(length);
    if (std::fread(text.data(), 1, length, stdin) != length) {
      orvane::console::err(kShortFrame);
      return 1;
    }
    if (mode == "--ids") {
      bool first = true;
      for (uint32_t id : (*tokenizer)->encode(text)) {
        if (!first) output.push_back(' ');
        output += std::to_string(id);
        first = false;
      }
    } else {
      output += std::to_string((*tokenizer)->count_tokens(text));
    }
    output.push_back('\n');
    flush_if_large(output);
  }
  orvane::console::out(output);
  return 0;
}
