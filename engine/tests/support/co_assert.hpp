// Fatal assertions for use inside Task<void> coroutines (gtest's ASSERT_* use `return`).
#pragma once

#include <gtest/gtest.h>

// do/while so that the macro is one statement: an `else` after it cannot bind to its `if`.
#define CO_ASSERT_TRUE(condition)                    \
  do {                                               \
    if (!(condition)) {                              \
      ADD_FAILURE() << "Expected true: " #condition; \
      co_return;                                     \
    }                                                \
  } while (0)
#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))
