// RedisCommand: one command as its argument vector of byte strings, encoded to RESP with hiredis.
#pragma once

#include <concepts>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvane {

// A command name and its arguments. Arguments are raw bytes (binary-safe); numbers are sent as
// their decimal text. A plain value; safe to copy and to share between threads once built.
class RedisCommand {
 public:
  RedisCommand(std::initializer_list<std::string_view> arguments);
  explicit RedisCommand(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

  RedisCommand& arg(std::string_view bytes) {
    arguments_.emplace_back(bytes);
    return *this;
  }
  template <std::integral Number>
    requires(!std::same_as<Number, bool> && !std::same_as<Number, char>)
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
