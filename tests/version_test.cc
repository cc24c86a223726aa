// The version record: its layout as built, the reader TVersionInfo, and
// GetFileVersion / FormatVersion.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/build_config.h"
#include "common/version.h"
#include "platform/version_info.h"
#include "tests/support/elf_version_info.h"
#include "tests/support/test_names.h"
#include "tests/support/tree_paths.h"

namespace {

using TBytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

const std::string kVoloCtl = BinaryDir() + "/app/VoloCtl";
// Each entry starts with a 32-bit data length, a 16-bit type and a 16-bit identifier: 4 + 2 + 2
// bytes. The data follows directly.
constexpr std::size_t kEntryHeaderSize = 8;

// A file that cannot be opened gives an empty vector, not an error.
TBytes ReadBytes(const fs::path& Path) {
  std::ifstream File(Path, std::ios::binary);
  return TBytes(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// ASSERT_TRUE needs a function returning void, and a failure leaves only this function, not the
// calling test.
void WriteBytes(const fs::path& Path, const TBytes& Bytes) {
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
  ASSERT_TRUE(File.good()) << Path;
}

// Little-endian: 34 12 gives 0x1234. at() throws beyond the end, so a wrong offset in a test
// becomes an exception instead of a stray read.
uint16_t U16(const TBytes& Bytes, std::size_t At) { return static_cast<uint16_t>(Bytes.at(At) | Bytes.at(At + 1) << 8); }
// The low half comes first: 14 00 0A 00 gives 0x000A0014.
uint32_t U32(const TBytes& Bytes, std::size_t At) { return U16(Bytes, At) | static_cast<uint32_t>(U16(Bytes, At + 2)) << 16; }

// Overwrites in place and never grows the vector; an offset beyond the end throws.
void PutU16(TBytes& Bytes, std::size_t At, uint16_t Value) {
  Bytes.at(At) = static_cast<uint8_t>(Value);
  Bytes.at(At + 1) = static_cast<uint8_t>(Value >> 8);
}
void PutU32(TBytes& Bytes, std::size_t At, uint32_t Value) {
  PutU16(Bytes, At, static_cast<uint16_t>(Value));
  PutU16(Bytes, At + 2, static_cast<uint16_t>(Value >> 16));
}

// Rounds up to a multiple of four: 5 gives 8, and 8 stays 8.
std::size_t Align4(std::size_t Offset) { return (Offset + 3) & ~std::size_t{3}; }

// One block of a VS_VERSIONINFO record, read by the published rules
// independently of TVersionInfo. Offsets are within the section; the record
// starts on 32 bits there, so alignment is the same.
struct TLayoutBlock {
  std::size_t Offset = 0;
  // Counts header, key, value and children, but not the padding that may follow the block.
  uint16_t Length = 0;
  // 1 marks a text value, whose length field counts 16-bit characters; otherwise that field counts
  // bytes.
  uint16_t Type = 0;
  std::string Key;  // the record's keys are ASCII
  // Counted from the start of the section, like Offset, so tests can patch the bytes there
  // directly.
  std::size_t ValueOffset = 0;
  TBytes Value;
  std::vector<TLayoutBlock> Children;

  // The reference points into this block's Children and lives only as long as they do. A missing
  // key throws, so calls can be chained without checks.
  const TLayoutBlock& Child(const std::string& Wanted) const {
    for (const TLayoutBlock& Block : Children)
      if (Block.Key == Wanted) return Block;
    throw std::runtime_error("no block " + Wanted + " in " + Key);
  }
  // A text value without its terminating zero.
  std::string Text() const {
    std::string Result;
    // Stops at the first zero character or at the value's end, whichever comes first; keeping the
    // low byte is enough for ASCII.
    for (std::size_t At = 0; At + 1 < Value.size() && U16(Value, At) != 0; At += 2) Result += static_cast<char>(Value[At]);
    return Result;
  }
};

// Reads a block in its stored order: three 16-bit header fields, the key, the value and then the
// children by recursion, with value and children starting on 32-bit boundaries.
TLayoutBlock ParseLayout(const TBytes& Bytes, std::size_t Offset) {
  TLayoutBlock Block;
  Block.Offset = Offset;
  Block.Length = U16(Bytes, Offset);
  const uint16_t ValueLength = U16(Bytes, Offset + 2);
  Block.Type = U16(Bytes, Offset + 4);
  std::size_t At = Offset + 6;
  for (; U16(Bytes, At) != 0; At += 2) Block.Key += static_cast<char>(U16(Bytes, At));
  // At stands on the key's terminator, hence the 2. For the root at offset 8, the 15-character key
  // starts at 14 and its terminator at 44, so the value starts at Align4(46) = 48.
  Block.ValueOffset = Align4(At + 2);
  const std::size_t ValueSize = Block.Type == 1 ? ValueLength * 2u : ValueLength;
  if (Block.ValueOffset + ValueSize > Bytes.size()) throw std::runtime_error("value overruns the section");
  Block.Value = TBytes(Bytes.begin() + static_cast<std::ptrdiff_t>(Block.ValueOffset),
                       Bytes.begin() + static_cast<std::ptrdiff_t>(Block.ValueOffset + ValueSize));
  const std::size_t End = Offset + Block.Length;
  // Aligning in the loop step skips the padding between children. A child too short for its own
  // header and key throws in its own end check, so a length of zero cannot make this loop run
  // forever.
  for (At = Align4(Block.ValueOffset + ValueSize); At < End; At = Align4(At)) {
    Block.Children.push_back(ParseLayout(Bytes, At));
    At += Block.Children.back().Length;
  }
  // At may pass End by the final padding at most; anything more means that the value or a child
  // reached beyond this block.
  if (At > Align4(End) || End > Bytes.size()) throw std::runtime_error("children overrun block " + Block.Key);
  return Block;
}

// The section of the running test program. It is read anew and returned by value, so a test may
// patch its copy freely.
TBytes OwnSection() { return TElfVersionInfo::ReadResourceSection("/proc/self/exe"); }
// Expects the version record to be the first entry, directly behind the entry header.
TLayoutBlock RootOf(const TBytes& Section) { return ParseLayout(Section, kEntryHeaderSize); }

// FixedInfo throws if the reader holds no record, so this may be called only after a successful
// load.
std::string VersionText(const TVersionInfo& Reader) {
  const std::array<uint16_t, 4> V = Reader.FixedInfo().FileVersion();
  return FormatVersion(V[0], V[1], V[2], V[3]);
}

// Bytes that end right where an inaccessible page begins: a read past them
// crashes the test instead of passing unnoticed.
class TGuardedBytes {
 public:
  explicit TGuardedBytes(const TBytes& Bytes) : Page(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    // Whole pages for the bytes plus one guard page. With 4096-byte pages, 5000 bytes need two
    // pages and the guard, 12288 in all; no bytes at all leave just the guard page.
    Span = (Bytes.size() + Page - 1) / Page * Page + Page;
    void* Memory = mmap(nullptr, Span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Memory == MAP_FAILED) throw std::runtime_error("mmap failed");
    Base = static_cast<uint8_t*>(Memory);
    // Any access to this last page now raises a signal.
    mprotect(Base + Span - Page, Page, PROT_NONE);
    // In the same example Start is Base + 3192, and 3192 + 5000 = 8192 is where the guard page
    // begins. Start follows from the size, so it may be unaligned.
    Start = Base + Span - Page - Bytes.size();
    // The check avoids passing memcpy the possibly null pointer of an empty vector.
    if (!Bytes.empty()) std::memcpy(Start, Bytes.data(), Bytes.size());
    Size = Bytes.size();
  }
  // A copy would unmap the same memory twice.
  TGuardedBytes(const TGuardedBytes&) = delete;
  TGuardedBytes& operator=(const TGuardedBytes&) = delete;
  ~TGuardedBytes() { munmap(Base, Span); }

  void LoadInto(TVersionInfo& Reader) const { Reader.LoadFromBuffer(Start, Size); }

 private:
  std::size_t Page;
  std::size_t Span = 0;
  uint8_t* Base = nullptr;
  uint8_t* Start = nullptr;
  std::size_t Size = 0;
};

std::string LoadedVersion(const TBytes& Section) {
  TVersionInfo Reader;
  // The temporary is unmapped at the end of this statement, before the version is read, so a
  // reader that still pointed into the buffer would crash here.
  TGuardedBytes(Section).LoadInto(Reader);
  return VersionText(Reader);
}

// Which error a load of Section raises: "damaged", "not found" or "none".
std::string LoadError(const TBytes& Section) {
  TVersionInfo Reader;
  try {
    TGuardedBytes(Section).LoadInto(Reader);
  } catch (const EResNotFound&) {
    // Caught before the more general error, so that the two answers stay apart even if this type
    // derives from it.
    return "not found";
  } catch (const EVersionInfoError&) {
    return "damaged";
  }
  return "none";
}

// Section is taken by value, so the caller's bytes stay unpatched. MS holds the first two numbers
// and LS the last two, the earlier one in the high half: 0x000A0014 is 10.20, 0x012CFFFF is
// 300.65535.
TBytes WithFileVersion(TBytes Section, uint32_t MS, uint32_t LS) {
  const std::size_t Fixed = RootOf(Section).ValueOffset;
  PutU32(Section, Fixed + 8, MS);
  PutU32(Section, Fixed + 12, LS);
  return Section;
}

// The string table's "FileVersion" value replaced by Text of the same length.
TBytes WithFileVersionString(TBytes Section, const std::string& Text) {
  // Entry is a copy because the parsed tree is a temporary that is gone after this statement.
  const TLayoutBlock Entry = RootOf(Section).Child("StringFileInfo").Child("040904E4").Child("FileVersion");
  // With the same length, all length fields and offsets in the record stay right.
  if (Entry.Text().size() != Text.size()) throw std::runtime_error("replacement must keep the length");
  for (std::size_t I = 0; I < Text.size(); ++I) PutU16(Section, Entry.ValueOffset + 2 * I, static_cast<uint8_t>(Text[I]));
  return Section;
}

// Gives npos when Needle does not occur, like std::string::find.
std::size_t Find(const TBytes& Haystack, const TBytes& Needle) {
  auto It = std::search(Haystack.begin(), Haystack.end(), Needle.begin(), Needle.end());
  return It == Haystack.end() ? std::string::npos : static_cast<std::size_t>(It - Haystack.begin());
}

// The name goes into the shell command without quotes, so pass plain program names only.
bool HaveTool(const std::string& Name) { return std::system(("command -v " + Name + " >/dev/null 2>&1").c_str()) == 0; }

// Returns what the command wrote to standard output, zero bytes included. Its exit status is not
// reported, and a pipe that cannot be opened gives an empty text.
std::string CommandOutput(const std::string& Command) {
  std::string Output;
  FILE* Pipe = popen(Command.c_str(), "r");
  if (Pipe == nullptr) return Output;
  char Buffer[4096];
  for (std::size_t Got; (Got = std::fread(Buffer, 1, sizeof(Buffer), Pipe)) > 0;) Output.append(Buffer, Got);
  pclose(Pipe);
  return Output;
}

class TempDirTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X in place, so Template is the directory's real name afterwards.
    std::string Template = testing::TempDir() + "volo_version_XXXXXX";
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Dir = Template;
  }
  void TearDown() override { fs::remove_all(Dir); }
  fs::path Dir;
};

// --- FormatVersion and GetFileVersion ---

struct FormatCase {
  uint16_t V1, V2, V3, V4;
  std::string Text;
};

void PrintTo(const FormatCase& Case, std::ostream* Out) { *Out << Case.Text; }

class FormatVersionTable : public testing::TestWithParam<FormatCase> {};

TEST_P(FormatVersionTable, WritesFourDecimalNumbers) {
  const FormatCase& Case = GetParam();
  EXPECT_EQ(FormatVersion(Case.V1, Case.V2, Case.V3, Case.V4), Case.Text);
}

// Covers both ends of the 16-bit range, where a signed or narrower conversion would show.
INSTANTIATE_TEST_SUITE_P(Numbers, FormatVersionTable,
                         testing::Values(FormatCase{1, 0, 0, 0, "1.0.0.0"}, FormatCase{0, 0, 0, 0, "0.0.0.0"},
                                         FormatCase{10, 20, 300, 65535, "10.20.300.65535"},
                                         FormatCase{65535, 65535, 65535, 65535, "65535.65535.65535.65535"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Text); });

TEST(GetFileVersion, IsTheBuiltRecordsFileVersion) { EXPECT_EQ(GetFileVersion(), "1.0.0.0"); }

TEST(GetFileVersion, ConcurrentCallsAgree) {
  // All 100 slots exist before the threads start, and each thread writes its own 25, thread 2 for
  // example 50 to 74. So no lock is needed and the vector does not move.
  std::vector<std::string> Results(4 * 25);
  std::vector<std::thread> Threads;
  for (std::size_t T = 0; T < 4; ++T)
    Threads.emplace_back([&Results, T] {
      for (std::size_t I = 0; I < 25; ++I) Results[T * 25 + I] = GetFileVersion();
    });
  // The results may be read only after all threads have been joined.
  for (std::thread& Thread : Threads) Thread.join();
  for (const std::string& Result : Results) EXPECT_EQ(Result, "1.0.0.0");
}

// --- The record as built ---

TEST(BuiltRecord, HasThePublishedLayout) {
  const TBytes Section = OwnSection();
  ASSERT_GE(Section.size(), kEntryHeaderSize);
  EXPECT_EQ(U16(Section, 4), 16);  // resource type: version information
  EXPECT_EQ(U16(Section, 6), 1);   // identifier
  const TLayoutBlock Root = RootOf(Section);
  // The entry's data length is exactly the root block's length, without padding.
  EXPECT_EQ(U32(Section, 0), Root.Length);
  EXPECT_EQ(Root.Key, "VS_VERSION_INFO");
  EXPECT_EQ(Root.Type, 0);

  // Thirteen double words, 52 bytes. Index 2 holds 1.0 and index 3 holds 0.0 of the file version;
  // index 0 is the signature.
  const uint32_t Fixed[] = {0xFEEF04BD, 0x00010000, 0x00010000, 0, 0, 0, 0x3F, 0, 0x00040004, 1, 0, 0, 0};
  ASSERT_EQ(Root.Value.size(), sizeof(Fixed));
  for (std::size_t I = 0; I < std::size(Fixed); ++I) EXPECT_EQ(U32(Root.Value, 4 * I), Fixed[I]) << "double word " << I;

  ASSERT_EQ(Root.Children.size(), 2u);
  const TLayoutBlock& Strings = Root.Children[0];
  EXPECT_EQ(Strings.Key, "StringFileInfo");
  ASSERT_EQ(Strings.Children.size(), 1u);
  const TLayoutBlock& Table = Strings.Children[0];
  EXPECT_EQ(Table.Key, "040904E4");
  // The order counts, since the entries are compared by index. Entries with empty text are still
  // expected to be present.
  const std::vector<std::pair<std::string, std::string>> Expected = {
      {"Comments", ""},           {"CompanyName", VOLO_COMPANY_NAME}, {"FileDescription", ""},
      {"FileVersion", "1.0.0.0"}, {"InternalName", "VoloControl"},    {"LegalCopyright", VOLO_COPYRIGHT},
      {"LegalTrademarks", ""},    {"OriginalFilename", "VoloCtl"},    {"ProductName", "VoloControl"},
      {"ProductVersion", ""}};
  ASSERT_EQ(Table.Children.size(), Expected.size());
  for (std::size_t I = 0; I < Expected.size(); ++I) {
    const TLayoutBlock& Entry = Table.Children[I];
    EXPECT_EQ(Entry.Key, Expected[I].first);
    EXPECT_EQ(Entry.Type, 1) << Entry.Key;
    EXPECT_EQ(Entry.Text(), Expected[I].second) << Entry.Key;
    EXPECT_EQ(Entry.Value.size(), 2 * (Expected[I].second.size() + 1)) << Entry.Key;
  }

  const TLayoutBlock& Vars = Root.Children[1];
  EXPECT_EQ(Vars.Key, "VarFileInfo");
  ASSERT_EQ(Vars.Children.size(), 1u);
  EXPECT_EQ(Vars.Children[0].Key, "Translation");
  EXPECT_EQ(Vars.Children[0].Type, 0);
  // Two little-endian words, 0x0409 and 0x04E4, the same numbers that form the string table's key
  // "040904E4".
  EXPECT_EQ(Vars.Children[0].Value, (TBytes{0x09, 0x04, 0xE4, 0x04}));
}

TEST(BuiltRecord, ReaderHandsOutTheFixedPart) {
  TVersionInfo Reader;
  Reader.LoadFromProgram();
  const TVersionFixedInfo& Info = Reader.FixedInfo();
  EXPECT_EQ(Info.Signature, kFixedInfoSignature);
  EXPECT_EQ(Info.StrucVersion, 0x00010000u);
  EXPECT_EQ(Info.FileVersion(), (std::array<uint16_t, 4>{1, 0, 0, 0}));
  // The OR is zero only if both halves are zero.
  EXPECT_EQ(Info.ProductVersionMS | Info.ProductVersionLS, 0u);
  EXPECT_EQ(Info.FileFlagsMask, 0x3Fu);
  EXPECT_EQ(Info.FileOS, 0x00040004u);
  EXPECT_EQ(Info.FileType, 1u);
}

TEST(BuiltRecord, VoloCtlCarriesTheSameRecord) {
  const TBytes Section = TElfVersionInfo::ReadResourceSection(kVoloCtl);
  // This equality lets the other tests patch the test program's own section and still speak for
  // VoloCtl's record.
  EXPECT_EQ(Section, OwnSection());
  EXPECT_EQ(LoadedVersion(Section), "1.0.0.0");
}

TEST_F(TempDirTest, StandardToolsFindAndExtractTheSection) {
  if (!HaveTool("readelf") || !HaveTool("objcopy")) GTEST_SKIP() << "binutils not installed";
  const std::string Listing = CommandOutput("readelf -S -W '" + kVoloCtl + "'");
  // The spaces on both sides keep a longer section name from matching.
  EXPECT_NE(Listing.find(std::string(" ") + kResourceSectionName + " "), std::string::npos) << Listing;

  const fs::path Extracted = Dir / "record.bin";
  // The binary output format writes the section's plain bytes without an ELF file around them, so
  // they can be compared directly.
  ASSERT_EQ(std::system(("objcopy -O binary --only-section=" + std::string(kResourceSectionName) + " '" + kVoloCtl +
                         "' '" + Extracted.string() + "'")
                            .c_str()),
            0);
  const TBytes Bytes = ReadBytes(Extracted);
  EXPECT_EQ(Bytes, TElfVersionInfo::ReadResourceSection(kVoloCtl));
  EXPECT_EQ(LoadedVersion(Bytes), "1.0.0.0");
}

// --- Reading patched records ---

TEST(VersionBuffer, PatchedFixedFileVersionIsWhatIsRead) {
  EXPECT_EQ(LoadedVersion(WithFileVersion(OwnSection(), 0x000A0014, 0x012CFFFF)), "10.20.300.65535");
  // The extreme values in the first and last number would show a swap of the halves.
  EXPECT_EQ(LoadedVersion(WithFileVersion(OwnSection(), 0xFFFF0000, 0x00000001)), "65535.0.0.1");
}

TEST(VersionBuffer, StringFileVersionIsNotRead) {
  const TBytes Patched = WithFileVersionString(OwnSection(), "9.8.7.6");
  // Makes sure that the patch changed something; otherwise the unchanged version below would prove
  // nothing.
  ASSERT_NE(Patched, OwnSection());
  EXPECT_EQ(LoadedVersion(Patched), "1.0.0.0");
}

TEST(VersionBuffer, FindsTheRecordAmongOtherEntries) {
  const TBytes Own = OwnSection();
  // The record alone, without its entry header. The stored length also leaves out whatever follows
  // the record in the section.
  const TBytes Record(Own.begin() + kEntryHeaderSize, Own.begin() + static_cast<std::ptrdiff_t>(kEntryHeaderSize + U32(Own, 0)));
  auto Entry = [](uint16_t Type, uint16_t Id, const TBytes& Data) {
    // The vector starts out as zeros, so the padding is zero. Five data bytes give 8 + 8 = 16
    // bytes, while the length field still says 5.
    TBytes Bytes(kEntryHeaderSize + Align4(Data.size()));
    PutU32(Bytes, 0, static_cast<uint32_t>(Data.size()));
    PutU16(Bytes, 4, Type);
    PutU16(Bytes, 6, Id);
    std::copy(Data.begin(), Data.end(), Bytes.begin() + kEntryHeaderSize);
    return Bytes;
  };
  // One entry has another type, the other the right type but another identifier. Neither may be
  // taken, even though the second holds a valid record.
  TBytes Others = Entry(3, 1, {1, 2, 3, 4, 5});
  const TBytes WrongId = Entry(16, 2, Record);
  Others.insert(Others.end(), WrongId.begin(), WrongId.end());
  EXPECT_EQ(LoadError(Others), "not found");

  // The wanted entry comes last, so the reader must step over both others, including the padding
  // after the five bytes.
  TBytes Mixed = Others;
  const TBytes Wanted = Entry(16, 1, Record);
  Mixed.insert(Mixed.end(), Wanted.begin(), Wanted.end());
  EXPECT_EQ(LoadedVersion(Mixed), "1.0.0.0");
  EXPECT_EQ(LoadError(TBytes{}), "not found");
}

// --- Damaged records ---

struct DamageCase {
  // Used as the test's name, so letters and digits only.
  std::string Name;
  // Gets the bytes to change and the layout parsed before the change, so its offsets still hold
  // while the bytes are being damaged.
  std::function<void(TBytes&, const TLayoutBlock&)> Damage;
};

void PrintTo(const DamageCase& Case, std::ostream* Out) { *Out << Case.Name; }

class DamagedRecord : public testing::TestWithParam<DamageCase> {};

TEST_P(DamagedRecord, IsAnErrorAndNoReadPastTheBuffer) {
  TBytes Section = OwnSection();
  const TLayoutBlock Root = RootOf(Section);
  GetParam().Damage(Section, Root);
  // LoadError puts the bytes in front of a guard page, so a read past the end ends the test
  // program instead of returning "damaged".
  EXPECT_EQ(LoadError(Section), "damaged");
}

// The reference points into Root, which must outlive it.
const TLayoutBlock& StringEntry(const TLayoutBlock& Root, const std::string& Key) {
  return Root.Child("StringFileInfo").Child("040904E4").Child(Key);
}

// Each number breaks one rule. Root length 20 is the 6-byte header and seven of the fifteen key
// characters. Length 60 cuts the fixed part, which starts 40 bytes into the root and needs 92. A
// value length of 51 is one byte short of the 52. An entry length equal to the section's size
// reaches 8 bytes too far, because the entry header is not part of the data.
INSTANTIATE_TEST_SUITE_P(
    Damages, DamagedRecord,
    testing::Values(
        DamageCase{"BadSignature", [](TBytes& S, const TLayoutBlock& R) { S[R.ValueOffset] ^= 1; }},
        DamageCase{"WrongRootKey", [](TBytes& S, const TLayoutBlock& R) { S[R.Offset + 6] = 'W'; }},
        DamageCase{"RootLongerThanEntry",
                   [](TBytes& S, const TLayoutBlock& R) { PutU16(S, R.Offset, static_cast<uint16_t>(R.Length + 4)); }},
        DamageCase{"RootShorterThanHeader", [](TBytes& S, const TLayoutBlock& R) { PutU16(S, R.Offset, 4); }},
        DamageCase{"RootKeyNotTerminated", [](TBytes& S, const TLayoutBlock& R) { PutU16(S, R.Offset, 20); }},
        // The key runs on to the very end of the bytes given.
        DamageCase{"RootKeyUpToTheEnd",
                   [](TBytes& S, const TLayoutBlock& R) {
                     // Leaves the 6-byte header and five key characters. The entry's and the
                     // root's lengths are then set to the same 16, so the missing terminator is
                     // the only thing wrong.
                     S.resize(R.Offset + 16);
                     PutU32(S, 0, 16);
                     PutU16(S, R.Offset, 16);
                   }},
        DamageCase{"RootCutInFixedPart", [](TBytes& S, const TLayoutBlock& R) { PutU16(S, R.Offset, 60); }},
        DamageCase{"NoFixedPart", [](TBytes& S, const TLayoutBlock& R) { PutU16(S, R.Offset + 2, 0); }},
        DamageCase{"FixedPartTooShort", [](TBytes& S, const TLayoutBlock& R) { PutU16(S, R.Offset + 2, 51); }},
        DamageCase{"ChildLongerThanParent",
                   [](TBytes& S, const TLayoutBlock& R) {
                     const TLayoutBlock& Strings = R.Child("StringFileInfo");
                     // Puts the child's end 4 bytes behind the root's end, while its start stays
                     // where it was.
                     PutU16(S, Strings.Offset, static_cast<uint16_t>(R.Offset + R.Length - Strings.Offset + 4));
                   }},
        DamageCase{"ChildOfZeroLength",
                   [](TBytes& S, const TLayoutBlock& R) { PutU16(S, R.Child("StringFileInfo").Child("040904E4").Offset, 0); }},
        DamageCase{"StringValueBeyondItsBlock",
                   [](TBytes& S, const TLayoutBlock& R) { PutU16(S, StringEntry(R, "CompanyName").Offset + 2, 200); }},
        DamageCase{"LastKeyNotTerminated",
                   [](TBytes& S, const TLayoutBlock& R) {
                     // Ten bytes are the header and two key characters, so the block ends before
                     // the key's terminator.
                     PutU16(S, R.Child("VarFileInfo").Child("Translation").Offset, 10);
                   }},
        DamageCase{"EntryLongerThanSection",
                   [](TBytes& S, const TLayoutBlock&) { PutU32(S, 0, static_cast<uint32_t>(S.size())); }}),
    [](const testing::TestParamInfo<DamageCase>& Info) { return Info.param.Name; });

TEST(DamagedRecord, EveryTruncationIsAnError) {
  const TBytes Own = OwnSection();
  // Stops at the record's end, since cutting padding behind it would damage nothing.
  const std::size_t End = kEntryHeaderSize + U32(Own, 0);
  for (std::size_t Size = 0; Size < End; ++Size) {
    // The entry header still states the full length here, so the entry claims more than is left.
    const TBytes Cut(Own.begin(), Own.begin() + static_cast<std::ptrdiff_t>(Size));
    // Less than an entry header is no entry at all.
    EXPECT_EQ(LoadError(Cut), Size < kEntryHeaderSize ? "not found" : "damaged") << "section cut to " << Size;
    if (Size >= kEntryHeaderSize) {
      TBytes Consistent = Cut;  // the entry claims only what is left
      // With the entry length made to fit, the error has to come from checking the record itself.
      // A section cut to 50 bytes then claims 42, and one cut to 8 claims an empty record.
      PutU32(Consistent, 0, static_cast<uint32_t>(Size - kEntryHeaderSize));
      EXPECT_EQ(LoadError(Consistent), "damaged") << "record cut to " << Size - kEntryHeaderSize;
    }
  }
}

TEST(VersionInfo, NoFixedPartBeforeOrAfterAFailedLoad) {
  TVersionInfo Reader;
  EXPECT_THROW(Reader.FixedInfo(), EVersionInfoError);
  Reader.LoadFromProgram();
  EXPECT_EQ(VersionText(Reader), "1.0.0.0");
  // The failed load must also drop what the earlier load had read; FixedInfo below may not go on
  // returning 1.0.0.0.
  EXPECT_THROW(Reader.LoadFromBuffer(TBytes{}), EResNotFound);
  EXPECT_THROW(Reader.FixedInfo(), EVersionInfoError);
}

// --- Files ---

TEST_F(TempDirTest, PatchedCopyOfAnExecutableShowsThePatch) {
  const TBytes Section = OwnSection();
  TBytes File = ReadBytes("/proc/self/exe");
  const std::size_t At = Find(File, Section);
  ASSERT_NE(At, std::string::npos);
  // The patch keeps the section's length, so copying it over the old bytes leaves the rest of the
  // file as it was.
  const TBytes Patched = WithFileVersion(Section, 0x000A0014, 0x012CFFFF);
  std::copy(Patched.begin(), Patched.end(), File.begin() + static_cast<std::ptrdiff_t>(At));
  WriteBytes(Dir / "patched", File);

  TElfVersionInfo Reader;
  Reader.LoadFromFile((Dir / "patched").string());
  EXPECT_EQ(VersionText(Reader), "10.20.300.65535");
  // GetFileVersion still reports the running program's record, not that of the file just loaded.
  EXPECT_EQ(GetFileVersion(), "1.0.0.0");
}

TEST_F(TempDirTest, FileWithoutTheSectionIsNotFound) {
  // Each check depends on what the machine offers; the test is skipped only if neither could be
  // made.
  bool Tried = false;
  if (fs::exists("/bin/true")) {
    EXPECT_THROW(TElfVersionInfo().LoadFromFile("/bin/true"), EResNotFound);
    Tried = true;
  }
  if (HaveTool("objcopy")) {
    const fs::path Stripped = Dir / "stripped";
    ASSERT_EQ(std::system(("objcopy --remove-section=" + std::string(kResourceSectionName) + " '" + kVoloCtl + "' '" +
                           Stripped.string() + "'")
                              .c_str()),
              0);
    // This file differs from VoloCtl by the removed section, so the missing section has to be the
    // cause of the error.
    EXPECT_THROW(TElfVersionInfo().LoadFromFile(Stripped.string()), EResNotFound);
    Tried = true;
  }
  if (!Tried) GTEST_SKIP() << "no ELF file without the section at hand";
}

TEST_F(TempDirTest, UnreadableOrMalformedFilesAreErrors) {
  // The return type is spelled out so that the literals become std::string. Each call uses a new
  // reader, so no result depends on an earlier one.
  auto ErrorOf = [](const fs::path& Path) -> std::string {
    try {
      TElfVersionInfo().LoadFromFile(Path.string());
    } catch (const EResNotFound&) {
      return "not found";
    } catch (const EVersionInfoError&) {
      return "damaged";
    }
    return "none";
  };
  // A file that cannot be opened is reported as EVersionInfoError, not as a missing section; "not
  // found" is kept for readable files without the record.
  EXPECT_EQ(ErrorOf(Dir / "missing"), "damaged");
  // Six bytes are too few for an ELF header, and they lack its magic number.
  WriteBytes(Dir / "text", TBytes{'h', 'e', 'l', 'l', 'o', '\n'});
  EXPECT_EQ(ErrorOf(Dir / "text"), "damaged");
  WriteBytes(Dir / "empty", TBytes{});
  EXPECT_EQ(ErrorOf(Dir / "empty"), "damaged");

  // The first half keeps a valid ELF header, so the load has to fail later, when it looks for the
  // section headers.
  const TBytes Own = ReadBytes("/proc/self/exe");
  // Section headers sit at the end of the file: half of it lacks them.
  WriteBytes(Dir / "half", TBytes(Own.begin(), Own.begin() + static_cast<std::ptrdiff_t>(Own.size() / 2)));
  EXPECT_EQ(ErrorOf(Dir / "half"), "damaged");
}

}  // namespace
