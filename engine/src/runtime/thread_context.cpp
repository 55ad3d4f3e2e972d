/*
 * Per-thread count of live AsyncContextScope objects; nested scopes raise it, and any positive
 * count means async context.
 */
#include "runtime/thread_context.hpp"

namespace orvane {
namespace {
thread_local int async_context_depth = 0;
}

bool in_async_context() { return async_context_depth > 0; }
AsyncContextScope::AsyncContextScope() { ++async_context_depth; }
AsyncContextScope::~AsyncContextScope() { --async_context_depth; }

}  // namespace orvane
