// Support for the load, flood and soak tests: how much load they put on the
// machine, and how they report what they measured.
//
// Sanitizer builds run several times slower, so there these tests scale their
// counts down, to keep a whole sanitized suite within minutes. Figures go to
// standard output as "figure: NAME: VALUE" lines, which bench/report collects.
// All functions are reentrant.
#ifndef VOLO_TESTS_SUPPORT_LOAD_TEST_H_
#define VOLO_TESTS_SUPPORT_LOAD_TEST_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VOLO_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VOLO_SANITIZED_BUILD 1
#endif
#endif

// True when this test (and so the program it starts, from the same build) runs
// under AddressSanitizer or ThreadSanitizer, or VOLO_SANITIZED=1 says so.
inline bool IsSanitizedRun() {
#ifdef VOLO_SANITIZED_BUILD
  return true;
#else
  const char* Flag = std::getenv("VOLO_SANITIZED");
  return Flag != nullptr && std::strcmp(Flag, "1") == 0;
#endif
}

// Full in a plain run; a tenth of it, at least 1, in a sanitized one.
inline int64_t ScaledCount(int64_t Full) { return IsSanitizedRun() ? std::max<int64_t>(Full / 10, 1) : Full; }

// Milliseconds to allow for something that takes Plain ms in a plain run.
inline int64_t ScaledTimeMs(int64_t Plain) { return IsSanitizedRun() ? Plain * 5 : Plain; }

inline int64_t MillisecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
}

// Writes the line "figure: Name: Value".
inline void Figure(const std::string& Name, const std::string& Value) {
  std::cout << "figure: " << Name << ": " << Value << std::endl;
}

#endif  // VOLO_TESTS_SUPPORT_LOAD_TEST_H_
