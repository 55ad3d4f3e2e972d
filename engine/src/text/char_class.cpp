// Builds the two-stage character class table from the generated code point ranges.
#include "text/char_class.hpp"

#include <algorithm>
#include <map>
#include <string>

namespace orvane {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "text/char_class_ranges.inc"

// Fills each inclusive range first..last with the class; a later call overwrites an earlier one
// where ranges overlap.
template <size_t N>
void paint(std::vector<CharClass>& classes, const CodePointRange (&ranges)[N], CharClass value) {
  for (const CodePointRange& range : ranges) {
    std::fill(classes.begin() + range.first, classes.begin() + range.last + 1, value);
  }
}

}  // namespace

const CharClassTable& CharClassTable::instance() {
  static const CharClassTable table;
  return table;
}

CharClassTable::CharClassTable() {
  // The painting order decides overlaps: numbers over letters, white space over both, then CR and
  // LF turned from kSpace into kNewline.
  std::vector<CharClass> classes(kMaxCodePoint + 1, CharClass::kOther);
  paint(classes, kLetterRanges, CharClass::kLetter);
  paint(classes, kNumberRanges, CharClass::kNumber);
  paint(classes, kWhiteSpaceRanges, CharClass::kSpace);
  classes['\r'] = CharClass::kNewline;
  classes['\n'] = CharClass::kNewline;

  // Share identical blocks; most of the code space is a handful of uniform blocks.
  std::map<std::string, uint16_t> block_index;
  // Each 256-code-point block's bytes serve as a map key. A new block is appended to blocks_ under
  // the next index, and block_of_ points every block at its shared copy. Block 0 is always stored
  // first, so blocks_ begins with code points 0 to 255, as ascii_classes and classify expect.
  constexpr size_t kBlock = 256;
  for (size_t block = 0; block < block_of_.size(); ++block) {
    std::string key(reinterpret_cast<const char*>(classes.data() + block * kBlock), kBlock);
    auto [it, inserted] = block_index.try_emplace(std::move(key), static_cast<uint16_t>(block_index.size()));
    if (inserted) blocks_.insert(blocks_.end(), classes.begin() + block * kBlock, classes.begin() + (block + 1) * kBlock);
    block_of_[block] = it->second;
  }
}

}  // namespace orvane
