// The HTTP mode's credentials: from the command line, where credentials that
// would go unused or empty refuse the start, and from the credential file that
// systemd hands over in $CREDENTIALS_DIRECTORY, which is used as written or
// refuses the start; then VoloCtl itself in the simulated LAN, where a refused
// start never serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/http_credentials.h"
#include "tests/support/build_tree.h"
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

namespace {

const std::string kMac = "7A-76-19-0B-94-28";

// What a case must give: credentials, none, or a refusal whose message holds
// Fault.
struct TExpected {
  std::optional<TCredentials> Credentials;
  std::string Fault;  // empty: no refusal
};

TExpected Gives(const std::string& User, const std::string& Password) { return {TCredentials{User, Password}, ""}; }
TExpected GivesNone() { return {std::nullopt, ""}; }
TExpected Refuses(const std::string& Fault) { return {std::nullopt, Fault}; }

template <typename TFunction, typename TInput>
void ExpectOutcome(TFunction Function, const TInput& Input, const TExpected& Expected) {
  if (Expected.Fault.empty()) {
    EXPECT_EQ(Function(Input), Expected.Credentials);
  } else {
    EXPECT_THAT([&] { Function(Input); },
                testing::ThrowsMessage<ECredentialsError>(testing::HasSubstr(Expected.Fault)));
  }
}

struct CommandLineCase {
  std::vector<std::string> Arguments;
  TExpected Expected;
};

void PrintTo(const CommandLineCase& Case, std::ostream* Out) { *Out << testing::PrintToString(Case.Arguments); }

class CommandLine : public testing::TestWithParam<CommandLineCase> {};

TEST_P(CommandLine, GivesTheCredentialsThatCountOrRefusesThoseThatWouldBeIgnored) {
  ExpectOutcome(CommandLineCredentials, GetParam().Arguments, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CommandLine,
    testing::Values(
        CommandLineCase{{"-l", "8080"}, GivesNone()},
        CommandLineCase{{"-l", "8080", "-a", "guest:he:llo"}, Gives("guest", "he:llo")},
        CommandLineCase{{"-a", "guest:two words 'and' \"quotes\""}, Gives("guest", "two words 'and' \"quotes\"")},
        // A value without ":" is a user name with an empty password, as ever.
        CommandLineCase{{"-l", "8080", "-a", "guest"}, Gives("guest", "")},
        CommandLineCase{{"--auth=u:p=q"}, Gives("u", "p=q")},
        CommandLineCase{{"-a", "a:b", "--auth=c:d"}, Gives("c", "d")},
        CommandLineCase{{"--auth=c:d", "-a", "a:b"}, Gives("a", "b")},
        // An empty --auth= that a later -a overrides ends up unused: harmless.
        CommandLineCase{{"--auth=", "-a", "a:b"}, Gives("a", "b")},
        // Letters together without "a" keep counting as none of them.
        CommandLineCase{{"-l", "8080", "-qs"}, GivesNone()},
        CommandLineCase{{"-l", "8080", "-qa", "user:pass"}, Refuses("\"-qa\" holds -a among other letters")},
        CommandLineCase{{"-a", "user:pass", "-l", "8080", "-sa", "x:y"}, Refuses("\"-sa\" holds -a")},
        CommandLineCase{{"-l", "8080", "-a", "user:pass", "--auth="}, Refuses("--auth= is empty")},
        CommandLineCase{{"-l", "8080", "--auth="}, Refuses("--auth= is empty")}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Arguments); });

struct FileCase {
  std::string Name;
  std::string Text;
  TExpected Expected;
};

void PrintTo(const FileCase& Case, std::ostream* Out) { *Out << testing::PrintToString(Case.Text); }

class CredentialFile : public testing::TestWithParam<FileCase> {};

TEST_P(CredentialFile, IsUsedAsWrittenOrRefusedWithItsFault) {
  ExpectOutcome(ParseCredentialFile, GetParam().Text, GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CredentialFile,
    testing::Values(
        FileCase{"Plain", "guest:hello\n", Gives("guest", "hello")},
        FileCase{"WithoutLineFeed", "guest:hello", Gives("guest", "hello")},
        FileCase{"BlanksQuotesBackslashes", "guest:it's a \"b\\ig\" 'one' \n",
                 Gives("guest", "it's a \"b\\ig\" 'one' ")},
        FileCase{"ColonsInThePassword", "gu est:p:w:\n", Gives("gu est", "p:w:")},
        FileCase{"EmptyPassword", "guest:\n", Gives("guest", "")},
        FileCase{"NotAscii", "g\xc3\xbc" "st:p\xc3\xa4ss\n", Gives("g\xc3\xbc" "st", "p\xc3\xa4ss")},
        // What the unit hands over when the administrator's file is missing.
        FileCase{"None", "none", GivesNone()},
        FileCase{"NoColon", "guest hello\n", Refuses("credentials file voloctl.auth: no \":\" between user name")},
        FileCase{"NoUser", ":hello\n", Refuses("no user name")},
        FileCase{"Empty", "", Refuses("it is empty")},
        FileCase{"OnlyALineFeed", "\n", Refuses("it is empty")},
        FileCase{"TwoLines", "guest:hello\nadmin:secret\n", Refuses("more than one line")},
        FileCase{"BlankLineAfter", "guest:hello\n\n", Refuses("more than one line")},
        FileCase{"CarriageReturn", "guest:hello\r\n", Refuses("character 12 is a control character")},
        FileCase{"Tab", "guest:\thello", Refuses("character 7 is a control character")}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Name); });

TEST(CredentialFileReading, AMissingDirectoryOrFileIsNoneAndAnUnreadableFileIsRefused) {
  EXPECT_EQ(ReadCredentialFile(""), std::nullopt);
  TTempDir Directory;
  EXPECT_EQ(ReadCredentialFile(Directory.Path), std::nullopt);
  EXPECT_EQ(ReadCredentialFile(Directory.Path + "/gone"), std::nullopt);
  WriteFile(Directory.Path + "/voloctl.auth", "guest:hello\n");
  EXPECT_EQ(ReadCredentialFile(Directory.Path), (TCredentials{"guest", "hello"}));

  TTempDir Other;
  // A link to itself: no one, not even root, can open it.
  ASSERT_EQ(symlink("voloctl.auth", (Other.Path + "/voloctl.auth").c_str()), 0);
  EXPECT_THAT([&] { ReadCredentialFile(Other.Path); },
              testing::ThrowsMessage<ECredentialsError>(testing::HasSubstr("cannot be read")));
}

// The unit says which file it loaded the credential from, so that its
// administrator reads the name of the file to mend.
TEST(CredentialFileReading, ErrorsNameTheFileThatTheEnvironmentNames) {
  auto Fault = [] {
    try {
      ParseCredentialFile("guest hello");
    } catch (const ECredentialsError& Error) {
      return std::string(Error.what());
    }
    return std::string("accepted");
  };
  const std::string NoColon = ": no \":\" between user name and password: write user:password";
  ASSERT_EQ(setenv(kCredentialSourceVariable, "/etc/voloctl/credentials", 1), 0);
  EXPECT_EQ(Fault(), "credentials file /etc/voloctl/credentials" + NoColon);
  ASSERT_EQ(setenv(kCredentialSourceVariable, "", 1), 0);
  EXPECT_EQ(Fault(), "credentials file voloctl.auth" + NoColon);
  ASSERT_EQ(unsetenv(kCredentialSourceVariable), 0);
  EXPECT_EQ(Fault(), "credentials file voloctl.auth" + NoColon);
}

// VoloCtl's HTTP mode in the simulated LAN, with its credential file in a
// directory of the test's.
class HttpModeCredentials : public testing::Test {
 protected:
  static void SetUpTestSuite() { Lan = new TSimLan(1); }
  static void TearDownTestSuite() {
    delete Lan;
    Lan = nullptr;
  }

  // VoloCtl -l 8080 with Arguments, the credential file holding Text (none
  // when nullopt) in $CREDENTIALS_DIRECTORY.
  std::vector<std::string> Command(const std::vector<std::string>& Arguments,
                                   const std::optional<std::string>& Text) {
    if (Text) {
      WriteFile(Credentials.Path + "/voloctl.auth", *Text);
      EXPECT_EQ(chmod((Credentials.Path + "/voloctl.auth").c_str(), 0400), 0);
    }
    std::vector<std::string> Argv{"/usr/bin/env", "CREDENTIALS_DIRECTORY=" + Credentials.Path, VoloCtlPath(), "-l",
                                  "8080"};
    Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
    return Argv;
  }

  // Starts VoloCtl and waits until it answers; false when it ended first.
  std::unique_ptr<TProcess> Serve(const std::vector<std::string>& Argv) {
    auto Process = Lan->SpawnInController(Argv);
    for (int I = 0; I < 100 && !Process->HasEnded(); ++I) {
      if (Status("/help", {}) != "000") return Process;
      usleep(50 * 1000);
    }
    ADD_FAILURE() << "the HTTP mode did not start listening: " << Process->Stdout();
    return Process;
  }

  // The HTTP status of a GET of Path, with curl's Extra arguments; "000"
  // without an answer.
  static std::string Status(const std::string& Path, std::vector<std::string> Extra) {
    std::vector<std::string> Argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "20", "-w", "%{http_code}"};
    Argv.insert(Argv.end(), Extra.begin(), Extra.end());
    Argv.push_back("http://" + TSimLan::ControllerIp() + ":8080" + Path);
    return Lan->RunInController(Argv, 25000).Stdout;
  }

  static TSimLan* Lan;
  TTempDir Credentials;
};

TSimLan* HttpModeCredentials::Lan = nullptr;

TEST_F(HttpModeCredentials, TheCredentialFileGuardsEveryRequestWithThePasswordAsWritten) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac});
  const std::string Password = "it's a \"b\\ig\" one ";
  auto Server = Serve(Command({"-q"}, "guest:" + Password + "\n"));
  EXPECT_EQ(Status("/help", {}), "401");
  EXPECT_EQ(Status("/scan", {"-u", "guest:its a \"b\\ig\" one "}), "401");
  EXPECT_EQ(Status("/scan", {"-u", "guest:" + Password}), "200");
}

TEST_F(HttpModeCredentials, TheCommandLineWinsOverTheCredentialFile) {
  // -a works as it always has: the file is not even read.
  auto Server = Serve(Command({"-q", "-a", "admin:s3cret"}, "guest hello"));
  EXPECT_EQ(Status("/help", {"-u", "guest:hello"}), "401");
  EXPECT_EQ(Status("/help", {"-u", "admin:s3cret"}), "200");
}

TEST_F(HttpModeCredentials, NoneInTheCredentialFileServesWithoutAuthentication) {
  auto Server = Serve(Command({"-q"}, std::string(kNoCredentials)));
  EXPECT_EQ(Status("/help", {}), "200");
}

// Credentials that were named but would end up ignored, and a credential
// file that is no regular file of a few kilobytes: the run prints one error
// line and ends at once (a FIFO does not hold it, /dev/zero does not fill its
// memory), without ever listening.
struct RefusedCase {
  std::string Name;
  std::vector<std::string> Arguments;
  std::optional<std::string> File;
  std::string Line;
  std::function<void(const std::string& Path)> MakeFile = nullptr;  // makes the file at Path instead of File
};

void PrintTo(const RefusedCase& Case, std::ostream* Out) { *Out << Case.Name; }

class HttpModeRefusedCredentials : public HttpModeCredentials, public testing::WithParamInterface<RefusedCase> {};

TEST_P(HttpModeRefusedCredentials, PrintOneErrorLineAndNeverServe) {
  if (GetParam().MakeFile) GetParam().MakeFile(Credentials.Path + "/voloctl.auth");
  auto Process = Lan->SpawnInController(Command(GetParam().Arguments, GetParam().File));
  std::string Seen;
  for (int I = 0; I < 40 && !Process->HasEnded(); ++I) {
    const std::string Answer = Status("/help", {});
    if (Answer != "000") Seen = Answer;
    usleep(50 * 1000);
  }
  const TRunResult Result = Process->Wait(5000);
  EXPECT_EQ(Seen, "") << "it answered without the credentials that were given";
  EXPECT_FALSE(Result.TimedOut) << "the run went on";
  EXPECT_LT(Result.ElapsedMs, ScaledTimeMs(6000)) << "the start was held";
  EXPECT_EQ(Result.ExitStatus, 2) << "credentials that cannot be used";
  EXPECT_EQ(Result.Stdout, GetParam().Line + "\n");
}

// The fault line for a credential file that is refused for what it is.
std::string FileRefusal(const std::string& Fault) {
  return "ECredentialsError: credentials file voloctl.auth: " + Fault;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpModeRefusedCredentials,
    testing::Values(
        RefusedCase{"LetterGroup", {"-qa", "user:pass"}, std::nullopt,
                    "ECredentialsError: \"-qa\" holds -a among other letters, where it counts for nothing: "
                    "give -a user:password as an argument of its own"},
        RefusedCase{"EmptyLongFormLast", {"-a", "user:pass", "--auth="}, std::nullopt,
                    "ECredentialsError: --auth= is empty: give --auth=user:password, or leave the option out to "
                    "serve without authentication"},
        RefusedCase{"MalformedFile", {}, "guest hello\n",
                    "ECredentialsError: credentials file voloctl.auth: no \":\" between user name and password: "
                    "write user:password"},
        RefusedCase{"Fifo", {}, std::nullopt, FileRefusal("cannot be read: it is a FIFO, not a regular file"),
                    [](const std::string& Path) { ASSERT_EQ(mkfifo(Path.c_str(), 0600), 0); }},
        RefusedCase{"DevZero", {}, std::nullopt, FileRefusal("cannot be read: it is a character device, not a regular file"),
                    [](const std::string& Path) { ASSERT_EQ(symlink("/dev/zero", Path.c_str()), 0); }},
        RefusedCase{"TenMegabytes", {}, std::nullopt,
                    FileRefusal("it is larger than 4096 bytes: write user:password on one line"),
                    [](const std::string& Path) { WriteFile(Path, "guest:" + std::string(10 << 20, 'p')); }},
        RefusedCase{"Directory", {}, std::nullopt, FileRefusal("cannot be read: Is a directory"),
                    [](const std::string& Path) { ASSERT_EQ(mkdir(Path.c_str(), 0700), 0); }}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Name); });

}  // namespace
