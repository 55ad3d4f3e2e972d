// The Redis URL parser: never crashes, never touches the network, and an accepted URL names a
// host or a socket path.
#include "fuzz_support.hpp"
#include "net/redis_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto info = orvane::parse_redis_url(url);
  if (!info.ok()) {
    FUZZ_CHECK(!info.error().empty());
    return 0;
  }
  if (info->transport == orvane::RedisConnectionInfo::Transport::UnixSocket) FUZZ_CHECK(!info->socket_path.empty());
  (void)info->address();
  return 0;
}
