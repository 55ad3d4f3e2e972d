// The Lua script with which a daemon claims one due task: it moves the lowest-scored queued member
// whose score is not above ARGV[1] from the queue (KEYS[1]) into the processing set (KEYS[2], score
// ARGV[2]) and returns it, or returns nil. Redis runs it atomically, which makes a claim exclusive
// among any number of daemons. The add comes before the removal: a script stops at its first
// failing command without undoing the earlier ones, so a processing set that refuses the add (a
// key of another type) leaves the task queued instead of losing it. The text, indentation
// included, is fixed: EVALSHA names it by its SHA-1 digest below.
#pragma once

#include <string_view>

namespace orvane {

inline constexpr std::string_view kClaimScript =
    "\n"
    "                        local task = redis.call('ZRANGEBYSCORE', KEYS[1], '-inf', ARGV[1], 'LIMIT', 0, 1)[1]\n"
    "                        if task then\n"
    "                            redis.call('ZADD', KEYS[2], ARGV[2], task)\n"
    "                            redis.call('ZREM', KEYS[1], task)\n"
    "                            return task\n"
    "                        end\n"
    "                        return nil\n"
    "                    ";

// SHA-1 of kClaimScript in lowercase hex, as SCRIPT LOAD reports it.
inline constexpr std::string_view kClaimScriptSha1 = "84a7a4496fbf48e98994bf13f113a097bbe98f01";

}  // namespace orvane
