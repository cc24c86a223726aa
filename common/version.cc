#include "common/version.h"

#include <cstdio>

std::string FormatVersion(uint16_t V1, uint16_t V2, uint16_t V3, uint16_t V4) {
  char Buffer[32];
  std::snprintf(Buffer, sizeof(Buffer), "%d.%d.%d.%d", V1, V2, V3, V4);
  return Buffer;
}

// Placeholder until the version record reader is in place.
std::string GetFileVersion() { return FormatVersion(1, 0, 0, 0); }
