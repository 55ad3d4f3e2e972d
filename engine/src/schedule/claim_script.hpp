// The Lua script with which a daemon claims one due task: it moves the lowest-scored queued member
// whose score is not above ARGV[1] from the queue (KEYS[1]) into the processing set (KEYS[2], score
// ARGV[2]) and returns it, or returns nil. Redis runs it atomically, which makes a claim exclusive
// among any number of daemons. The text, indentation included, is fixed: its SHA-1 digest is what
// EVALSHA names, and other deployments sharing the server load the very same script.
#pragma once

#include <string_view>

namespace orvane {

inline constexpr std::string_view kClaimScript =
    "\n"
    "                        local task = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, 1)[1]\n"
    "                        if task then\n"
    "                            redis.call('ZREM', KEYS[1], task)\n"
    "                            redis.call('ZADD', KEYS[2], ARGV[2], task)\n"
    "                            return task\n"
    "                        end\n"
    "                        return nil\n"
    "                    ";

// SHA-1 of kClaimScript in lowercase hex, as SCRIPT LOAD reports it.
inline constexpr std::string_view kClaimScriptSha1 = "4007e539f3765801341a103adefcba3223e51ba3";

}  // namespace orvane
