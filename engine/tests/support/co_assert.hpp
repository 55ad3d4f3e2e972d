// Fatal assertions for use inside Task<void> coroutines (gtest's ASSERT_* use `return`).
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(condition)                                  \
  if (!(condition)) {                                              \
    ADD_FAILURE() << "Expected true: " #condition;                 \
    co_return;                                                     \
  }
#define CO_ASSERT_FALSE(condition) CO_ASSERT_TRUE(!(condition))
