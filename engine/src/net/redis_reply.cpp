// Conversion of hiredis reply objects into RedisReply values, and their readable form.
#include "net/redis_reply.hpp"

#include <hiredis/hiredis.h>

namespace orvane {

// Each factory sets only the members its kind uses and leaves the rest at their defaults, so the
// defaulted operator== compares two replies of one kind by content alone.
RedisReply RedisReply::integer(int64_t value) {
  RedisReply reply;
  reply.kind_ = Kind::Integer;
  reply.integer_ = value;
  return reply;
}

RedisReply RedisReply::array(std::vector<RedisReply> elements) {
  RedisReply reply;
  reply.kind_ = Kind::Array;
  reply.elements_ = std::move(elements);
  return reply;
}

// Builds a deep copy, so the result does not depend on the hiredis reply object once this returns.
RedisReply RedisReply::from_hiredis(const redisReply& reply) {
  switch (reply.type) {
    case REDIS_REPLY_STATUS:
      return status(std::string(reply.str, reply.len));
    case REDIS_REPLY_ERROR:
      return error(std::string(reply.str, reply.len));
    case REDIS_REPLY_STRING:
      return bulk(std::string(reply.str, reply.len));
    case REDIS_REPLY_INTEGER:
      return integer(reply.integer);
    case REDIS_REPLY_ARRAY: {
      std::vector<RedisReply> elements;
      elements.reserve(reply.elements);
      // Each element is converted by recursing on it, so nesting depth follows the reply's own
      // nesting, e.g. an array holding an array of two integers becomes Array[Array[Integer,
      // Integer]].
      for (size_t i = 0; i < reply.elements; ++i) elements.push_back(from_hiredis(*reply.element[i]));
      return array(std::move(elements));
    }
    default:
      // Nil and any reply type not listed above become nil.
      return nil();
  }
}

std::string RedisReply::describe() const {
  switch (kind_) {
    case Kind::Nil:
      return "nil";
    case Kind::Status:
      return text_;
    case Kind::Error:
      return "(error) " + text_;
    case Kind::Integer:
      return std::to_string(integer_);
    case Kind::Bulk:
      // Bulk text is quoted and status text is not, so a bulk "OK" describes as "OK" in quotes
      // while a status OK describes as OK.
      return "\"" + text_ + "\"";
    case Kind::Array: {
      std::string text = "[";
      for (size_t i = 0; i < elements_.size(); ++i) {
        if (i) text += ", ";
        text += elements_[i].describe();
      }
      return text + "]";
    }
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return "nil";
}

}  // namespace orvane
