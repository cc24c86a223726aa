#include "tests/support/tree_paths.h"

const std::string& SourceDir() {
  static const std::string Dir = VOLO_SOURCE_DIR;
  return Dir;
}

const std::string& BinaryDir() {
  static const std::string Dir = VOLO_BINARY_DIR;
  return Dir;
}
