// Filling "{}" placeholders of console and error templates, so every such text stays one named
// constant with its exact wording visible.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>

namespace orvane {

// `pattern` with each "{}" replaced, in order, by the next of `values`; placeholders without a
// value stay as they are.
inline std::string fill_template(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(pattern.size() + 64);
  const std::string_view* next = values.begin();
  size_t at = 0;
  while (at < pattern.size()) {
    size_t hole = pattern.find("{}", at);
    if (hole == std::string_view::npos || next == values.end()) break;
    out.append(pattern.substr(at, hole - at));
    out.append(*next++);
    at = hole + 2;
  }
  out.append(pattern.substr(std::min(at, pattern.size())));
  return out;
}

// The same with the values as separate arguments: fill_template("a {} b {}", x, y).
template <typename... Values>
std::string fill_template(std::string_view pattern, const Values&... values) {
  return fill_template(pattern, {std::string_view(values)...});
}

}  // namespace orvane
