// TElfVersionInfo: the version-information reader (platform/version_info.h)
// that also reads the record of an executable on disk, for the tests that
// check the record as built, in copies and in patched or damaged files. The
// program itself only ever reads its own loaded image.
//
// Thread-safety: as TVersionInfo; ReadResourceSection is reentrant.
#ifndef VOLO_TESTS_SUPPORT_ELF_VERSION_INFO_H_
#define VOLO_TESTS_SUPPORT_ELF_VERSION_INFO_H_

#include <cstdint>
#include <string>
#include <vector>

#include "platform/version_info.h"

class TElfVersionInfo : public TVersionInfo {
 public:
  // Loads the record of the ELF file at Path; errors as LoadFromProgram.
  void LoadFromFile(const std::string& Path);

  // The contents of the resource section of the ELF file at Path. Throws
  // EResNotFound when there is no such section, EVersionInfoError when the
  // file cannot be read or is not a well-formed ELF file.
  static std::vector<uint8_t> ReadResourceSection(const std::string& Path);
};

#endif  // VOLO_TESTS_SUPPORT_ELF_VERSION_INFO_H_
