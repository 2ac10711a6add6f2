// Whether this test program is built with a sanitizer. Such a build is
// several times slower at every byte it moves and every process it starts;
// a test whose data volume or number of rounds serves only reach (the
// default build covers that) takes less of it there and checks the same.
#ifndef VESK_PLATFORM_TESTING_SANITIZER_BUILD_H_
#define VESK_PLATFORM_TESTING_SANITIZER_BUILD_H_

namespace vesk::platform::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// `full` in a plain build, `reduced` under a sanitizer.
template <typename T>
constexpr T SanitizerScaled(T full, T reduced) {
  return kUnderSanitizer ? reduced : full;
}

}  // namespace vesk::platform::testing

#endif  // VESK_PLATFORM_TESTING_SANITIZER_BUILD_H_
