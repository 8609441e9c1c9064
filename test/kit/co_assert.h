// Fatal assertions inside test coroutines returning Task<void>, where gtest's ASSERT_* (which
// `return`) cannot be used: the failure is recorded and the coroutine ends.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                    \
  do {                                          \
    if (!(cond)) {                              \
      ADD_FAILURE() << "expected true: " #cond; \
      co_return;                                \
    }                                           \
  } while (0)

#define CO_ASSERT_FALSE(cond)                    \
  do {                                           \
    if (cond) {                                  \
      ADD_FAILURE() << "expected false: " #cond; \
      co_return;                                 \
    }                                            \
  } while (0)
