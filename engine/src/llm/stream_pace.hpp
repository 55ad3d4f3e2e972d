// Back-pressure from whoever consumes a reply's text fragments. The reader of a streamed reply
// asks behind() after each line it decodes and, while the consumer is behind, awaits room()
// before reading on; the unread body then waits in the HTTP transfer, which stops taking bytes
// from the server once its own buffer is full.
#pragma once

#include "runtime/asio.hpp"

namespace orvane {

class StreamPace {
 public:
  virtual ~StreamPace() = default;
  // True while the consumer holds as many fragments as it accepts unread.
  virtual bool behind() const = 0;
  // Returns once the consumer has room again (at once if it has). May end by throwing, as a
  // cancelled wait does.
  virtual Task<void> room() = 0;
};

}  // namespace orvane
