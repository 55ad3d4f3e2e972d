// The cl100k split pattern, alternative by alternative (see the header for the pattern itself).
#include "text/cl100k_splitter.hpp"

namespace orvane {
namespace {

bool is_ascii_letter(unsigned char byte, char lower) { return (byte | 0x20) == lower; }

// Bytes after an apostrophe that complete a contraction `(?i:[sdmt]|ll|ve|re)`, or 0. Case-insensitive
// matching also takes U+017F LATIN SMALL LETTER LONG S for "s", as the reference engine's case folding does.
size_t contraction_length(const unsigned char* text, size_t available) {
  if (available == 0) return 0;
  const unsigned char first = text[0];
  if (is_ascii_letter(first, 's') || is_ascii_letter(first, 'd') || is_ascii_letter(first, 'm') ||
      is_ascii_letter(first, 't')) {
    return 1;
  }
  if (first == 0xC5 && available >= 2 && text[1] == 0xBF) return 2;  // U+017F
  if (available < 2) return 0;
  const unsigned char second = text[1];
  if ((is_ascii_letter(first, 'l') && is_ascii_letter(second, 'l')) ||
      (is_ascii_letter(first, 'v') && is_ascii_letter(second, 'e')) ||
      (is_ascii_letter(first, 'r') && is_ascii_letter(second, 'e'))) {
    return 2;
  }
  return 0;
}

size_t skip_newlines(const unsigned char* text, size_t size, size_t position) {
  while (position < size && (text[position] == '\r' || text[position] == '\n')) ++position;
  return position;
}

}  // namespace

size_t Cl100kSplitter::skip_class(const unsigned char* text, size_t size, size_t position, CharClass wanted) const {
  const CharClass* const ascii = classes_.ascii_classes();
  while (position < size) {
    const unsigned char byte = text[position];
    if (byte < 0x80) {  // most runs are ASCII: one table load per byte
      if (ascii[byte] != wanted) break;
      ++position;
      continue;
    }
    const ClassifiedChar next = classes_.classify(text + position, size - position);
    if (next.char_class != wanted) break;
    position += next.length;
  }
  return position;
}

size_t Cl100kSplitter::piece_end(std::string_view segment, size_t start) const {
  const auto* text = reinterpret_cast<const unsigned char*>(segment.data());
  const size_t size = segment.size();
  const ClassifiedChar first = classes_.classify(text + start, size - start);
  const size_t after_first = start + first.length;

  // '(?i:[sdmt]|ll|ve|re)
  if (text[start] == '\'') {
    const size_t contraction = contraction_length(text + after_first, size - after_first);
    if (contraction != 0) return after_first + contraction;
  }

  switch (first.char_class) {
    case CharClass::kLetter:  // [^\r\n\p{L}\p{N}]?+\p{L}++ without the optional prefix
      return skip_class(text, size, after_first, CharClass::kLetter);
    case CharClass::kNumber: {  // \p{N}{1,3}+
      size_t end = after_first;
      for (int taken = 1; taken < 3 && end < size; ++taken) {
        const ClassifiedChar next = classes_.classify(text + end, size - end);
        if (next.char_class != CharClass::kNumber) break;
        end += next.length;
      }
      return end;
    }
    case CharClass::kOther:
    case CharClass::kSpace: {
      if (after_first == size) {
        if (first.char_class == CharClass::kOther) return size;  // ` ?[^\s\p{L}\p{N}]++` of one character
        break;
      }
      const ClassifiedChar second = classes_.classify(text + after_first, size - after_first);
      // [^\r\n\p{L}\p{N}]?+\p{L}++ with the prefix: any non-CR/LF space or other character before letters.
      if (second.char_class == CharClass::kLetter) {
        return skip_class(text, size, after_first + second.length, CharClass::kLetter);
      }
      //  ?[^\s\p{L}\p{N}]++[\r\n]*+ starting with the other character, or with one U+0020 before it.
      if (first.char_class == CharClass::kOther) {
        return skip_newlines(text, size, skip_class(text, size, after_first, CharClass::kOther));
      }
      if (text[start] == ' ' && second.char_class == CharClass::kOther) {
        return skip_newlines(text, size, skip_class(text, size, after_first + second.length, CharClass::kOther));
      }
      break;
    }
    case CharClass::kNewline:
      break;
  }

  // The character is white space: measure the run of white space it starts.
  size_t last_char_start = start;
  size_t last_newline_end = first.char_class == CharClass::kNewline ? after_first : 0;
  size_t end = after_first;
  while (end < size) {
    const ClassifiedChar next = classes_.classify(text + end, size - end);
    if (next.char_class != CharClass::kSpace && next.char_class != CharClass::kNewline) break;
    last_char_start = end;
    end += next.length;
    if (next.char_class == CharClass::kNewline) last_newline_end = end;
  }
  if (end == size) return size;                           // \s++$
  if (last_newline_end != 0) return last_newline_end;     // \s*[\r\n]
  if (last_char_start != start) return last_char_start;   // \s+(?!\S): all but the last white space
  return after_first;                                      // \s
}

}  // namespace orvane
