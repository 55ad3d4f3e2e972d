// The hiredis reply reader as the Redis connection uses it: hiredis's own reply objects, except
// that an array header announcing more than kMaxReplyElements elements is refused. hiredis
// reserves room for every announced element at once, so a dozen bytes from a broken or hostile
// server could otherwise ask for gigabytes before a single element has arrived.
#pragma once

#include <hiredis/hiredis.h>

#include <memory>

namespace orvane {

// Far beyond any reply the library asks for (history ranges, SCAN pages, search results).
inline constexpr int kMaxReplyElements = 1 << 24;

struct RespReaderFree {
  void operator()(redisReader* reader) const { redisReaderFree(reader); }
};
using RespReader = std::unique_ptr<redisReader, RespReaderFree>;

// A new reader; null when out of memory. A refused array header is a reader error ("Out of
// memory"), which fails the connection like any other protocol error.
RespReader make_resp_reader();

}  // namespace orvane
