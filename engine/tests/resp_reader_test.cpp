// The connection's reply reader: ordinary replies as hiredis reads them, and an array header
// announcing more elements than any reply can hold refused at once (found by the RESP fuzzer: a
// 13-byte reply made the reader reserve 4.6 GB).
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include <string>

#include "net/redis_reply.hpp"
#include "net/resp_reader.hpp"

namespace orvane {
namespace {

struct ReplyFree {
  void operator()(void* reply) const { freeReplyObject(reply); }
};

// Feeds `bytes`; the first reply, or nullopt when the reader reports an error.
std::optional<RedisReply> read_one(const std::string& bytes) {
  RespReader reader = make_resp_reader();
  EXPECT_NE(reader, nullptr);
  EXPECT_EQ(redisReaderFeed(reader.get(), bytes.data(), bytes.size()), REDIS_OK);
  void* raw = nullptr;
  if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) return std::nullopt;
  if (raw == nullptr) {
    ADD_FAILURE() << "the reader is still waiting for more of the reply";
    return std::nullopt;
  }
  std::unique_ptr<void, ReplyFree> owned(raw);
  return RedisReply::from_hiredis(*static_cast<redisReply*>(raw));
}

TEST(RespReader, ReadsRepliesAndRefusesHugeArrayHeaders) {
  auto array = read_one("*3\r\n$3\r\nfoo\r\n:7\r\n*-1\r\n");
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(*array, RedisReply::array({RedisReply::bulk("foo"), RedisReply::integer(7), RedisReply::nil()}));
  EXPECT_FALSE(read_one("*580775808\r\n").has_value());
  EXPECT_FALSE(read_one("*2\r\n*580775808\r\n").has_value());
}

}  // namespace
}  // namespace orvane
