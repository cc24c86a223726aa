/*
 * Builds an env command line that preloads a shim and extends the caller's sanitizer options.
 */
#include "tests/support/preloaded.h"

#include <cstdlib>

#include "tests/support/tree_paths.h"

std::vector<std::string> Preloaded(const std::string& Shim, const std::vector<std::string>& Env,
                                   const std::vector<std::string>& Argv) {
  const char* Asan = std::getenv("ASAN_OPTIONS");
  // Options are joined by a colon: "a=1" becomes "a=1:verify_asan_link_order=0".
  std::string AsanOptions = Asan != nullptr && *Asan != '\0' ? std::string(Asan) + ":" : "";
  // The shim comes before the sanitizer's runtime in the library list.
  AsanOptions += "verify_asan_link_order=0";
  std::vector<std::string> CommandLine = {"/usr/bin/env", "LD_PRELOAD=" + BinaryDir() + "/" + Shim};
  CommandLine.insert(CommandLine.end(), Env.begin(), Env.end());
  // Placed after Env because env lets the last setting of a name win.
  CommandLine.push_back("ASAN_OPTIONS=" + AsanOptions);
  CommandLine.insert(CommandLine.end(), Argv.begin(), Argv.end());
  return CommandLine;
}
