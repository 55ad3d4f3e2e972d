// RecursiveChunker: examples worked out by hand to the byte, then randomized texts and sizes checked for
// termination, in-order coverage, the size bound, valid UTF-8, and agreement with a literal
// (copying) reading of the splitting rules.
#include "rag/chunker.hpp"

#include <algorithm>
#include <random>
#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace orvane {
namespace {

std::string repeat(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string join(std::string_view part, std::size_t times, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += part;
  }
  return out;
}

std::string last_bytes(const std::string& text, std::size_t count) { return text.substr(text.size() - count); }

struct WorkedExample {
  std::string name;
  std::string text;
  std::size_t chunk_size;
  std::size_t chunk_overlap;
  std::vector<std::string> contents;
  std::vector<std::size_t> lengths;
  bool next_starts_with_tail;  // each chunk after the first begins with the last 50 bytes of the one before
};

std::vector<WorkedExample> worked_examples() {
  const std::string sentence = "This is a sentence number x";  // + ". " forty times: 1160 bytes
  const std::string sentences_1 = join(sentence, 17, ". ");
  const std::string sentences_2 = last_bytes(sentences_1, 50) + ". " + join(sentence, 15, ". ");
  const std::string sentences_3 = last_bytes(sentences_2, 50) + ". " + join(sentence, 8, ". ") + ". ";
  const std::string words_1 = join("word", 100, " ");
  const std::string words_2 = last_bytes(words_1, 50) + " " + join("word", 50, " ") + " ";
  return {
      {"empty text", "", 500, 50, {""}, {0}, false},
      {"exactly chunk_size", repeat("abcd ", 100), 500, 50, {repeat("abcd ", 100)}, {500}, false},
      {"1200 x split into characters",
       repeat("x", 1200), 500, 50, {repeat("x", 500), repeat("x", 500), repeat("x", 300)}, {500, 500, 300}, true},
      {"501 x", repeat("x", 501), 500, 50, {repeat("x", 500), repeat("x", 51)}, {500, 51}, true},
      {"paragraphs A B C",
       repeat("A", 300) + "\n\n" + repeat("B", 100) + "\n\n" + repeat("C", 300), 500, 50,
       {repeat("A", 300) + "\n\n" + repeat("B", 100), repeat("B", 50) + "\n\n" + repeat("C", 300)}, {402, 352}, true},
      {"overlap 0 drops the boundary separator",
       repeat("A", 300) + "\n\n" + repeat("B", 480), 500, 0, {repeat("A", 300), repeat("B", 480)}, {300, 480}, false},
      {"forty sentences", repeat(sentence + ". ", 40), 500, 50, {sentences_1, sentences_2, sentences_3},
       {491, 485, 284}, true},
      {"150 words", repeat("word ", 150), 500, 50, {words_1, words_2}, {499, 301}, true},
  };
}

TEST(RecursiveChunker, WorkedExamples) {
  const std::regex uuid_form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (const WorkedExample& example : worked_examples()) {
    SCOPED_TRACE(example.name);
    const RecursiveChunker chunker(example.chunk_size, example.chunk_overlap);
    const Document document{"doc-7", example.text, Json{{"source", "test"}}};
    auto first = chunker.chunk(document);
    ASSERT_TRUE(first.ok());
    const std::vector<Chunk>& chunks = *first;

    ASSERT_EQ(chunks.size(), example.contents.size());
    std::set<std::string> ids;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].content, example.contents[i]) << "chunk " << i;
      EXPECT_EQ(chunks[i].content.size(), example.lengths[i]) << "chunk " << i;
      EXPECT_EQ(chunks[i].document_id, "doc-7");
      EXPECT_FALSE(chunks[i].embedding.has_value());
      EXPECT_TRUE(std::regex_match(chunks[i].id, uuid_form)) << chunks[i].id;
      ids.insert(chunks[i].id);
      if (example.next_starts_with_tail && i > 0) {
        EXPECT_TRUE(chunks[i].content.starts_with(last_bytes(chunks[i - 1].content, 50))) << "chunk " << i;
      }
    }
    EXPECT_EQ(ids.size(), chunks.size()) << "ids must be distinct";

    // A second run gives the same texts under new ids.
    auto second = chunker.chunk(document);
    ASSERT_TRUE(second.ok());
    ASSERT_EQ(second->size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ((*second)[i].content, chunks[i].content);
      EXPECT_FALSE(ids.contains((*second)[i].id));
    }
  }
}

// ---- helpers for the randomized checks ----

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Strict UTF-8 check (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    uint32_t code;
    if (lead < 0x80) {
      length = 1, code = lead;
    } else if (lead >= 0xC2 && lead < 0xE0) {
      length = 2, code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead < 0xF0) {
      length = 3, code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead < 0xF5) {
      length = 4, code = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if (!is_continuation(text[i + k])) return false;
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) ||
        (length == 4 && (code < 0x10000 || code > 0x10FFFF)))
      return false;
    i += length;
  }
  return true;
}

std::size_t utf8_length_at(std::string_view text, std::size_t at) {
  std::size_t length = 1;
  while (at + length < text.size() && is_continuation(text[at + length])) ++length;
  return length;
}

// The splitting rules read literally: every piece copied into its own string, the current chunk
// built by concatenation. Tail and cut positions move to character boundaries, as the chunker does.
void literal_split(const std::string& text, std::vector<std::string> separators, std::size_t size,
                   std::size_t overlap, std::vector<std::string>& output) {
  if (text.size() <= size) {
    output.push_back(text);
    return;
  }
  std::string separator;
  for (const std::string& candidate : separators) {
    if (candidate.empty() || text.find(candidate) != std::string::npos) {
      separator = candidate;
      break;
    }
  }
  std::vector<std::string> pieces;
  if (separator.empty()) {
    for (std::size_t i = 0; i < text.size(); i += utf8_length_at(text, i)) {
      pieces.push_back(text.substr(i, utf8_length_at(text, i)));
    }
  } else {
    std::size_t start = 0;
    for (std::size_t hit; (hit = text.find(separator, start)) != std::string::npos; start = hit + separator.size()) {
      pieces.push_back(text.substr(start, hit - start));
    }
    pieces.push_back(text.substr(start));
  }
  std::string current;
  for (std::size_t i = 0; i < pieces.size();) {
    const std::string piece = pieces[i];
    if (!current.empty()) {
      if (current.size() + separator.size() + piece.size() <= size) {
        current += separator + piece;
        ++i;
        continue;
      }
      output.push_back(current);
      std::string tail;
      if (overlap > 0) {
        std::size_t tail_start = current.size() > overlap ? current.size() - overlap : 0;
        while (tail_start < current.size() && is_continuation(current[tail_start])) ++tail_start;
        tail = current.substr(tail_start);
      }
      current.clear();
      if (!tail.empty() && tail.size() + separator.size() + piece.size() <= size) {
        current = tail + separator + piece;
        ++i;
        continue;
      }
    }
    if (piece.size() > size) {
      if (separators.size() >= 2) {
        literal_split(piece, std::vector<std::string>(separators.begin() + 1, separators.end()), size, overlap, output);
        ++i;
        continue;
      }
      std::size_t cut = size;
      while (cut > 0 && is_continuation(piece[cut])) --cut;
      if (cut == 0) cut = utf8_length_at(piece, 0);
      output.push_back(piece.substr(0, cut));
      pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(i) + 1, piece.substr(cut));
      ++i;
      continue;
    }
    current = piece;
    ++i;
  }
  if (!current.empty()) output.push_back(current);
}

// Offsets q > from where text[from, q) is made of whole separators ("\n\n", "\n", ". ", " "):
// the bytes the chunker may drop between two chunks.
std::vector<std::size_t> separator_run_ends(std::string_view text, std::size_t from) {
  std::vector<std::size_t> ends;
  std::size_t at = from;
  while (at < text.size()) {
    if (text[at] == '\n' || text[at] == ' ') {
      at += 1;
    } else if (text.substr(at, 2) == ". ") {
      at += 2;
    } else {
      break;
    }
    ends.push_back(at);
  }
  return ends;
}

// True when the chunks can be laid on the text in order so that every byte is covered except
// separators dropped between chunks: each chunk starts at or after the previous chunk's start and
// ends after its end, either overlapping it by at most `overlap` bytes or following it after a
// run of whole separators; the text before the first and after the last chunk is separators
// only. Every such placement is tried (repetitive text matches in many places), so a correct
// split is never rejected and one that skips or reorders text is never accepted.
bool covers_in_order(std::string_view text, const std::vector<std::string>& chunks, std::size_t overlap) {
  if (chunks.empty()) {  // only a text made of separators leaves nothing
    auto run = separator_run_ends(text, 0);
    return !run.empty() && run.back() == text.size();
  }
  std::vector<std::size_t> starts;  // where the previous chunk can sit, ascending
  std::size_t previous_length = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const std::string& chunk = chunks[i];
    std::vector<std::size_t> candidates;
    if (i == 0) {
      candidates = separator_run_ends(text, 0);
      candidates.insert(candidates.begin(), 0);
    } else {
      // The windows move right with the start, so their union comes out sorted in one sweep;
      // the few positions after separator runs are merged in afterwards.
      std::size_t swept = 0;
      std::vector<std::size_t> after_separators;
      for (std::size_t start : starts) {
        const std::size_t end = start + previous_length;
        const std::size_t lowest = std::max({start, end > overlap ? end - overlap : 0,
                                             end + 1 > chunk.size() ? end + 1 - chunk.size() : 0});
        for (std::size_t candidate = std::max(lowest, swept); candidate <= end; ++candidate) {
          candidates.push_back(candidate);
        }
        swept = std::max(swept, end + 1);
        for (std::size_t candidate : separator_run_ends(text, end)) {
          if (after_separators.empty() || candidate > after_separators.back()) after_separators.push_back(candidate);
        }
      }
      const auto middle = static_cast<std::ptrdiff_t>(candidates.size());
      candidates.insert(candidates.end(), after_separators.begin(), after_separators.end());
      std::inplace_merge(candidates.begin(), candidates.begin() + middle, candidates.end());
    }
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    starts.clear();
    for (std::size_t candidate : candidates) {
      if (candidate + chunk.size() <= text.size() && text.substr(candidate, chunk.size()) == chunk) {
        starts.push_back(candidate);
      }
    }
    if (starts.empty()) return false;
    previous_length = chunk.size();
  }
  for (std::size_t start : starts) {
    const std::size_t end = start + previous_length;
    auto run = separator_run_ends(text, end);
    if (end == text.size() || (!run.empty() && run.back() == text.size())) return true;
  }
  return false;
}

std::string random_text(std::mt19937& random) {
  static const std::vector<std::string> kFragments = {
      "\n\n", "\n", ". ", " ", ".", "word", "Satz", "é", "€", "😀",
      "日本語", "Ωμέγα", "x", "  ", "\n\n\n", ". . "};
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<std::size_t> fragment(0, kFragments.size() - 1);
  std::uniform_int_distribution<std::size_t> run_length(20, 700);
  std::uniform_int_distribution<std::size_t> parts(0, 40);
  std::string text;
  for (std::size_t n = parts(random), i = 0; i < n; ++i) {
    switch (kind(random)) {
      case 0:  // a long run with no separator: forces the character split
        text += repeat(std::vector<std::string>{"x", "€", "😀", "é"}[random() % 4], run_length(random));
        break;
      case 1:  // a long sentence: forces the word split
        text += join("lorem", run_length(random) / 6, " ") + ". ";
        break;
      default:
        text += kFragments[fragment(random)];
    }
  }
  return text;
}

TEST(RecursiveChunker, RandomTextsAreCoveredInOrderWithinBounds) {
  std::mt19937 random(20240607);
  const std::vector<std::size_t> sizes = {0, 1, 2, 3, 4, 5, 7, 16, 50, 120, 500};
  for (int round = 0; round < 300; ++round) {
    const std::string text = random_text(random);
    const std::size_t size = round % 3 == 0 ? sizes[random() % sizes.size()] : 1 + random() % 600;
    const std::size_t overlap_choices[] = {0, 1, 3, size / 10, size > 0 ? size - 1 : 0, size, size + 7, random() % 700};
    const std::size_t overlap = overlap_choices[random() % std::size(overlap_choices)];
    SCOPED_TRACE("round " + std::to_string(round) + ", size " + std::to_string(size) + ", overlap " +
                 std::to_string(overlap) + ", text bytes " + std::to_string(text.size()));

    const RecursiveChunker chunker(size, overlap);
    auto result = chunker.chunk(Document{"d", text, Json()});
    ASSERT_TRUE(result.ok());
    std::vector<std::string> contents;
    for (const Chunk& chunk : *result) contents.push_back(chunk.content);

    if (text.empty()) {
      EXPECT_EQ(contents, std::vector<std::string>{""});
      continue;
    }
    for (const std::string& content : contents) {
      ASSERT_FALSE(content.empty());
      ASSERT_TRUE(valid_utf8(content)) << testing::PrintToString(content);
      // Longer than chunk_size only when a single character is.
      if (content.size() > size) {
        ASSERT_EQ(utf8_length_at(content, 0), content.size()) << content;
      }
    }
    ASSERT_TRUE(covers_in_order(text, contents, overlap));

    std::vector<std::string> literal;
    literal_split(text, {"\n\n", "\n", ". ", " ", ""}, size, overlap, literal);
    ASSERT_EQ(contents, literal);
  }
}

TEST(RecursiveChunker, CoverageCheckRejectsLostOrReorderedText) {
  // The checker itself must catch the faults it guards against.
  const std::string text = "alpha beta. gamma\n\ndelta";
  EXPECT_TRUE(covers_in_order(text, {"alpha beta", "gamma", "delta"}, 0));
  EXPECT_TRUE(covers_in_order(text, {"alpha beta. gam", "gamma\n\ndelta"}, 3));
  EXPECT_FALSE(covers_in_order(text, {"alpha beta", "delta"}, 0));            // a piece lost
  EXPECT_FALSE(covers_in_order(text, {"alpha", "gamma", "beta", "delta"}, 0));  // out of order
  EXPECT_FALSE(covers_in_order(text, {"alpha beta. gam", "gamma\n\ndelta"}, 2));  // overlap too long
  EXPECT_FALSE(covers_in_order(text, {"alpha beta. gamma\n\ndelt"}, 0));  // last byte lost
  EXPECT_FALSE(covers_in_order(text, {}, 0));
  EXPECT_TRUE(covers_in_order(". \n ", {}, 0));
}

TEST(RecursiveChunker, SplitRecursiveCutsBytesOnCharacterBoundariesWhenOutOfSeparators) {
  // A single separator entry cannot recurse, so an over-long piece gets the byte cut, moved back
  // to the start of the character it would split; a character longer than chunk_size goes out
  // whole. The first chunk appended is kept: the output is only ever appended to.
  const RecursiveChunker chunker(4, 0);
  const std::vector<std::string_view> space_only = {" "};
  std::vector<std::string> output = {"kept"};
  chunker.split_recursive("ab€cd€€ x", space_only, output);
  EXPECT_EQ(output, (std::vector<std::string>{"kept", "ab", "€c", "d€", "€", "x"}));

  const RecursiveChunker tiny(2, 1);
  const std::vector<std::string_view> line_only = {"\n"};
  output.clear();
  tiny.split_recursive("😀a", line_only, output);
  EXPECT_EQ(output, (std::vector<std::string>{"😀", "a"}));
}

TEST(RecursiveChunker, OverlapTailStartsOnACharacterBoundary) {
  // The last 50 bytes of the first chunk begin in the middle of a "€"; the tail starts after it.
  const std::string text = repeat("€", 200);  // 600 bytes, no separator
  auto chunks = RecursiveChunker(500, 50).chunk(Document{"d", text, Json()});
  ASSERT_TRUE(chunks.ok());
  ASSERT_EQ(chunks->size(), 2u);
  EXPECT_EQ((*chunks)[0].content, repeat("€", 166));  // 498 bytes: a 167th would pass 500
  EXPECT_EQ((*chunks)[1].content, repeat("€", 16 + 34));  // a 48-byte tail, then the rest
}

}  // namespace
}  // namespace orvane
