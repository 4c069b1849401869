// Which sanitizer runtime the test binary runs under, and so the staged
// programs built with it: SENTAUR_TEST_ASAN for AddressSanitizer,
// SENTAUR_TEST_TSAN for ThreadSanitizer. gcc tells with __SANITIZE_*__,
// clang with __has_feature; tests look at these two names only.
#ifndef SENTAUR_TESTS_COMMON_SANITIZER_BUILD_H_
#define SENTAUR_TESTS_COMMON_SANITIZER_BUILD_H_

#if defined(__SANITIZE_THREAD__)
#define SENTAUR_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define SENTAUR_TEST_TSAN 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define SENTAUR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SENTAUR_TEST_ASAN 1
#endif
#endif

#endif  // SENTAUR_TESTS_COMMON_SANITIZER_BUILD_H_
