#pragma once
// Test helper: whether the tests run under AddressSanitizer, whose allocator stands in for the
// system's (memory limits and the allocator's own behaviour do not apply there).

namespace testsupport {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool UNDER_ASAN = true;
#else
constexpr bool UNDER_ASAN = false;
#endif

}  // namespace testsupport
