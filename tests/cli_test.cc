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
  int Status;
  std::string Stdout;  // "<usage>" stands for the usage text
  std::string Stderr;
};

class CliOutcome : public CliTest, public testing::WithParamInterface<OutcomeCase> {};

// Command lines that end before anything reaches the network: their exit
// status, the output that scripts read, and the line for people.
TEST_P(CliOutcome, PrintsExactlyThisAndExitsWithItsStatus) {
  const TRunResult Result = Run(GetParam().Args);
  EXPECT_EQ(Result.ExitStatus, GetParam().Status);
  EXPECT_FALSE(Result.TimedOut);
  const std::string Expected = GetParam().Stdout == "<usage>" ? Golden("usage.golden") : GetParam().Stdout;
  EXPECT_EQ(Result.Stdout, Expected);
  EXPECT_EQ(Result.Stderr, GetParam().Stderr);
}

const std::string kListsThem = "; VoloCtl -h lists them\n";
const std::string kMacLooks = ": a MAC address is six pairs of hexadecimal digits joined by \"-\" or \":\", such as "
                              "7A-76-19-0B-94-28\n";

INSTANTIATE_TEST_SUITE_P(
    Table, CliOutcome,
    testing::Values(
        // The help asked for.
        OutcomeCase{{"-h", "-s"}, 0, "<usage>", ""}, OutcomeCase{{"--help"}, 0, "<usage>", ""},
        OutcomeCase{{"-q", "-h"}, 0, "<usage>", ""},
        // The option check: the output as ever, the argument on standard error.
        OutcomeCase{{"-h", "-x"}, 2, "Invalid option\n", "VoloCtl: -x: unknown option" + kListsThem},
        OutcomeCase{{"-x"}, 2, "Invalid option\n", "VoloCtl: -x: unknown option" + kListsThem},
        OutcomeCase{{"--version"}, 2, "Invalid option\n", "VoloCtl: --version: unknown option" + kListsThem},
        OutcomeCase{{"-qx"}, 2, "Invalid option\n", "VoloCtl: -qx: unknown option -x" + kListsThem},
        OutcomeCase{{"-o"}, 2, "Invalid option\n", "VoloCtl: -o: needs a value" + kListsThem},
        OutcomeCase{{"-o", ""}, 2, "Invalid option\n", "VoloCtl: -o: needs a value, not an empty one" + kListsThem},
        OutcomeCase{{"-t", "-5", "-s"}, 2, "Invalid option\n",
                    "VoloCtl: -t -5: -t needs a value, and one that begins with \"-\" is taken for an option" +
                        kListsThem},
        OutcomeCase{{"-tq", "5"}, 2, "Invalid option\n",
                    "VoloCtl: -tq: -t takes a value, so it must be the last letter" + kListsThem},
        OutcomeCase{{"--scan=1"}, 2, "Invalid option\n", "VoloCtl: --scan=1: --scan takes no value" + kListsThem},
        OutcomeCase{{"--auth", "a:b"}, 2, "Invalid option\n",
                    "VoloCtl: --auth: needs a value, as --auth=VALUE" + kListsThem},
        OutcomeCase{{"-s", "-t"}, 2, "Invalid option\n", "VoloCtl: -t: needs a value" + kListsThem},
        OutcomeCase{{"-"}, 2, "Invalid option\n", "VoloCtl: -: unknown option" + kListsThem},
        // --bind: the address of the HTTP mode, checked in every mode.
        OutcomeCase{{"--bind"}, 2, "Invalid option\n", "VoloCtl: --bind: needs a value, as --bind=VALUE" + kListsThem},
        OutcomeCase{{"-l", "8080", "--bind=localhost"}, 2, "Invalid option\n",
                    "VoloCtl: --bind=localhost: not an IPv4 address; give one such as --bind=127.0.0.1\n"},
        OutcomeCase{{"--bind=127.0.0.01", "-h"}, 2, "Invalid option\n",
                    "VoloCtl: --bind=127.0.0.01: not an IPv4 address; give one such as --bind=127.0.0.1\n"},
        OutcomeCase{{"--bind=127.0.0.1", "-h"}, 0, "<usage>", ""},
        // MAC texts that cannot be read: the form of one on standard error.
        OutcomeCase{{"-o", "AB"}, 2, "Invalid MacAddress!\n", "VoloCtl: -o AB" + kMacLooks},
        OutcomeCase{{"-f", "7A-76-19-0B-94-28-"}, 2, "Invalid MacAddress!\n",
                    "VoloCtl: -f 7A-76-19-0B-94-28-" + kMacLooks},
        OutcomeCase{{"--on=7A-76-19-0B-94-28"}, 2, "Invalid MacAddress!\n",
                    "VoloCtl: --on: its value is not read; give the MAC address after -o, such as -o "
                    "7A-76-19-0B-94-28\n"},
        OutcomeCase{{"-o", "7A-76-19-0B-94-2G"}, 2, "EConvertError: \"$2G\" is an invalid integer\n",
                    "VoloCtl: -o 7A-76-19-0B-94-2G" + kMacLooks},
        // Accepted, but no mode chosen: the usage text in place of one.
        OutcomeCase{{}, 2, "<usage>", ""}, OutcomeCase{{"-q"}, 2, "<usage>", ""},
        OutcomeCase{{"stray"}, 2, "<usage>", ""}, OutcomeCase{{"-l", "0"}, 2, "<usage>", ""},
        OutcomeCase{{"-qs"}, 2, "<usage>", ""}, OutcomeCase{{"-l", "http"}, 2, "<usage>", ""},
        // Values out of range, credentials that cannot be used.
        OutcomeCase{{"-p", "70000", "-s"}, 2, "out_of_range: Invalid port 70000: must be 1 to 65535\n", ""},
        OutcomeCase{{"-p", "0", "-o", "7A-76-19-0B-94-28"}, 2,
                    "out_of_range: Invalid port 0: must be 1 to 65535\n", ""},
        OutcomeCase{{"-l", "70000"}, 2, "out_of_range: Invalid port 70000: must be 1 to 65535\n", ""},
        OutcomeCase{{"-l", "8080", "-a", "a:b", "--auth="}, 2,
                    "ECredentialsError: --auth= is empty: give --auth=user:password, or leave the option out to "
                    "serve without authentication\n",
                    ""}),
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

struct QuietScanCase {
  std::vector<std::string> SocketOptions;  // of the one socket
  std::vector<std::string> Args;
  std::string Stdout;
};

class CliQuietScan : public CliTest, public testing::WithParamInterface<QuietScanCase> {};

// A quiet scan prints the scan line alone, on whichever port it asks.
TEST_P(CliQuietScan, PrintsTheScanLineAlone) {
  auto Socket = Lan->StartSocket(1, GetParam().SocketOptions);
  const TRunResult Result = Run(GetParam().Args);
  EXPECT_EQ(Result.Stdout, GetParam().Stdout);
  EXPECT_EQ(Result.ExitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliQuietScan,
    testing::Values(QuietScanCase{{"--mac", kMac, "--state", "0"},
                                  {"-q", "-s", "extra"},
                                  "Scanned WiFi Socket: 192.0.2.11, 7A-76-19-0B-94-28, off\n"},
                    // The port option reaches a socket on another port.
                    QuietScanCase{{"--mac", kMac, "--port", "10001", "--state", "1"},
                                  {"-q", "-s", "-p", "10001"},
                                  "Scanned WiFi Socket: 192.0.2.11, 7A-76-19-0B-94-28, on\n"}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Args); });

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

struct NoResponseCase {
  std::vector<std::string> Args;
  std::string Stdout;
  int MinMs;        // the run lasts at least this, and less than 2 s more
  int MinControls;  // control requests sent by then
};

class CliNoResponse : public CliTest, public testing::WithParamInterface<NoResponseCase> {};

// A socket that never confirms: the command is repeated every 500 ms until
// the time-out, and "no response!" is printed, in quiet mode too.
TEST_P(CliNoResponse, ASocketThatNeverConfirmsGivesNoResponseAndTheCommandIsRepeated) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--never-confirm"});
  const TRunResult Result = Run(GetParam().Args);
  EXPECT_EQ(Result.ExitStatus, 1);
  EXPECT_EQ(Result.Stdout, GetParam().Stdout);
  EXPECT_GE(Result.ElapsedMs, GetParam().MinMs);
  EXPECT_LT(Result.ElapsedMs, GetParam().MinMs + 2000);
  int Controls = 0;
  for (const TLoggedDatagram& Datagram : Socket->Received()) Controls += Datagram.Hex.substr(8, 4) == "6463";
  EXPECT_GE(Controls, GetParam().MinControls) << "repeated every 500 ms until the time-out";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CliNoResponse,
    testing::Values(
        NoResponseCase{{"-o", kMac, "-t", "2"}, "Discovering...\nFound WiFi Socket: 192.0.2.11\nno response!\n", 3000, 3},
        NoResponseCase{{"-q", "-o", kMac, "-t", "1"}, "no response!\n", 2000, 2}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Args); });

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
  EXPECT_EQ(Result.ExitStatus, 1) << "the run failed";
  EXPECT_EQ(Result.Stderr, "");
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

}  // namespace
