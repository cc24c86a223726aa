#include "platform/version_info.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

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

// A read-only file descriptor, closed on every path.
class TFile {
 public:
  explicit TFile(const std::string& APath) : Path(APath), Handle(::open(APath.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (Handle < 0) throw EVersionInfoError("Cannot open " + Path + ": " + std::strerror(errno));
    struct stat Status {};
    if (::fstat(Handle, &Status) != 0) {
      const int Error = errno;
      ::close(Handle);
      throw EVersionInfoError("Cannot read " + Path + ": " + std::strerror(Error));
    }
    Size = static_cast<uint64_t>(Status.st_size);
  }
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;
  ~TFile() { ::close(Handle); }

  // Exactly Count bytes at Offset; what lies past the end of the file is an error.
  std::vector<uint8_t> Read(uint64_t Offset, uint64_t Count) const {
    if (Offset > Size || Count > Size - Offset) throw EVersionInfoError(Path + ": ELF data past the end of the file");
    std::vector<uint8_t> Bytes(static_cast<std::size_t>(Count));
    std::size_t Done = 0;
    while (Done < Bytes.size()) {
      ssize_t Got = ::pread(Handle, Bytes.data() + Done, Bytes.size() - Done, static_cast<off_t>(Offset + Done));
      if (Got < 0 && errno == EINTR) continue;
      if (Got <= 0) throw EVersionInfoError("Cannot read " + Path + ": " + (Got < 0 ? std::strerror(errno) : "file shrank"));
      Done += static_cast<std::size_t>(Got);
    }
    return Bytes;
  }

  template <typename T>
  T ReadStruct(uint64_t Offset) const {
    const std::vector<uint8_t> Bytes = Read(Offset, sizeof(T));
    T Value;
    std::memcpy(&Value, Bytes.data(), sizeof(T));
    return Value;
  }

  const std::string Path;

 private:
  int Handle;
  uint64_t Size = 0;
};

template <typename TEhdr, typename TShdr>
std::vector<uint8_t> FindResourceSection(const TFile& File) {
  const auto Header = File.ReadStruct<TEhdr>(0);
  if (Header.e_shoff == 0) throw EResNotFound(File.Path + " has no section headers");
  if (Header.e_shentsize < sizeof(TShdr)) throw EVersionInfoError(File.Path + ": bad ELF section header size");

  // With many sections, the real count and name-table index sit in section 0.
  uint64_t Count = Header.e_shnum;
  uint64_t NamesIndex = Header.e_shstrndx;
  if (Count == 0 || NamesIndex == SHN_XINDEX) {
    const auto First = File.ReadStruct<TShdr>(Header.e_shoff);
    if (Count == 0) Count = First.sh_size;
    if (NamesIndex == SHN_XINDEX) NamesIndex = First.sh_link;
  }
  if (NamesIndex >= Count) throw EVersionInfoError(File.Path + ": bad ELF section name table index");
  if (Count > UINT64_MAX / Header.e_shentsize) throw EVersionInfoError(File.Path + ": bad ELF section count");
  const std::vector<uint8_t> Table = File.Read(Header.e_shoff, Count * Header.e_shentsize);
  auto Section = [&](uint64_t Index) {
    TShdr Entry;
    std::memcpy(&Entry, Table.data() + Index * Header.e_shentsize, sizeof(TShdr));
    return Entry;
  };

  const TShdr NamesHeader = Section(NamesIndex);
  if (NamesHeader.sh_type == SHT_NOBITS) throw EVersionInfoError(File.Path + ": ELF section name table has no data");
  const std::vector<uint8_t> Names = File.Read(NamesHeader.sh_offset, NamesHeader.sh_size);
  const std::size_t WantedSize = sizeof(kResourceSectionName);  // with the terminating zero
  for (uint64_t Index = 0; Index < Count; ++Index) {
    const TShdr Entry = Section(Index);
    if (Entry.sh_name >= Names.size() || Names.size() - Entry.sh_name < WantedSize) continue;
    if (std::memcmp(Names.data() + Entry.sh_name, kResourceSectionName, WantedSize) != 0) continue;
    if (Entry.sh_type == SHT_NOBITS) throw EVersionInfoError(File.Path + ": resource section has no data");
    return File.Read(Entry.sh_offset, Entry.sh_size);
  }
  throw EResNotFound(File.Path + " has no section " + kResourceSectionName);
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

void TVersionInfo::LoadFromFile(const std::string& Path) {
  Fixed.reset();
  const std::vector<uint8_t> Section = ReadResourceSection(Path);
  LoadFromBuffer(Section);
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

std::vector<uint8_t> TVersionInfo::ReadResourceSection(const std::string& Path) {
  const TFile File(Path);
  const std::vector<uint8_t> Ident = File.Read(0, EI_NIDENT);
  if (std::memcmp(Ident.data(), ELFMAG, SELFMAG) != 0) throw EVersionInfoError(Path + " is not an ELF file");
  const int NativeData = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  if (Ident[EI_DATA] != NativeData) throw EVersionInfoError(Path + ": ELF byte order differs from this machine's");
  switch (Ident[EI_CLASS]) {
    case ELFCLASS64:
      return FindResourceSection<Elf64_Ehdr, Elf64_Shdr>(File);
    case ELFCLASS32:
      return FindResourceSection<Elf32_Ehdr, Elf32_Shdr>(File);
    default:
      throw EVersionInfoError(Path + ": unknown ELF class");
  }
}
