#include "common/version.h"

#include <cstdio>
#include <memory>

#include "platform/version_info.h"

std::string FormatVersion(uint16_t V1, uint16_t V2, uint16_t V3, uint16_t V4) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "%d.%d.%d.%d", V1, V2, V3, V4);
  return Buffer;
}

std::string GetFileVersion() {
  // The reader is released on every path, also when loading throws.
  auto Reader = std::make_unique<TVersionInfo>();
  Reader->LoadFromProgram();
  const std::array<uint16_t, 4> Version = Reader->FixedInfo().FileVersion();
  return FormatVersion(Version[0], Version[1], Version[2], Version[3]);
}
