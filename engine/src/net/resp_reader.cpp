#include "net/resp_reader.hpp"

namespace orvane {
namespace {

// hiredis's default reply functions (a static table inside the library), as a plain reader has them.
const redisReplyObjectFunctions* default_functions() {
  static const redisReplyObjectFunctions* const defaults = [] {
    redisReader* probe = redisReaderCreate();
    const redisReplyObjectFunctions* functions = probe != nullptr ? probe->fn : nullptr;
    if (probe != nullptr) redisReaderFree(probe);
    return functions;
  }();
  return defaults;
}

// The element count is an int in hiredis 0.14 (Debian 12) and a size_t in 1.x.
template <typename Count>
void* create_bounded_array(const redisReadTask* task, Count elements) {
  if (elements > static_cast<Count>(kMaxReplyElements)) return nullptr;
  return default_functions()->createArray(task, elements);
}

redisReplyObjectFunctions* bounded_functions() {
  static redisReplyObjectFunctions functions = [] {
    redisReplyObjectFunctions table = *default_functions();
    table.createArray = create_bounded_array;
    return table;
  }();
  return &functions;
}

}  // namespace

RespReader make_resp_reader() {
  if (default_functions() == nullptr) return nullptr;
  return RespReader(redisReaderCreateWithFunctions(bounded_functions()));
}

}  // namespace orvane
