// TVersionInfo: the version-information reader. It reads the version record
// that the build puts into an executable (cmake/VersionRecord.cmake) and hands
// out its fixed part.
//
// Where the record lives: the ELF section "volo_rsrc" holds resource entries,
// each a little-endian header (uint32 data size, uint16 type, uint16
// identifier) followed by its data, padded to a multiple of 4 bytes. The
// version record is the entry of type 16 (version information), identifier 1:
// a VS_VERSIONINFO block in the published layout, i.e. the key
// "VS_VERSION_INFO", the 52-byte VS_FIXEDFILEINFO as its value, then its
// StringFileInfo and VarFileInfo children. The section is loaded with the
// program, and as its name is a C identifier the linker marks its bounds with
// the symbols __start_volo_rsrc and __stop_volo_rsrc.
//
// The running program's record is read from its loaded image, so an
// executable that may be run but not read (mode 711) finds it, and a patched
// copy of an executable shows its own record. Loading checks the whole block
// structure and the signature, and never reads outside the bytes it was given.
// (The tests read the record of an executable on disk with the ELF reader in
// tests/support/elf_version_info.h.)
//
// Thread-safety: an instance is not shared; separate instances may load at the
// same time from any thread.
#ifndef VOLO_PLATFORM_VERSION_INFO_H_
#define VOLO_PLATFORM_VERSION_INFO_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// A version record cannot be read: unreadable or malformed file, damaged record.
class EVersionInfoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file carries no version record: no resource section, or no entry of type
// 16, identifier 1, in it.
class EResNotFound : public EVersionInfoError {
 public:
  using EVersionInfoError::EVersionInfoError;
};

// The ELF section that holds the program's resources.
inline constexpr char kResourceSectionName[] = "volo_rsrc";
// Resource type and identifier of the version record.
inline constexpr uint16_t kRtVersion = 16;
inline constexpr uint16_t kVersionInfoId = 1;
// VS_FIXEDFILEINFO.dwSignature.
inline constexpr uint32_t kFixedInfoSignature = 0xFEEF04BD;

// VS_FIXEDFILEINFO, the fixed part of a version record, field by field.
struct TVersionFixedInfo {
  uint32_t Signature = 0;
  uint32_t StrucVersion = 0;
  uint32_t FileVersionMS = 0;
  uint32_t FileVersionLS = 0;
  uint32_t ProductVersionMS = 0;
  uint32_t ProductVersionLS = 0;
  uint32_t FileFlagsMask = 0;
  uint32_t FileFlags = 0;
  uint32_t FileOS = 0;
  uint32_t FileType = 0;
  uint32_t FileSubtype = 0;
  uint32_t FileDateMS = 0;
  uint32_t FileDateLS = 0;

  // The file version as four numbers, first number first: the high and low
  // halves of FileVersionMS, then those of FileVersionLS.
  std::array<uint16_t, 4> FileVersion() const;
};

class TVersionInfo {
 public:
  TVersionInfo() = default;

  // Loads the record of the running program from its loaded image. Throws
  // EResNotFound when it carries none and EVersionInfoError when the record
  // is damaged.
  void LoadFromProgram();

  // Loads the record from the Size bytes at Data, the contents of a resource
  // section. Throws EResNotFound when they hold no entry of type 16,
  // identifier 1, and EVersionInfoError when an entry or the record is damaged.
  void LoadFromBuffer(const uint8_t* Data, std::size_t Size);
  void LoadFromBuffer(const std::vector<uint8_t>& Section) { LoadFromBuffer(Section.data(), Section.size()); }

  // The fixed part of the record last loaded. A failed load leaves none;
  // throws EVersionInfoError then, and before the first load.
  const TVersionFixedInfo& FixedInfo() const;

 private:
  std::optional<TVersionFixedInfo> Fixed;  // set by a successful load
};

#endif  // VOLO_PLATFORM_VERSION_INFO_H_
