#pragma once
// Tests that measure the C library's allocator (what it holds free, resident memory, running
// out under an address-space limit) measure nothing under AddressSanitizer or ThreadSanitizer,
// whose allocators take its place: there they are skipped, saying why.
#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define PRICELOOM_UNDER_ASAN 1
#elif defined(__SANITIZE_THREAD__)
#define PRICELOOM_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRICELOOM_UNDER_ASAN 1
#elif __has_feature(thread_sanitizer)
#define PRICELOOM_UNDER_TSAN 1
#endif
#endif

#if defined(PRICELOOM_UNDER_ASAN)
#define SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED() \
  GTEST_SKIP() << "AddressSanitizer replaces the allocator this test measures"
#elif defined(PRICELOOM_UNDER_TSAN)
#define SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED() \
  GTEST_SKIP() << "ThreadSanitizer replaces the allocator this test measures"
#else
#define SKIP_WHERE_THE_ALLOCATOR_IS_REPLACED() static_cast<void>(0)
#endif
