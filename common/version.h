// The program's version text, read from the version record built into the
// executable. No caller holds the number itself.
#ifndef VOLO_COMMON_VERSION_H_
#define VOLO_COMMON_VERSION_H_

#include <cstdint>
#include <string>

// The four numbers in decimal, joined by "." ("%d.%d.%d.%d").
std::string FormatVersion(uint16_t V1, uint16_t V2, uint16_t V3, uint16_t V4);

// The file version of the running program's version record, e.g. "1.0.0.0".
// Reads and parses the record anew on every call. Throws the reader's error
// when the program carries no readable record. Thread-safe: each call uses a
// reader of its own.
std::string GetFileVersion();

#endif  // VOLO_COMMON_VERSION_H_
