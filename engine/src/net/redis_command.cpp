// RESP encoding of a command through hiredis's redisFormatCommandArgv (binary-safe lengths).
#include "net/redis_command.hpp"

#include <climits>
#include <memory>

#include <hiredis/hiredis.h>

namespace orvane {
namespace {
constexpr std::string_view kEmptyCommand = "cannot send an empty Redis command";
constexpr std::string_view kEncodingFailed = "failed to encode the Redis command";

struct CommandBufferFree {
  void operator()(char* buffer) const { redisFreeCommand(buffer); }
};
}  // namespace

Status RedisCommand::encode_into(std::string& out) const {
  if (arguments_.empty()) return Err(std::string(kEmptyCommand));
  // redisFormatCommandArgv takes its argument count as an int, so larger vectors cannot be passed.
  if (arguments_.size() > static_cast<size_t>(INT_MAX)) return Err(std::string(kEncodingFailed));
  std::vector<const char*> pointers;
  std::vector<size_t> lengths;
  pointers.reserve(arguments_.size());
  lengths.reserve(arguments_.size());
  // Each pointer is paired with an explicit size, so arguments holding NUL or other binary bytes
  // are encoded whole.
  for (const auto& argument : arguments_) {
    pointers.push_back(argument.data());
    lengths.push_back(argument.size());
  }
  char* raw = nullptr;
  int length = redisFormatCommandArgv(&raw, static_cast<int>(arguments_.size()), pointers.data(), lengths.data());
  // The buffer is owned before the check, so it is freed on the failure path too.
  std::unique_ptr<char, CommandBufferFree> buffer(raw);
  if (length < 0 || raw == nullptr) return Err(std::string(kEncodingFailed));
  // The encoding is appended, not assigned, so several commands can be concatenated into one
  // buffer, as a pipeline does.
  out.append(raw, static_cast<size_t>(length));
  return {};
}

}  // namespace orvane
