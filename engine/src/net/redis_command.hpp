// RedisCommand: one command as its argument vector of byte strings, encoded to RESP with hiredis.
#pragma once

#include <concepts>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvane {

// A command name and its arguments. Arguments are raw bytes (binary-safe); numbers are sent as
// their decimal text. A plain value; safe to copy and to share between threads once built.
// Accepted as one argument: bytes (anything viewable as std::string_view) or an integer.
template <typename T>
concept RedisArgument =
    std::convertible_to<T, std::string_view> ||
    (std::integral<std::remove_cvref_t<T>> && !std::same_as<std::remove_cvref_t<T>, bool> &&
     !std::same_as<std::remove_cvref_t<T>, char>);

class RedisCommand {
 public:
  // RedisCommand{"SET", key, value}. A variadic constructor rather than an initializer list:
  // GCC 12 miscompiles initializer-list arrays inside co_await expressions.
  template <RedisArgument... Parts>
    requires(sizeof...(Parts) > 0)
  RedisCommand(Parts&&... parts) {  // NOLINT: implicit so calls read command({"GET", key})
    arguments_.reserve(sizeof...(Parts));
    (arg(std::forward<Parts>(parts)), ...);
  }
  explicit RedisCommand(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  RedisCommand& arg(std::string_view bytes) {
    arguments_.emplace_back(bytes);
    return *this;
  }
  template <typename Number>
    requires(std::integral<Number> && !std::same_as<Number, bool> && !std::same_as<Number, char>)
  RedisCommand& arg(Number number) {
    arguments_.push_back(std::to_string(number));
    return *this;
  }

  const std::vector<std::string>& arguments() const { return arguments_; }

  // Appends the RESP encoding (an array of bulk strings) to `out`. Fails only when the encoder
  // cannot (no arguments, or out of memory).
  Status encode_into(std::string& out) const;

 private:
  std::vector<std::string> arguments_;
};

}  // namespace orvane
