/*
 * Turns two build-time macros into strings, each built on first call.
 */
#include "tests/support/tree_paths.h"

const std::string& SourceDir() {
  static const std::string kDir = VOLO_SOURCE_DIR;
  return kDir;
}

const std::string& BinaryDir() {
  static const std::string kDir = VOLO_BINARY_DIR;
  return kDir;
}
