// The usage text: WriteUsage with standard output redirected, and VoloCtl's
// help mode run as a separate process.
#include "app/usage.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/build_config.h"
#include "platform/console.h"
#include "platform/version_info.h"
#include "tests/support/elf_version_info.h"
#include "tests/support/test_names.h"
#include "tests/support/tree_paths.h"

// POSIX leaves it to the program to declare this array; Run hands it to posix_spawn so that the
// child gets the test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kVoloCtl = BinaryDir() + "/app/VoloCtl";
// The home page in the golden file; a build with another VOLO_HOME_PAGE shows that one.
const std::string kGoldenHomePage = "https://volocontrol.example.org/";

// Binary mode keeps each byte, so this also reads ELF files. A file that cannot be opened gives an
// empty string, not an error.
std::string ReadText(const fs::path& Path) {
  std::ifstream File(Path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// Zero bytes in Text are written too, since the string's size counts and not a terminator. A newly
// created file has no execute permission.
void WriteText(const fs::path& Path, const std::string& Text) {
  std::ofstream File(Path, std::ios::binary | std::ios::trunc);
  File << Text;
}

// The search goes on behind the inserted text, so To may contain From: "a" to "aa" turns "aba"
// into "aabaa" and ends. From must not be empty, because an empty text is found at every position.
void ReplaceAll(std::string& Text, const std::string& From, const std::string& To) {
  for (std::size_t At = Text.find(From); At != std::string::npos; At = Text.find(From, At + To.size()))
    Text.replace(At, From.size(), To);
}

// The golden usage text for an executable named VoloCtl.
std::string Golden() {
  std::string Text = ReadText(fs::path(SourceDir()) / "tests/data/usage.golden");
  // The tab and the newline tie the match to the end of a line, so a longer address that merely
  // begins with this one stays as it is.
  ReplaceAll(Text, "\t" + kGoldenHomePage + "\n", "\t" VOLO_HOME_PAGE "\n");
  return Text;
}

// The golden text for a program Name whose title shows BaseName.
std::string Expected(const std::string& Name, const std::string& BaseName) {
  std::string Text = Golden();
  ReplaceAll(Text, "\nVoloCtl v", "\n" + BaseName + " v");
  ReplaceAll(Text, "\tVoloCtl ", "\t" + Name + " ");
  return Text;
}

// A newline at the end adds no empty last line, while empty lines inside count: "a\n\nb\n" gives
// three entries.
std::vector<std::string> Lines(const std::string& Text) {
  std::vector<std::string> Result;
  std::istringstream Stream(Text);
  for (std::string Line; std::getline(Stream, Line);) Result.push_back(Line);
  return Result;
}

// Points standard output at Path while it lives.
class TRedirectedStdout {
 public:
  // The member initialiser runs before the body, so Saved still refers to the original output when
  // descriptor 1 is replaced.
  explicit TRedirectedStdout(const std::string& Path) : Saved(dup(STDOUT_FILENO)) {
    // Text already buffered in stdout belongs to the old target; without the flush it could end up
    // in Path.
    std::fflush(stdout);
    int Target = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Descriptor 1 now refers to the same open file as Target, so closing Target leaves the
    // redirection in place.
    dup2(Target, STDOUT_FILENO);
    close(Target);
  }
  // A copy would restore and close the same saved descriptor a second time.
  TRedirectedStdout(const TRedirectedStdout&) = delete;
  TRedirectedStdout& operator=(const TRedirectedStdout&) = delete;
  // Restoring here also covers a scope left by an exception, so a failing test still reports to
  // the real output.
  ~TRedirectedStdout() {
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
  }

 private:
  int Saved;
};

// The defaults describe a run that did not start or was killed at the time limit: not exited,
// status -1, no texts.
struct TRunResult {
  bool Exited = false;  // ended by itself, not by a signal or the time limit
  // The exit code, or the negated signal number: exit code 2 gives 2, an end by signal 11 gives
  // -11.
  int Status = -1;
  // Stays empty when the caller sent standard output to a path of its own.
  std::string Output;
  std::string Errors;
};

class UsageTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X in place, so it needs a writable string; afterwards Template
    // holds the real directory name.
    std::string Template = testing::TempDir() + "volo_usage_XXXXXX";
    ASSERT_NE(mkdtemp(Template.data()), nullptr);
    Dir = Template;
  }
  void TearDown() override { fs::remove_all(Dir); }

  // WriteUsage's output to a file; Failed tells whether it threw EInOutError.
  std::string Capture(const std::string& ExecutablePath, bool* Failed = nullptr) {
    const fs::path Out = Dir / "stdout";
    bool Threw = false;
    {
      // The inner block ends the redirection before the file is read and before an expectation can
      // print its message into it.
      TRedirectedStdout Redirect(Out.string());
      try {
        WriteUsage(ExecutablePath);
      } catch (const EInOutError&) {
        // Other exception types pass through to the test framework, with standard output restored
        // on the way.
        Threw = true;
      }
    }
    if (Failed != nullptr) *Failed = Threw;
    // A caller that passes no Failed counts on success. The check does not abort, so the text
    // written so far is still returned for comparison.
    EXPECT_TRUE(Failed != nullptr || !Threw) << "unexpected EInOutError";
    return ReadText(Out);
  }

  // A copy of VoloCtl named Name in the temporary directory.
  fs::path CopyVoloCtl(const std::string& Name) {
    const fs::path Copy = Dir / Name;
    // The copy takes over the permission bits as well, so it can be started at once.
    fs::copy_file(kVoloCtl, Copy, fs::copy_options::overwrite_existing);
    return Copy;
  }

  // Runs Program with Arguments, standard output to StdoutPath (a file in the
  // temporary directory unless given), killed after 20 seconds.
  TRunResult Run(const fs::path& Program, const std::vector<std::string>& Arguments, std::string StdoutPath = "") {
    const fs::path Out = Dir / "run.out";
    const fs::path Err = Dir / "run.err";
    if (StdoutPath.empty()) StdoutPath = Out.string();
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    // The child carries out these opens before the program starts; the test's own descriptors are
    // untouched. Reading /dev/null gives end of file at once, so the child cannot wait for input.
    posix_spawn_file_actions_addopen(&Actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, StdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> Words = {Program.string()};
    Words.insert(Words.end(), Arguments.begin(), Arguments.end());
    std::vector<char*> Argv;
    // Argv points into the strings of Words, so Words must stay unchanged and alive until
    // posix_spawn has returned. The first word is the program's own path, as argv[0].
    for (std::string& Word : Words) Argv.push_back(Word.data());
    Argv.push_back(nullptr);

    TRunResult Result;
    pid_t Child = 0;
    // The path is used as given, without a search through PATH. The error number is the return
    // value, not errno, which is why strerror gets Error.
    const int Error = posix_spawn(&Child, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    if (Error != 0) {
      ADD_FAILURE() << "cannot start " << Program << ": " << std::strerror(Error);
      return Result;
    }
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int Status = 0;
    // With WNOHANG, waitpid returns 0 while the child is still running, so the loop polls every 10
    // ms until it ends or the deadline passes.
    while (waitpid(Child, &Status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > Deadline) {
        kill(Child, SIGKILL);
        // This second wait blocks until the killed child is collected, so no zombie is left
        // behind. Result keeps its defaults.
        waitpid(Child, &Status, 0);
        ADD_FAILURE() << Program << " hung";
        return Result;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Result.Exited = WIFEXITED(Status);
    Result.Status = Result.Exited ? WEXITSTATUS(Status) : -WTERMSIG(Status);
    // Only the run's own file is read back. Reading /dev/full would deliver zero bytes without
    // end.
    if (StdoutPath == Out.string()) Result.Output = ReadText(Out);
    Result.Errors = ReadText(Err);
    return Result;
  }

  fs::path Dir;
};

// --- WriteUsage ---

TEST_F(UsageTest, GoldenFileHas31Lines) {
  // The raw file is read here, not Golden(), so the checks apply to the data before the home page
  // is replaced.
  const std::string Text = ReadText(fs::path(SourceDir()) / "tests/data/usage.golden");
  EXPECT_EQ(Lines(Text).size(), 31u);
  // Aborts here because back() on an empty string is undefined; a missing golden file also shows
  // up as empty text.
  ASSERT_FALSE(Text.empty());
  EXPECT_EQ(Text.back(), '\n');
  EXPECT_EQ(Text.find('\r'), std::string::npos);
}

TEST_F(UsageTest, WritesTheGoldenTextForVoloCtl) {
  const std::string Output = Capture("/usr/local/bin/VoloCtl");
  EXPECT_EQ(Output, Golden());
  EXPECT_EQ(Lines(Output).size(), 31u);
}

// Name is what the command lines show, BaseName what the title shows. For "a.x.b.x" the title is
// "a.b.x": the first ".x" goes, not the last. The leading dot of ".voloctl" does not start an
// extension.
struct NameCase {
  std::string FileName;
  std::string Name;
  std::string BaseName;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter in its messages.
void PrintTo(const NameCase& Case, std::ostream* Out) { *Out << Case.FileName; }

class UsageNames : public UsageTest, public testing::WithParamInterface<NameCase> {};

// The directory /opt/volo/bin/ must not show up in the text, since Expected puts in bare names.
TEST_P(UsageNames, TitleShowsBaseNameAndCallsShowFullName) {
  const NameCase& Case = GetParam();
  const std::string Output = Capture("/opt/volo/bin/" + Case.FileName);
  EXPECT_EQ(Output, Expected(Case.Name, Case.BaseName));
  const std::vector<std::string> Got = Lines(Output);
  // The lines at index 1 and 9 are read next, so a wrong count must stop the test. They are
  // compared with literal forms that do not depend on ReplaceAll.
  ASSERT_EQ(Got.size(), 31u);
  EXPECT_EQ(Got[1], Case.BaseName + " v1.0.0.0");
  EXPECT_EQ(Got[9], "\t" + Case.Name + " [Options]");
}

// The last argument makes the test names. They must be unique and may not contain dots, so the
// file name cannot serve as it stands.
INSTANTIATE_TEST_SUITE_P(Names, UsageNames,
                         testing::Values(NameCase{"voloctl", "voloctl", "voloctl"},
                                         NameCase{"voloctl.bin", "voloctl.bin", "voloctl"},
                                         NameCase{"a.x.b.x", "a.x.b.x", "a.b.x"},
                                         NameCase{".voloctl", ".voloctl", ".voloctl"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.FileName); });

// On Linux every write to /dev/full fails with "no space left", which must reach the caller as
// EInOutError.
TEST_F(UsageTest, FullOutputIsAnInOutError) {
  bool Failed = false;
  {
    TRedirectedStdout Redirect("/dev/full");
    try {
      WriteUsage("/usr/local/bin/VoloCtl");
    } catch (const EInOutError&) {
      Failed = true;
    }
  }
  EXPECT_TRUE(Failed);
}

// With the file size limited to Limit bytes, every write past it fails: the
// output must be the text cut at Limit and the error must reach the caller.
TEST_F(UsageTest, FailedWriteStopsWithTheTextCutThere) {
  const std::string Text = Golden();
  struct rlimit Saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &Saved), 0);
  // A soft limit cannot be set above the hard one, so a hard limit below the text's length rules
  // out the larger cuts.
  if (Saved.rlim_max != RLIM_INFINITY && Saved.rlim_max < Text.size()) GTEST_SKIP() << "file size limit too low";
  struct sigaction Ignore {}, SavedAction {};
  Ignore.sa_handler = SIG_IGN;
  // By default SIGXFSZ ends the process when a write passes the limit; ignored, the write fails
  // with an error instead.
  sigaction(SIGXFSZ, &Ignore, &SavedAction);
  // Limit 0 expects an empty file, limit 10 the first ten bytes. The full length is left out
  // because the whole text would fit and nothing would fail.
  for (std::size_t Limit = 0; Limit < Text.size(); ++Limit) {
    struct rlimit Cut = Saved;
    // Only the soft limit is lowered; with the hard limit kept, an unprivileged process can raise
    // it again.
    Cut.rlim_cur = Limit;
    bool Failed = false;
    std::string Output;
    {
      ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Cut), 0);
      Output = Capture("/usr/local/bin/VoloCtl", &Failed);
      // Restored before the expectations, because the limit holds for the whole process and would
      // also hit a test log written to a file.
      setrlimit(RLIMIT_FSIZE, &Saved);
    }
    EXPECT_TRUE(Failed) << "limit " << Limit;
    EXPECT_EQ(Output, Text.substr(0, Limit)) << "limit " << Limit;
    // One failing limit is enough; the break avoids a report for each later one and still reaches
    // the restoring of the signal action.
    if (HasFailure()) break;
  }
  sigaction(SIGXFSZ, &SavedAction, nullptr);
}

// --- VoloCtl's help mode ---

class VoloCtlHelpNames : public UsageTest, public testing::WithParamInterface<NameCase> {};

// Here the program works out its name itself, so the copy's file name has to reach both title and
// command lines.
TEST_P(VoloCtlHelpNames, CopyUnderThisNamePrintsItsUsage) {
  const NameCase& Case = GetParam();
  const TRunResult Result = Run(CopyVoloCtl(Case.FileName), {"-h"});
  EXPECT_TRUE(Result.Exited);
  EXPECT_EQ(Result.Status, 0) << Result.Errors;
  EXPECT_EQ(Result.Output, Expected(Case.Name, Case.BaseName));
}

INSTANTIATE_TEST_SUITE_P(Names, VoloCtlHelpNames,
                         testing::Values(NameCase{"voloctl.bin", "voloctl.bin", "voloctl"},
                                         NameCase{"a.x.b.x", "a.x.b.x", "a.b.x"},
                                         NameCase{".voloctl", ".voloctl", ".voloctl"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.FileName); });

class VoloCtlHelpArguments : public UsageTest, public testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(VoloCtlHelpArguments, PrintsAll31Lines) {
  const TRunResult Result = Run(CopyVoloCtl("VoloCtl"), GetParam());
  EXPECT_TRUE(Result.Exited);
  // Without arguments the usage text stands in for a mode that was not chosen.
  EXPECT_EQ(Result.Status, GetParam().empty() ? 2 : 0) << Result.Errors;
  EXPECT_EQ(Result.Output, Golden());
}

// The empty list is the run without arguments, which expects status 2; "-q" before "-h" shows that
// help is still found behind another option.
INSTANTIATE_TEST_SUITE_P(Arguments, VoloCtlHelpArguments,
                         testing::Values(std::vector<std::string>{"-h"}, std::vector<std::string>{},
                                         std::vector<std::string>{"-q", "-h"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param); });

// Copies VoloCtl as Dir/VoloCtl with its record section replaced by Patch(section).
fs::path PatchedVoloCtl(const fs::path& Dir, const std::function<void(std::string&)>& Patch) {
  std::string File = ReadText(kVoloCtl);
  const std::vector<uint8_t> Bytes = TElfVersionInfo::ReadResourceSection(kVoloCtl);
  const std::string Section(Bytes.begin(), Bytes.end());
  // The section is located by its content, so no file offset has to be known.
  const std::size_t At = File.find(Section);
  if (At == std::string::npos) throw std::runtime_error("record section not found in VoloCtl");
  std::string Patched = Section;
  // Patch must keep the length: other bytes would move otherwise, and the offsets stored in the
  // ELF file would no longer fit.
  Patch(Patched);
  File.replace(At, Section.size(), Patched);
  const fs::path Copy = Dir / "VoloCtl";
  WriteText(Copy, File);
  // WriteText creates the file without execute permission, so it has to be added before the copy
  // can run.
  fs::permissions(Copy, fs::perms::owner_all);
  return Copy;
}

// The UTF-16LE form of an ASCII text.
std::string Utf16(const std::string& Text) {
  std::string Result;
  // The low byte comes first and the high byte of ASCII is zero: "1." becomes 31 00 2E 00.
  for (char C : Text) Result += std::string{C, '\0'};
  return Result;
}

TEST_F(UsageTest, VoloCtlShowsThePatchedFixedFileVersion) {
  const fs::path Copy = PatchedVoloCtl(Dir, [](std::string& Section) {
    // These are the bytes of 0xFEEF04BD in little-endian order, the start of the fixed part.
    const std::size_t Signature = Section.find("\xBD\x04\xEF\xFE");
    ASSERT_NE(Signature, std::string::npos);
    // The file version lies 8 bytes behind the signature's start. Each 32-bit half stores its low
    // word first, so 20 (14 00) precedes 10 (0A 00), and 65535 precedes 300 (2C 01). The explicit
    // length 8 is needed because of the zero bytes inside.
    Section.replace(Signature + 8, 8, std::string("\x14\x00\x0A\x00\xFF\xFF\x2C\x01", 8));  // 10.20 300.65535
  });
  const TRunResult Result = Run(Copy, {"-h"});
  EXPECT_EQ(Result.Status, 0) << Result.Errors;
  const std::vector<std::string> Got = Lines(Result.Output);
  ASSERT_GE(Got.size(), 2u);
  EXPECT_EQ(Got[1], "VoloCtl v10.20.300.65535");
}

TEST_F(UsageTest, VoloCtlIgnoresTheStringFileVersion) {
  const fs::path Copy = PatchedVoloCtl(Dir, [](std::string& Section) {
    // The four zero bytes are the key's terminator and two bytes of padding: a 6-byte header, 22
    // bytes of key and the terminator make 30, and the value starts at 32.
    const std::size_t Text = Section.find(Utf16("FileVersion") + std::string(4, '\0') + Utf16("1.0.0.0"));
    ASSERT_NE(Text, std::string::npos);
    Section.replace(Text + Utf16("FileVersion").size() + 4, Utf16("9.8.7.6").size(), Utf16("9.8.7.6"));
  });
  // Proves that the patch is in the file; otherwise the unchanged output below would show nothing.
  EXPECT_NE(ReadText(Copy).find(Utf16("9.8.7.6")), std::string::npos);
  const TRunResult Result = Run(Copy, {"-h"});
  EXPECT_EQ(Result.Status, 0) << Result.Errors;
  EXPECT_EQ(Result.Output, Golden());
}

// An executable that its user may run but not read (mode 711) reads its
// version record from memory: it prints its whole usage, a patched copy with
// its own numbers.
struct ExecuteOnlyCase {
  // Also serves as the test's name, so letters and digits only.
  std::string Name;
  bool Patched;
};

void PrintTo(const ExecuteOnlyCase& Case, std::ostream* Out) { *Out << Case.Name; }

class VoloCtlExecuteOnly : public UsageTest, public testing::WithParamInterface<ExecuteOnlyCase> {};

TEST_P(VoloCtlExecuteOnly, PrintsItsUsageWithItsOwnVersion) {
  // setpriv must be allowed to change the user and group, so the test needs the privileges for
  // that.
  if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv not installed";
  const fs::path Copy = GetParam().Patched ? PatchedVoloCtl(Dir, [](std::string& Section) {
    const std::size_t Signature = Section.find("\xBD\x04\xEF\xFE");
    ASSERT_NE(Signature, std::string::npos);
    Section.replace(Signature + 8, 8, std::string("\x14\x00\x0A\x00\xFF\xFF\x2C\x01", 8));  // 10.20 300.65535
  })
                                           : CopyVoloCtl("VoloCtl");
  const auto ExecuteOnly = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  // Mode 0311: nobody gets a read bit, not even the owner.
  fs::permissions(Copy, fs::perms::owner_write | ExecuteOnly);
  // mkdtemp creates the directory for its owner alone; the other user needs the execute bit on it
  // to reach the copy, though not to list it.
  fs::permissions(Dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // An unprivileged user: root would read the file whatever its mode.
  const TRunResult Result =
      Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", Copy.string(), "-h"});
  // setpriv replaces itself with the copy, so this is how the copy ended, not a wrapper.
  EXPECT_TRUE(Result.Exited);
  EXPECT_EQ(Result.Status, 0) << Result.Errors;
  std::string Wanted = Golden();
  if (GetParam().Patched) ReplaceAll(Wanted, "\nVoloCtl v1.0.0.0\n", "\nVoloCtl v10.20.300.65535\n");
  EXPECT_EQ(Result.Output, Wanted);
}

INSTANTIATE_TEST_SUITE_P(Copies, VoloCtlExecuteOnly,
                         testing::Values(ExecuteOnlyCase{"AsBuilt", false}, ExecuteOnlyCase{"Patched", true}),
                         [](const testing::TestParamInfo<ExecuteOnlyCase>& Info) { return Info.param.Name; });

TEST_F(UsageTest, VoloCtlWithoutRecordStopsAfterTheTitleStart) {
  if (std::system("command -v objcopy >/dev/null 2>&1") != 0) GTEST_SKIP() << "objcopy not installed";
  const fs::path Copy = Dir / "VoloCtl";
  // The quotes keep the shell from splitting paths that contain spaces.
  ASSERT_EQ(std::system(("objcopy --remove-section=" + std::string(kResourceSectionName) + " '" + kVoloCtl + "' '" +
                         Copy.string() + "'")
                            .c_str()),
            0);
  const TRunResult Result = Run(Copy, {"-h"});
  EXPECT_TRUE(Result.Exited);
  EXPECT_EQ(Result.Status, 1) << "the help was not printed: " << Result.Errors;
  // What follows is the error report, then nothing of the usage text.
  EXPECT_EQ(Result.Output.rfind("\nVoloCtl v", 0), 0u) << Result.Output;
  EXPECT_EQ(Result.Output.find("Supported models:"), std::string::npos) << Result.Output;
}

// A help that cannot be written is a failed run, not a crash.
TEST_F(UsageTest, VoloCtlHelpToAFullDeviceExitsWithStatusOne) {
  // Nothing is patched or renamed, so the built program runs directly, without a copy.
  const TRunResult Result = Run(kVoloCtl, {"-h"}, "/dev/full");
  EXPECT_TRUE(Result.Exited) << "ended by signal " << -Result.Status;
  EXPECT_EQ(Result.Status, 1) << Result.Errors;
}

}  // namespace
