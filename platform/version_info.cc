#include "platform/version_info.h"

#include <algorithm>

// The bounds of the resource section in the loaded image, set by the linker;
// weak, so that a program built without the record links and finds none.
extern "C" {
[[gnu::weak]] extern const uint8_t __start_volo_rsrc[];
[[gnu::weak]] extern const uint8_t __stop_volo_rsrc[];
}

namespace {

constexpr std::size_t kEntryHeaderSize = 8;
constexpr std::size_t kBlockHeaderSize = 6;
constexpr std::size_t kFixedInfoSize = 52;
constexpr uint16_t kTextBlock = 1;
// Deeper than any real record (four levels); bounds the recursion.
constexpr int kMaxBlockDepth = 8;

[[noreturn]] void Damaged(const std::string& What) { throw EVersionInfoError("Damaged version record: " + What); }

uint16_t ReadU16(const uint8_t* At) { return static_cast<uint16_t>(At[0] | At[1] << 8); }

uint32_t ReadU32(const uint8_t* At) { return ReadU16(At) | static_cast<uint32_t>(ReadU16(At + 2)) << 16; }

// Rounds up to a multiple of 4 (32-bit alignment).
std::size_t Align4(std::size_t Offset) { return (Offset + 3) & ~std::size_t{3}; }

// One block of a VS_VERSIONINFO record, as offsets from the record's start.
struct TBlock {
  std::size_t End = 0;  // start + wLength
  std::size_t ValueStart = 0;
  std::size_t ValueSize = 0;  // in bytes
  std::size_t ChildrenStart = 0;
  std::u16string Key;
};

// Reads the block at Start, which must lie before Limit (its parent's end).
TBlock ReadBlock(const uint8_t* Record, std::size_t Start, std::size_t Limit) {
  if (Limit - Start < kBlockHeaderSize) Damaged("block header cut short");
  const std::size_t Length = ReadU16(Record + Start);
  const std::size_t ValueLength = ReadU16(Record + Start + 2);
  const uint16_t Type = ReadU16(Record + Start + 4);
  if (Length < kBlockHeaderSize || Length > Limit - Start) Damaged("block length out of bounds");

  TBlock Block;
  Block.End = Start + Length;
  std::size_t At = Start + kBlockHeaderSize;
  for (;;) {
    if (Block.End - At < 2) Damaged("block key not terminated");
    const uint16_t Unit = ReadU16(Record + At);
    At += 2;
    if (Unit == 0) break;
    Block.Key.push_back(static_cast<char16_t>(Unit));
  }
  // Text values count UTF-16 units, binary ones bytes.
  Block.ValueSize = Type == kTextBlock ? ValueLength * 2 : ValueLength;
  Block.ValueStart = std::min(Align4(At), Block.End);
  if (Block.ValueSize > Block.End - Block.ValueStart) Damaged("block value out of bounds");
  Block.ChildrenStart = std::min(Align4(Block.ValueStart + Block.ValueSize), Block.End);
  return Block;
}

// Walks every descendant of Parent; each must lie inside its parent.
void CheckChildren(const uint8_t* Record, const TBlock& Parent, int Depth) {
  if (Depth > kMaxBlockDepth) Damaged("blocks nested too deeply");
  std::size_t At = Parent.ChildrenStart;
  while (At < Parent.End) {
    const TBlock Child = ReadBlock(Record, At, Parent.End);
    CheckChildren(Record, Child, Depth + 1);
    At = Align4(Child.End);
  }
}

TVersionFixedInfo ParseRecord(const uint8_t* Record, std::size_t Size) {
  const TBlock Root = ReadBlock(Record, 0, Size);
  if (Root.Key != u"VS_VERSION_INFO") Damaged("root key is not VS_VERSION_INFO");
  if (Root.ValueSize != kFixedInfoSize) Damaged("fixed part has the wrong size");
  CheckChildren(Record, Root, 1);

  const uint8_t* At = Record + Root.ValueStart;
  TVersionFixedInfo Info;
  for (uint32_t* Field : {&Info.Signature, &Info.StrucVersion, &Info.FileVersionMS, &Info.FileVersionLS,
                          &Info.ProductVersionMS, &Info.ProductVersionLS, &Info.FileFlagsMask, &Info.FileFlags,
                          &Info.FileOS, &Info.FileType, &Info.FileSubtype, &Info.FileDateMS, &Info.FileDateLS}) {
    *Field = ReadU32(At);
    At += 4;
  }
  if (Info.Signature != kFixedInfoSignature) Damaged("bad signature of the fixed part");
  return Info;
}

}  // namespace

std::array<uint16_t, 4> TVersionFixedInfo::FileVersion() const {
  return {static_cast<uint16_t>(FileVersionMS >> 16), static_cast<uint16_t>(FileVersionMS & 0xFFFF),
          static_cast<uint16_t>(FileVersionLS >> 16), static_cast<uint16_t>(FileVersionLS & 0xFFFF)};
}

void TVersionInfo::LoadFromProgram() {
  const uint8_t* Start = __start_volo_rsrc;
  const uint8_t* Stop = __stop_volo_rsrc;
  if (Start == nullptr || Stop <= Start) {
    Fixed.reset();
    throw EResNotFound(std::string("The program has no section ") + kResourceSectionName);
  }
  LoadFromBuffer(Start, static_cast<std::size_t>(Stop - Start));
}

void TVersionInfo::LoadFromBuffer(const uint8_t* Data, std::size_t Size) {
  Fixed.reset();
  std::size_t At = 0;
  while (Size - At >= kEntryHeaderSize) {
    const std::size_t DataSize = ReadU32(Data + At);
    const uint16_t Type = ReadU16(Data + At + 4);
    const uint16_t Id = ReadU16(Data + At + 6);
    At += kEntryHeaderSize;
    if (DataSize > Size - At) Damaged("resource entry longer than its section");
    if (Type == kRtVersion && Id == kVersionInfoId) {
      Fixed = ParseRecord(Data + At, DataSize);
      return;
    }
    At += std::min(Size - At, Align4(DataSize));
  }
  throw EResNotFound("No version record (resource type 16, identifier 1)");
}

const TVersionFixedInfo& TVersionInfo::FixedInfo() const {
  if (!Fixed) throw EVersionInfoError("No version record loaded");
  return *Fixed;
}
