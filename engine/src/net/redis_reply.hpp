// RedisReply: one RESP2 reply as a value (nil, status, error, integer, bulk string, array),
// converted from the hiredis reader's reply objects.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct redisReply;

namespace orvane {

// One reply from the server. A plain value; safe to copy and to share between threads once built.
// Bulk strings are raw bytes (binary-safe, not necessarily UTF-8).
class RedisReply {
 public:
  enum class Kind { Nil, Status, Error, Integer, Bulk, Array };

  RedisReply() = default;  // nil
  static RedisReply nil() { return RedisReply(); }
  static RedisReply status(std::string text) { return RedisReply(Kind::Status, std::move(text)); }
  static RedisReply error(std::string text) { return RedisReply(Kind::Error, std::move(text)); }
  static RedisReply bulk(std::string bytes) { return RedisReply(Kind::Bulk, std::move(bytes)); }
  static RedisReply integer(int64_t value);
  static RedisReply array(std::vector<RedisReply> elements);

  // A deep copy of a hiredis reply object (built with the default reply functions).
  static RedisReply from_hiredis(const redisReply& reply);

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::Nil; }
  bool is_status() const { return kind_ == Kind::Status; }
  bool is_error() const { return kind_ == Kind::Error; }
  bool is_integer() const { return kind_ == Kind::Integer; }
  bool is_bulk() const { return kind_ == Kind::Bulk; }
  bool is_array() const { return kind_ == Kind::Array; }

  // The bytes of a status, error or bulk reply; empty for other kinds.
  const std::string& text() const { return text_; }
  // The value of an integer reply; 0 for other kinds.
  int64_t as_integer() const { return integer_; }
  // The elements of an array reply; empty for other kinds.
  const std::vector<RedisReply>& elements() const { return elements_; }

  // A short readable form for diagnostics and test messages, e.g. `["OK", 3, nil]`.
  std::string describe() const;

  bool operator==(const RedisReply&) const = default;

 private:
  RedisReply(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Nil;
  std::string text_;
  int64_t integer_ = 0;
  std::vector<RedisReply> elements_;
};

}  // namespace orvane
