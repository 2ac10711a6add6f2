// VESK_THREAD_SANITIZER is 1 when this file is compiled under the thread
// sanitizer, by either compiler, and 0 otherwise. GCC defines
// __SANITIZE_THREAD__; clang answers only __has_feature(thread_sanitizer).
#ifndef VESK_PLATFORM_THREAD_SANITIZER_H_
#define VESK_PLATFORM_THREAD_SANITIZER_H_

#if defined(__SANITIZE_THREAD__)
#define VESK_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESK_THREAD_SANITIZER 1
#endif
#endif
#ifndef VESK_THREAD_SANITIZER
#define VESK_THREAD_SANITIZER 0
#endif

#endif  // VESK_PLATFORM_THREAD_SANITIZER_H_
