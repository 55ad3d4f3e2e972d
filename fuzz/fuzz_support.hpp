// Shared pieces of the fuzzers: a check that stops the run on a broken invariant, cutting one
// input into pieces at points the input itself chooses, and capturing what the code under test
// writes to standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::fuzz {

// Aborts (so libFuzzer saves the input) when an invariant does not hold.
#define FUZZ_CHECK(condition)                                                            \
  do {                                                                                   \
    if (!(condition)) {                                                                  \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

// Cuts `bytes` into consecutive pieces whose lengths are read from `lengths` (one byte each,
// cycling; a zero length is an empty piece), so one input can be replayed in many splits.
inline std::vector<std::string_view> split_by(std::string_view bytes, std::string_view lengths) {
  std::vector<std::string_view> pieces;
  size_t at = 0;
  size_t step = 0;
  while (at < bytes.size()) {
    size_t length = lengths.empty() ? bytes.size() : static_cast<unsigned char>(lengths[step++ % lengths.size()]);
    if (length > bytes.size() - at) length = bytes.size() - at;
    pieces.push_back(bytes.substr(at, length));
    at += length;
    if (step > bytes.size() + lengths.size()) {  // only empty pieces so far: take the rest whole
      pieces.push_back(bytes.substr(at));
      break;
    }
  }
  return pieces;
}

// An input that carries its own split: one byte N, then N piece lengths, then the bytes.
struct SplitInput {
  std::string_view bytes;
  std::vector<std::string_view> pieces;  // `bytes` cut by the lengths (see split_by)
};

inline SplitInput read_split_input(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return {};
  size_t length_count = static_cast<unsigned char>(input[0]);
  input.remove_prefix(1);
  if (length_count > input.size()) length_count = input.size();
  std::string_view bytes = input.substr(length_count);
  return {bytes, split_by(bytes, input.substr(0, length_count))};
}

// Redirects file descriptor 2 into a memory file for its lifetime; text() is what was written.
// Sanitizer reports keep going to the original standard error.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  std::string text() const;

 private:
  int saved_ = -1;
  int file_ = -1;
};

}  // namespace orvane::fuzz
