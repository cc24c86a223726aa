/*
 * Extracts the resource section from an ELF file on disk and hands its bytes to the inherited
 * LoadFromBuffer. ReadResourceSection checks the identification bytes and picks the 32-bit or
 * 64-bit header types; FindResourceSection then walks the section headers to the wanted name. File
 * contents are fetched through TFile, which checks each range against the size taken at opening,
 * so damaged offsets end in an exception. EResNotFound means the section is absent,
 * EVersionInfoError that the file is unreadable or malformed.
 */
#include "tests/support/elf_version_info.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace {

// A read-only file descriptor, closed on every path.
class TFile {
 public:
  explicit TFile(const std::string& Path) : Path(Path), Handle(::open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (Handle < 0) throw EVersionInfoError("Cannot open " + Path + ": " + std::strerror(errno));
    struct stat Status {};
    if (::fstat(Handle, &Status) != 0) {
      // The destructor does not run when a constructor throws, so the descriptor is closed here;
      // errno is saved first because close may change it.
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
    // Comparing Count with what is left avoids the sum Offset + Count, which could wrap around.
    // With Size 100 and Offset 90, a Count of 20 exceeds the remaining 10 and throws.
    if (Offset > Size || Count > Size - Offset) throw EVersionInfoError(Path + ": ELF data past the end of the file");
    std::vector<uint8_t> Bytes(static_cast<std::size_t>(Count));
    std::size_t Done = 0;
    // pread may return fewer bytes than asked, so the loop goes on from Done; a result of 0 means
    // that the file got shorter after fstat.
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
  // Larger entries are accepted, since the table is stepped through by e_shentsize; smaller ones
  // would let Section copy past the end of the last entry.
  if (Header.e_shentsize < sizeof(TShdr)) throw EVersionInfoError(File.Path + ": bad ELF section header size");

  // With many sections, the real count and name-table index sit in section 0.
  uint64_t Count = Header.e_shnum;
  uint64_t NamesIndex = Header.e_shstrndx;
  if (Count == 0 || NamesIndex == SHN_XINDEX) {
    const auto First = File.ReadStruct<TShdr>(Header.e_shoff);
    if (Count == 0) Count = First.sh_size;
    if (NamesIndex == SHN_XINDEX) NamesIndex = First.sh_link;
  }
  // This also rejects a Count of 0, so Section below is never used on an empty table.
  if (NamesIndex >= Count) throw EVersionInfoError(File.Path + ": bad ELF section name table index");
  // Without this the product below could wrap and a far too small table would pass as complete:
  // 2^58 entries of 64 bytes come to 2^64, which wraps to 0.
  if (Count > UINT64_MAX / Header.e_shentsize) throw EVersionInfoError(File.Path + ": bad ELF section count");
  const std::vector<uint8_t> Table = File.Read(Header.e_shoff, Count * Header.e_shentsize);
  auto Section = [&](uint64_t Index) {
    TShdr Entry;
    std::memcpy(&Entry, Table.data() + Index * Header.e_shentsize, sizeof(TShdr));
    return Entry;
  };

  const TShdr NamesHeader = Section(NamesIndex);
  // A SHT_NOBITS section takes up no bytes in the file, so reading at its sh_offset would return
  // unrelated data.
  if (NamesHeader.sh_type == SHT_NOBITS) throw EVersionInfoError(File.Path + ": ELF section name table has no data");
  const std::vector<uint8_t> Names = File.Read(NamesHeader.sh_offset, NamesHeader.sh_size);
  const std::size_t WantedSize = sizeof(kResourceSectionName);  // with the terminating zero
  for (uint64_t Index = 0; Index < Count; ++Index) {
    const TShdr Entry = Section(Index);
    // The first test keeps the subtraction from wrapping, the second keeps memcmp inside Names.
    // Comparing the terminating zero as well rules out longer names that merely begin with the
    // wanted one.
    if (Entry.sh_name >= Names.size() || Names.size() - Entry.sh_name < WantedSize) continue;
    if (std::memcmp(Names.data() + Entry.sh_name, kResourceSectionName, WantedSize) != 0) continue;
    if (Entry.sh_type == SHT_NOBITS) throw EVersionInfoError(File.Path + ": resource section has no data");
    return File.Read(Entry.sh_offset, Entry.sh_size);
  }
  throw EResNotFound(File.Path + " has no section " + kResourceSectionName);
}

}  // namespace

void TElfVersionInfo::LoadFromFile(const std::string& Path) {
  *this = TElfVersionInfo();  // a failed read leaves no record, as a failed load does
  LoadFromBuffer(ReadResourceSection(Path));
}

std::vector<uint8_t> TElfVersionInfo::ReadResourceSection(const std::string& Path) {
  const TFile File(Path);
  // A file shorter than these bytes fails here as data past its end, before the test for the ELF
  // magic.
  const std::vector<uint8_t> Ident = File.Read(0, EI_NIDENT);
  if (std::memcmp(Ident.data(), ELFMAG, SELFMAG) != 0) throw EVersionInfoError(Path + " is not an ELF file");
  // Headers are copied into the native structs without swapping bytes, so a file of the other byte
  // order would yield wrong offsets and counts.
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
