// VoloCtl from the command line, run inside the simulated LAN's controller
// namespace, against simulated sockets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"
#include "tests/support/tree_paths.h"

namespace {

const std::string kMac = "7A-76-19-0B-94-28";
const std::string kMacHex = "7A76190B9428";
const std::string kSpaces = "202020202020";

std::string Golden(const std::string& Name) {
  std::ifstream File(SourceDir() + "/tests/data/" + Name, std::ios::binary);
  std::ostringstream Text;
  Text << File.rdbuf();
  return Text.str();
}

class CliTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Lan = new TSimLan(2); }
  static void TearDownTestSuite() {
    delete Lan;
    Lan = nullptr;
  }

  static TRunResult Run(std::vector<std::string> Args, int TimeoutMs = 20000) {
    Args.insert(Args.begin(), VoloCtlPath());
    return Lan->RunInController(Args, TimeoutMs);
  }

  static TSimLan* Lan;
};

TSimLan* CliTest::Lan = nullptr;

struct OutcomeCase {
  std::vector<std::string> Args;
  std::string Stdout;  // "<usage>" stands for the usage text
};

class CliOutcome : public CliTest, public testing::WithParamInterface<OutcomeCase> {};

// Command lines that end before anything reaches the network.
TEST_P(CliOutcome, PrintsExactlyThisAndExitsZero) {
  const TRunResult Result = Run(GetParam().Args);
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_FALSE(Result.TimedOut);
  const std::string Expected = GetParam().Stdout == "<usage>" ? Golden("usage.golden") : GetParam().Stdout;
  EXPECT_EQ(Result.Stdout, Expected);
  EXPECT_EQ(Result.Stderr, "");
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliOutcome,
    testing::Values(OutcomeCase{{}, "<usage>"}, OutcomeCase{{"-h", "-s"}, "<usage>"},
                    OutcomeCase{{"--help"}, "<usage>"}, OutcomeCase{{"-q", "-h"}, "<usage>"},
                    OutcomeCase{{"-h", "-x"}, "Invalid option\n"}, OutcomeCase{{"-x"}, "Invalid option\n"},
                    OutcomeCase{{"-o"}, "Invalid option\n"}, OutcomeCase{{"--scan=1"}, "Invalid option\n"},
                    OutcomeCase{{"-s", "-t"}, "Invalid option\n"}, OutcomeCase{{"-"}, "Invalid option\n"},
                    OutcomeCase{{"-o", "AB"}, "Invalid MacAddress!\n"},
                    OutcomeCase{{"--on=7A-76-19-0B-94-28"}, "Invalid MacAddress!\n"},
                    OutcomeCase{{"-f", "7A-76-19-0B-94-28-"}, "Invalid MacAddress!\n"},
                    // Accepted, but no mode chosen: the usage text.
                    OutcomeCase{{"-q"}, "<usage>"}, OutcomeCase{{"stray"}, "<usage>"},
                    OutcomeCase{{"-l", "0"}, "<usage>"}, OutcomeCase{{"-qs"}, "<usage>"},
                    // Errors while a mode starts: the framework's report.
                    OutcomeCase{{"-o", "7A-76-19-0B-94-2G"}, "EConvertError: \"$2G\" is an invalid integer\n"},
                    OutcomeCase{{"-p", "70000", "-s"}, "out_of_range: Invalid port 70000: must be 1 to 65535\n"},
                    OutcomeCase{{"-p", "0", "-o", "7A-76-19-0B-94-28"},
                                "out_of_range: Invalid port 0: must be 1 to 65535\n"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Args); });

TEST_F(CliTest, ScanPrintsOnlyTheFirstSocketThatAnswers) {
  auto On = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  auto Off = Lan->StartSocket(2, {"--mac", "7A-76-19-0B-94-29", "--state", "0"});
  const TRunResult Result = Run({"-s"});
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_THAT(Result.Stdout, testing::MatchesRegex("Scanning\\.\\.\\.\n"
                                                   "Scanned WiFi Socket: (192\\.0\\.2\\.11, 7A-76-19-0B-94-28, on|"
                                                   "192\\.0\\.2\\.12, 7A-76-19-0B-94-29, off)\n"));
  EXPECT_LT(Result.ElapsedMs, 1500) << "a result ends the run at once";
}

TEST_F(CliTest, QuietScanPrintsTheScanLineAlone) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
  EXPECT_EQ(Run({"-q", "-s", "extra"}).Stdout, "Scanned WiFi Socket: 192.0.2.11, 7A-76-19-0B-94-28, off\n");
}

struct SwitchCase {
  std::vector<std::string> Args;
  std::string Stdout;
  std::string StateHex;  // the state byte of the control request sent
};

class CliSwitch : public CliTest, public testing::WithParamInterface<SwitchCase> {};

TEST_P(CliSwitch, SwitchesTheSocketAndReportsTheConfirmation) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", GetParam().StateHex == "01" ? "0" : "1"});
  auto Other = Lan->StartSocket(2, {"--mac", "7A-76-19-0B-94-29"});
  const TRunResult Result = Run(GetParam().Args);
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Stdout, GetParam().Stdout);
  EXPECT_GE(Result.ElapsedMs, 1000) << "the command follows the discovery after a pause";
  const std::string Discover = "686400127167" + kMacHex + kSpaces;
  const std::string Subscribe = "6864001E636C" + kMacHex + kSpaces + "28940B19767A" + kSpaces;
  const std::string Control = "686400176463" + kMacHex + kSpaces + "00000000" + GetParam().StateHex;
  std::vector<std::string> Hex;
  for (const TLoggedDatagram& Datagram : Socket->Received()) Hex.push_back(Datagram.Hex);
  ASSERT_GE(Hex.size(), 3u);
  EXPECT_EQ(Hex[0], Discover);
  EXPECT_EQ(Hex[1], Subscribe);
  EXPECT_EQ(Hex[2], Control);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliSwitch,
    testing::Values(SwitchCase{{"-o", kMac}, "Discovering...\nFound WiFi Socket: 192.0.2.11\nTurned On\n", "01"},
                    SwitchCase{{"-f", "7A:76:19:0B:94:28"}, "Discovering...\nFound WiFi Socket: 192.0.2.11\nTurned Off\n", "00"},
                    SwitchCase{{"-q", "-o", kMac}, "", "01"},
                    SwitchCase{{"-o", kMac, "-f", "7A-76-19-0B-94-29"}, "Discovering...\nFound WiFi Socket: 192.0.2.11\nTurned On\n", "01"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Args); });

TEST_F(CliTest, ASocketThatNeverConfirmsGivesNoResponseAndTheCommandIsRepeated) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--never-confirm"});
  const TRunResult Result = Run({"-o", kMac, "-t", "2"});
  EXPECT_EQ(Result.Stdout, "Discovering...\nFound WiFi Socket: 192.0.2.11\nno response!\n");
  EXPECT_GE(Result.ElapsedMs, 3000);
  EXPECT_LT(Result.ElapsedMs, 5000);
  int Controls = 0;
  for (const TLoggedDatagram& Datagram : Socket->Received()) Controls += Datagram.Hex.substr(8, 4) == "6463";
  EXPECT_GE(Controls, 3) << "repeated every 500 ms until the time-out";
}

TEST_F(CliTest, NoResponseIsPrintedInQuietModeToo) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--never-confirm"});
  EXPECT_EQ(Run({"-q", "-o", kMac, "-t", "1"}).Stdout, "no response!\n");
}

struct NotFoundCase {
  std::vector<std::string> Args;
  std::string Stdout;
  int MinMs;
};

class CliNotFound : public CliTest, public testing::WithParamInterface<NotFoundCase> {};

// No socket of that address or on that port answers.
TEST_P(CliNotFound, EndsWithNotFoundOnceTheTimeoutHasPassed) {
  auto Socket = Lan->StartSocket(1, {"--mac", "7A-76-19-0B-94-29", "--port", "10001"});
  const TRunResult Result = Run(GetParam().Args);
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Stdout, GetParam().Stdout);
  EXPECT_GE(Result.ElapsedMs, GetParam().MinMs);
  EXPECT_LT(Result.ElapsedMs, GetParam().MinMs + 2500);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliNotFound,
    testing::Values(NotFoundCase{{"-s", "-t", "1"}, "Scanning...\nnot found!\n", 2000},
                    NotFoundCase{{"-t", "0", "-s"}, "Scanning...\nnot found!\n", 1000},
                    NotFoundCase{{"-q", "-s", "-t", "1"}, "not found!\n", 2000},
                    NotFoundCase{{"-o", kMac, "-t", "1", "-p", "10001"}, "Discovering...\nnot found!\n", 2000},
                    // A first item of 00 makes a scan, which the switch mode does not report.
                    NotFoundCase{{"-o", "00-76-19-0B-94-29", "-t", "1", "-p", "10001"}, "Discovering...\nnot found!\n", 2000}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Args); });

TEST_F(CliTest, ThePortOptionReachesASocketOnAnotherPort) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--port", "10001", "--state", "1"});
  EXPECT_EQ(Run({"-q", "-s", "-p", "10001"}).Stdout, "Scanned WiFi Socket: 192.0.2.11, 7A-76-19-0B-94-28, on\n");
}

}  // namespace
