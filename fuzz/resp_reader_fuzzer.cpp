// The Redis reply path: bytes from the server fed to the connection's reply reader in the pieces
// the input chooses, every complete reply converted to a RedisReply and described. The replies must not
// depend on how the bytes were split. Input: one byte N, then N piece lengths, then the bytes.
#include <hiredis/hiredis.h>
#include <hiredis/read.h>

#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "net/redis_reply.hpp"
#include "net/resp_reader.hpp"

namespace {

struct ReplyFree {
  void operator()(void* reply) const { freeReplyObject(reply); }
};

// The replies read before the reader stopped, and whether it stopped on a protocol error.
struct Reading {
  std::vector<orvane::RedisReply> replies;
  bool failed = false;
};

Reading read_all(const std::vector<std::string_view>& pieces) {
  Reading reading;
  orvane::RespReader reader = orvane::make_resp_reader();
  FUZZ_CHECK(reader != nullptr);
  for (std::string_view piece : pieces) {
    if (redisReaderFeed(reader.get(), piece.data(), piece.size()) != REDIS_OK) {
      reading.failed = true;
      return reading;
    }
    for (;;) {
      void* raw = nullptr;
      if (redisReaderGetReply(reader.get(), &raw) != REDIS_OK) {
        reading.failed = true;
        return reading;
      }
      if (raw == nullptr) break;
      std::unique_ptr<void, ReplyFree> owned(raw);
      reading.replies.push_back(orvane::RedisReply::from_hiredis(*static_cast<redisReply*>(raw)));
      (void)reading.replies.back().describe();
    }
  }
  return reading;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const orvane::fuzz::SplitInput input = orvane::fuzz::read_split_input(data, size);

  Reading whole = read_all({input.bytes});
  Reading split = read_all(input.pieces);
  FUZZ_CHECK(whole.failed == split.failed);
  if (!whole.failed) FUZZ_CHECK(whole.replies == split.replies);
  return 0;
}
