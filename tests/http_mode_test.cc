// VoloCtl's HTTP mode in the simulated LAN's controller namespace, asked with
// curl from the same namespace, against simulated sockets.
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

namespace {

// The simulated sockets in these tests use this address. The JSON answers print it in the same
// dashed, upper-case form, also after a request that wrote it with colons.
const std::string kMac = "7A-76-19-0B-94-28";
// Differs from kMac in the last item, and no test starts a socket with it, so a request for it
// stays unconfirmed.
const std::string kOtherMac = "7A-76-19-0B-94-29";
constexpr int kListenPort = 8080;

// The LAN is built once per suite and shared by its tests, and the derived suites inherit that
// set-up, so each of them gets a LAN of its own. All servers listen on the same port in it: one
// left over from an earlier test would answer the start-up probe in place of the new one.
class HttpModeTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { Lan = new TSimLan(2); }
  static void TearDownTestSuite() {
    delete Lan;
    Lan = nullptr;
  }

  // Starts VoloCtl -l with extra Args and waits until it listens.
  std::unique_ptr<TProcess> Serve(std::vector<std::string> Args = {}) {
    std::vector<std::string> Argv = {VoloCtlPath(), "-l", std::to_string(kListenPort)};
    Argv.insert(Argv.end(), Args.begin(), Args.end());
    return ServeFrom(Argv);
  }

  // Starts "VoloCtl -l 8080 -q" through the shell, with Setup (a trap or
  // redirections) in front of its exec, and waits until it listens.
  std::unique_ptr<TProcess> ServeThroughShell(const std::string& Setup, const std::string& Redirections = "") {
    // The shell puts the first argument after the script into $0, so the program's path needs no
    // quoting inside the script. exec replaces the shell, so the process id and later signals
    // belong to VoloCtl itself, which also inherits ignored signals and closed descriptors.
    return ServeFrom({"/bin/sh", "-c", Setup + "exec \"$0\" -l " + std::to_string(kListenPort) + " -q " + Redirections,
                      VoloCtlPath()});
  }

  // Starts Argv, which runs the HTTP mode, and waits until it listens.
  std::unique_ptr<TProcess> ServeFrom(const std::vector<std::string>& Argv) {
    auto Process = Lan->SpawnInController(Argv);
    // Up to 100 probes with 50 ms between them, so at least 5 s before giving up. Without -f, curl
    // exits with 0 for any HTTP status, so a 401 from a server with a password counts as listening
    // too.
    for (int I = 0; I < 100; ++I) {
      if (Curl({"-o", "/dev/null", Url("/help")}).ExitStatus == 0) return Process;
      usleep(50 * 1000);
    }
    // Non-fatal, because a fatal assertion cannot be used in a function that returns a value. The
    // caller gets the process and its test goes on, already marked as failed.
    ADD_FAILURE() << "the HTTP mode did not start listening: " << Process->Stdout();
    return Process;
  }

  static std::string Url(const std::string& Path) {
    return "http://" + TSimLan::ControllerIp() + ":" + std::to_string(kListenPort) + Path;
  }

  // curl in the controller namespace; Args before the URL.
  static TRunResult Curl(std::vector<std::string> Args, int TimeoutMs = 20000) {
    // The options go in front, so callers can end Args with the URL. curl's own limit is in
    // seconds, TimeoutMs in milliseconds; by default both are 20 s.
    Args.insert(Args.begin(), {"/usr/bin/curl", "-s", "--max-time", "20"});
    return Lan->RunInController(Args, TimeoutMs);
  }

  // The status line and body of a GET, as "<code> <body>".
  static std::string Get(const std::string& Path, std::vector<std::string> Extra = {}) {
    // curl writes the -w text after the body, so the output {"result": true} 200 becomes 200
    // {"result": true}. Splitting at the last space keeps the spaces within the body. When no HTTP
    // answer came, the code is 000; "no answer" means that the output had no space at all.
    Extra.insert(Extra.end(), {"-w", " %{http_code}", Url(Path)});
    const TRunResult Result = Curl(Extra);
    const std::size_t Split = Result.Stdout.rfind(' ');
    if (Split == std::string::npos) return "no answer";
    return Result.Stdout.substr(Split + 1) + " " + Result.Stdout.substr(0, Split);
  }

  // Static because the suite's set-up and the static helper Curl use it without a test object.
  static TSimLan* Lan;
};

TSimLan* HttpModeTest::Lan = nullptr;

TEST_F(HttpModeTest, AnswersScanOnAndOffWithTheirJsonBodies) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  auto Server = Serve();
  EXPECT_EQ(Get("/scan"), "200 {\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"" + kMac + "\", \"state\": \"on\"}");
  EXPECT_EQ(Get("/off/" + kMac), "200 {\"result\": true}");
  EXPECT_EQ(Get("/scan"), "200 {\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"" + kMac + "\", \"state\": \"off\"}");
  EXPECT_EQ(Get("/on/7A:76:19:0B:94:28"), "200 {\"result\": true}");

  Server->Signal(SIGTERM);
  const TRunResult Result = Server->Wait(5000);
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_FALSE(Result.TimedOut) << "SIGTERM ends the HTTP mode";
  // One discovery line per switch; only the run's first confirmation is told.
  EXPECT_EQ(Result.Stdout, "Listening...\nhttp://localhost:8080/\n"
                           "Found WiFi Socket: 192.0.2.11\nTurned Off\n"
                           "Found WiFi Socket: 192.0.2.11\n");
}

TEST_F(HttpModeTest, TheStartUpScanHandsTheMacTextToThePages) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac});
  auto Server = Serve({"-q"});
  std::string Page;
  // The server can answer /help before its start-up scan is done, so the page is asked again, up
  // to 50 times at 50 ms, until it holds the address. The main page is fetched after that for the
  // same reason.
  for (int I = 0; I < 50 && Page.find(kMac) == std::string::npos; ++I) {
    Page = Curl({Url("/mac")}).Stdout;
    usleep(50 * 1000);
  }
  EXPECT_THAT(Page, testing::HasSubstr("parent.setMacAddress(\"" + kMac + "\");"));
  EXPECT_THAT(Curl({Url("/")}).Stdout, testing::HasSubstr("http://localhost:8080/on/" + kMac + "\""));
  Server->Signal(SIGTERM);
  EXPECT_EQ(Server->Wait(5000).Stdout, "") << "quiet";
}

TEST_F(HttpModeTest, AnswersFalseWhenNoSocketConfirmsInTime) {
  auto Server = Serve({"-t", "1"});
  // An unconfirmed switch still has status 200, as does the text for an invalid address below: a
  // client must read the body to learn the outcome.
  const std::string Answer = Get("/on/" + kOtherMac);
  EXPECT_EQ(Answer, "200 {\"result\": false}");
  EXPECT_EQ(Get("/on/nomac"), "200 Invalid MacAddress!");
}

TEST_F(HttpModeTest, AnUnreadableMacTextIsAServerErrorAndTheServiceGoesOn) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
  auto Server = Serve();
  EXPECT_EQ(Get("/on/7A-76-19-0B-94-2G"), "500 \"$2G\" is an invalid integer");
  // The same server must still switch a socket after the failed request.
  EXPECT_EQ(Get("/on/" + kMac), "200 {\"result\": true}");
}

TEST_F(HttpModeTest, AHeadRequestSwitchesWithoutABody) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
  auto Server = Serve({"-q"});
  // With -I curl sends HEAD and prints the headers, so the output starts with the status line.
  const TRunResult Result = Curl({"-I", Url("/on/" + kMac)});
  EXPECT_THAT(Result.Stdout, testing::StartsWith("HTTP/1.1 200 OK"));
  bool Switched = false;
  // The log has two hex digits per byte, so digits 8 to 11 are the fifth and sixth byte, the
  // command code; 6463 is a control command. Other datagrams, such as scans, may stand around it,
  // hence the search through all of them.
  for (const TLoggedDatagram& Datagram : Socket->Received()) Switched |= Datagram.Hex.substr(8, 4) == "6463";
  EXPECT_TRUE(Switched);
}

TEST_F(HttpModeTest, BasicAuthenticationGuardsEveryRoute) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac});
  // Split at the first ":": the password keeps the second one.
  auto Server = Serve({"-a", "guest:he:llo", "-q"});
  EXPECT_EQ(Get("/help").substr(0, 3), "401");
  // The password cut at its second colon is refused, which shows that he:llo is compared whole.
  // The next line shows that the user name is case-sensitive.
  EXPECT_EQ(Get("/scan", {"-u", "guest:he"}).substr(0, 3), "401");
  EXPECT_EQ(Get("/scan", {"-u", "Guest:he:llo"}).substr(0, 3), "401");
  EXPECT_THAT(Get("/scan", {"-u", "guest:he:llo"}), testing::StartsWith("200 {\"result\": true"));
  const TRunResult Headers = Curl({"-i", Url("/")});
  EXPECT_THAT(Headers.Stdout, testing::HasSubstr("WWW-Authenticate: Basic realm=\"VoloCtl\""));
}

TEST_F(HttpModeTest, AListenPortThatCannotBeOpenedIsReportedAndTheRunEnds) {
  auto Server = Serve({"-q"});
  // Run directly, not through Serve, whose probe would be answered by the first server. That one
  // must stay alive here, since it holds the port.
  const TRunResult Second = Lan->RunInController({VoloCtlPath(), "-l", std::to_string(kListenPort)}, 5000);
  EXPECT_EQ(Second.ExitStatus, 1) << "the run failed";
  EXPECT_THAT(Second.Stdout, testing::HasSubstr("Address already in use"));
  // 70000 is above 65535, the highest port number, so this ends with status 2 as a wrong command
  // line, unlike the port in use with status 1.
  const TRunResult OutOfRange = Lan->RunInController({VoloCtlPath(), "-l", "70000"}, 5000);
  EXPECT_EQ(OutOfRange.ExitStatus, 2) << "the command line is wrong";
  EXPECT_THAT(OutOfRange.Stdout, testing::HasSubstr("70000"));
}

TEST_F(HttpModeTest, ASwitchForAMacWhoseFirstItemIs00IsAnsweredWithAScan) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  auto Server = Serve({"-q"});
  // The answer has the form of /scan, with the address of the socket that was found, not the bare
  // result of a switch.
  EXPECT_EQ(Get("/on/00-76-19-0B-94-28"),
            "200 {\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"" + kMac + "\", \"state\": \"on\"}");
}

TEST_F(HttpModeTest, TheLongFormOfAuthGuardsTheServiceToo) {
  auto Server = Serve({"--auth=guest:secret", "-q"});
  EXPECT_EQ(Get("/help").substr(0, 3), "401");
  EXPECT_EQ(Get("/help", {"-u", "guest:wrong"}).substr(0, 3), "401");
  EXPECT_EQ(Get("/help", {"-u", "guest:secret"}).substr(0, 3), "200");
}

// --bind=ADDRESS: the HTTP mode answers on that address and on no other.
struct BindCase {
  std::string Address;  // also the one that answers
  std::string Other;    // an address of the same machine that must not
};

class HttpModeBind : public HttpModeTest, public testing::WithParamInterface<BindCase> {};

TEST_P(HttpModeBind, AnswersOnTheBoundAddressOnly) {
  // Serve cannot be used here: its probe asks the controller's address, which must not answer when
  // the server is bound to 127.0.0.1.
  auto Server = Lan->SpawnInController(
      {VoloCtlPath(), "-l", std::to_string(kListenPort), "-q", "--bind=" + GetParam().Address});
  auto Help = [](const std::string& Address) {
    const std::string Url = "http://" + Address + ":" + std::to_string(kListenPort) + "/help";
    return Curl({"-o", "/dev/null", "-w", "%{http_code}", Url}).Stdout;
  };
  std::string Bound;
  // HasEnded stops the polling early when the server has quit, so its output is shown without
  // waiting out all 100 attempts.
  for (int I = 0; I < 100 && Bound != "200" && !Server->HasEnded(); ++I) {
    Bound = Help(GetParam().Address);
    if (Bound != "200") usleep(50 * 1000);
  }
  EXPECT_EQ(Bound, "200") << Server->Stdout() << Server->Stderr();
  // 000 is curl's code for no HTTP response. It tells something about the binding because the same
  // server has just answered on the other address.
  EXPECT_EQ(Help(GetParam().Other), "000") << "answered on " << GetParam().Other;
  Server->Signal(SIGTERM);
  const TRunResult Result = Server->Wait(6000);
  EXPECT_EQ(Result.ExitStatus, 0);
  EXPECT_EQ(Result.Stdout + Result.Stderr, "");
}

// The two cases mirror each other. CaseName builds the test name because GoogleTest does not
// accept the dots of an address there.
INSTANTIATE_TEST_SUITE_P(Table, HttpModeBind,
                         testing::Values(BindCase{"127.0.0.1", TSimLan::ControllerIp()},
                                         BindCase{TSimLan::ControllerIp(), "127.0.0.1"}),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.Address); });

// A signal that the starter ignores (a background job of a script) stays
// ignored; the other one still ends the HTTP mode.
struct IgnoredCase {
  std::string Name;
  std::string Trap;  // the signal's name for the shell's trap
  int Ignored;
  int Ending;
};

// GoogleTest finds this overload by the argument's type and prints the case's name instead of its
// raw bytes.
void PrintTo(const IgnoredCase& Case, std::ostream* Out) { *Out << Case.Name; }

class HttpModeIgnoredSignal : public HttpModeTest, public testing::WithParamInterface<IgnoredCase> {};

TEST_P(HttpModeIgnoredSignal, StaysIgnoredAndTheOtherEndsTheRun) {
  // An empty trap makes the shell ignore the signal, and an ignored signal stays ignored across
  // exec.
  auto Server = ServeThroughShell("trap '' " + GetParam().Trap + "; ");
  Server->Signal(GetParam().Ignored);
  // Gives the signal time to take effect; checked at once, HasEnded could be false merely because
  // the process had not ended yet.
  usleep(500 * 1000);
  EXPECT_FALSE(Server->HasEnded()) << "an ignored signal ended the HTTP mode";
  EXPECT_EQ(Get("/help").substr(0, 3), "200");
  Server->Signal(GetParam().Ending);
  const TRunResult Result = Server->Wait(6000);
  EXPECT_FALSE(Result.TimedOut);
  EXPECT_EQ(Result.ExitStatus, 0);
}

INSTANTIATE_TEST_SUITE_P(Table, HttpModeIgnoredSignal,
                         testing::Values(IgnoredCase{"SigTerm", "TERM", SIGTERM, SIGINT},
                                         IgnoredCase{"SigInt", "INT", SIGINT, SIGTERM}),
                         [](const testing::TestParamInfo<IgnoredCase>& Info) { return Info.param.Name; });

// Standard descriptors closed at start are /dev/null while the service runs:
// no socket or other file of the program takes their place.
struct ClosedCase {
  std::string Name;
  std::string Redirections;
  std::vector<int> Closed;
};

void PrintTo(const ClosedCase& Case, std::ostream* Out) { *Out << Case.Name; }

// A newly opened file gets the lowest free descriptor number, so with descriptor 1 closed the
// program's next open or socket call could land there and receive what is meant for standard
// output.
class ClosedDescriptors : public HttpModeTest, public testing::WithParamInterface<ClosedCase> {};

TEST_P(ClosedDescriptors, AreOpenedOnDevNull) {
  auto Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "1"});
  auto Server = ServeThroughShell("", GetParam().Redirections);
  // The scan comes first, so the descriptors are looked at after the service has done network
  // work.
  EXPECT_THAT(Get("/scan"), testing::StartsWith("200 {\"result\": true"));
  for (int Fd : GetParam().Closed) {
    char Target[256] = {};
    const std::string Link = "/proc/" + std::to_string(Server->Pid()) + "/fd/" + std::to_string(Fd);
    // readlink adds no terminating zero; the zeroed buffer and the size less one provide it. For a
    // descriptor that is not open it returns -1, which fails here before Target is compared.
    ASSERT_GT(readlink(Link.c_str(), Target, sizeof Target - 1), 0) << Link;
    EXPECT_STREQ(Target, "/dev/null") << "descriptor " << Fd;
  }
  Server->Signal(SIGTERM);
  EXPECT_FALSE(Server->Wait(6000).TimedOut);
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedDescriptors,
                         testing::Values(ClosedCase{"Stdout", ">&-", {1}},
                                         ClosedCase{"AllThree", "<&- >&- 2>&-", {0, 1, 2}}),
                         [](const testing::TestParamInfo<ClosedCase>& Info) { return Info.param.Name; });

}  // namespace
