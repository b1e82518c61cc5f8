// Whether the tests run in a build with a sanitizer that reserves address space of its own
// (AddressSanitizer's shadow memory, ThreadSanitizer's) and opens descriptors for its checks:
// tight limits on address space or descriptors then test the sanitizer, not ox2, and such
// tests are skipped.
#pragma once

namespace ox2::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

}  // namespace ox2::test
