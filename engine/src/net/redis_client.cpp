// Opening the shared connection once, and replacing it once it is found broken.
#include "net/redis_client.hpp"

#include "util/text_template.hpp"

namespace orvane {

Result<std::shared_ptr<RedisClient>> RedisClient::from_url(std::string_view url) {
  auto info = parse_redis_url(url);
  if (!info.ok()) return Err(std::move(info.error()));
  return std::make_shared<RedisClient>(std::move(info.value()));
}

// The factory makes an empty cell when connection_ has none to hand out; get_connection fills it.
RedisClient::ConnectionCell& RedisClient::connection_cell() {
  return connection_.get([] { return std::make_unique<ConnectionCell>(); });
}

Task<Result<std::shared_ptr<RedisConnection>>> RedisClient::get_connection() {
  ConnectionCell& cell = connection_cell();
  // reset_if gets the very connection found broken, so only that one is cleared; get_or_try_init
  // then opens a replacement.
  if (auto held = cell.get(); held && (*held)->is_broken()) cell.reset_if(*held);
  co_return co_await cell.get_or_try_init([this]() { return RedisConnection::open(info_); });
}

Task<Result<std::shared_ptr<RedisConnection>>> RedisClient::get_connection(std::string_view failure_template) {
  auto connection = co_await get_connection();
  // Only the failure text changes: "{}" in the template receives the connection's own reason.
  if (!connection.ok()) co_return Err(fill_template(failure_template, connection.error()));
  co_return connection;
}

}  // namespace orvane
