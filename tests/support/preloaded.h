// A command line that runs a program with a fault-injecting shim loaded
// before everything else (LD_PRELOAD), for fault tests.
//
// Reentrant; safe from any thread.
#ifndef VOLO_TESTS_SUPPORT_PRELOADED_H_
#define VOLO_TESTS_SUPPORT_PRELOADED_H_

#include <string>
#include <vector>

// Argv run through /usr/bin/env with Shim (a path relative to the build tree)
// preloaded and the settings Env ("NAME=value") added. In a sanitized run,
// ASAN_OPTIONS lets the shim come before the sanitizer's runtime.
std::vector<std::string> Preloaded(const std::string& Shim, const std::vector<std::string>& Env,
                                   const std::vector<std::string>& Argv);

#endif  // VOLO_TESTS_SUPPORT_PRELOADED_H_
