// The voloctl service under a real systemd: this machine's own root, booted
// in a container with systemd as PID 1 (tests/support/booted_machine.h) in
// the controller namespace of a simulated LAN. The Debian package of this
// build is installed there, used, given bad settings, upgraded, removed and
// purged as an administrator would, following the README and VoloCtl(1).
//
// One test, since one boot serves every step. It prints the time of the boot
// and of each step, the first journal line of each failed start
// ("journal: ...") and the time that stopping took.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/booted_machine.h"
#include "tests/support/build_tree.h"
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"
#include "tests/support/tree_paths.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = SourceDir();
const std::string kMac = "7A-76-19-0B-94-28";
const std::string kUnit = "voloctl.service";
const std::string kDropIns = "/etc/systemd/system/voloctl.service.d";
const std::string kCredentials = "/etc/voloctl/credentials";
const std::string kSettings = "/etc/default/voloctl";
// Blanks, quotes and a backslash: what an environment file would have
// changed, which the credentials file keeps.
const std::string kPassword = "it's a \"b\\ig\" one ";

// The package of Deb again with version Version, in Directory.
std::string WithVersion(const std::string& Deb, const std::string& Version, const std::string& Directory) {
  const std::string Tree = Directory + "/tree";
  if (RunProgram({"/usr/bin/dpkg-deb", "-R", Deb, Tree}).ExitStatus != 0) return "";
  const std::string Control = Tree + "/DEBIAN/control";
  WriteFile(Control, std::regex_replace(ReadFile(Control), std::regex("\nVersion: [^\n]*"), "\nVersion: " + Version));
  const std::string Upgrade = Directory + "/voloctl_" + Version + ".deb";
  if (RunProgram({"/usr/bin/dpkg-deb", "--root-owner-group", "-b", Tree, Upgrade}).ExitStatus != 0) return "";
  return Upgrade;
}

// Waits up to TimeoutMs for Done, looking every 200 ms; whether it came.
bool WaitUntil(const std::function<bool()>& Done, int TimeoutMs) {
  const auto End = std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
  while (!Done()) {
    if (std::chrono::steady_clock::now() > End) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

std::string FirstLine(const std::string& Text) { return Text.substr(0, Text.find('\n')); }

class SystemTest : public testing::Test {
 protected:
  void SetUp() override {
    // As under the unit's filter in service_test: the sanitizers' runtimes
    // need calls that the unit refuses.
    if (IsSanitizedRun()) GTEST_SKIP() << "the service's filter does not admit the sanitizers' runtimes";
    std::string Error;
    Deb = BuildPackage(Stage.Path + "/deb", Error);
    ASSERT_FALSE(Deb.empty()) << Error;
    fs::create_directory(Stage.Path + "/upgrade");
    Upgrade = WithVersion(Deb, "1.0.0.1", Stage.Path + "/upgrade");
    ASSERT_FALSE(Upgrade.empty()) << "cannot make the package of a higher version";

    Lan = std::make_unique<TSimLan>(1);
    Socket = Lan->StartSocket(1, {"--mac", kMac, "--state", "0"});
    const auto Boot = std::chrono::steady_clock::now();
    Machine = std::make_unique<TBootedMachine>(Lan->Controller());
    std::cout << "boot: " << MillisecondsSince(Boot) << " ms" << std::endl;
    if (!Machine->Booted()) GTEST_SKIP() << "this machine cannot be booted in a container: " << Machine->WhyNot();
    for (const std::string& Package : {Deb, Upgrade}) {
      fs::copy_file(Package, Machine->Root() + "/var/tmp/" + fs::path(Package).filename().string());
    }
  }

  // Argv inside the machine.
  TRunResult Run(const std::vector<std::string>& Argv) const { return Machine->Run(Argv); }
  std::string Output(const std::vector<std::string>& Argv) const { return FirstLine(Run(Argv).Stdout); }
  int Systemctl(const std::string& Verb) const { return Run({"systemctl", Verb, kUnit}).ExitStatus; }
  // What the unit says of itself: for the message of a failed step.
  std::string UnitReport() const {
    return Run({"systemctl", "status", "--no-pager", "-l", kUnit}).Stdout +
           Run({"journalctl", "-u", kUnit, "-n", "15", "--no-pager", "-o", "cat"}).Stdout;
  }
  std::string Property(const std::string& Name) const {
    return Output({"systemctl", "show", "--property=" + Name, "--value", kUnit});
  }
  TRunResult Apt(const std::vector<std::string>& Arguments) const {
    std::vector<std::string> Argv{"apt-get", "-y", "-q", "--no-install-recommends"};
    Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
    return Machine->Run(Argv, {"DEBIAN_FRONTEND=noninteractive"});
  }
  std::string InstalledVersion() const { return Output({"dpkg-query", "-W", "-f=${Version}", "voloctl"}); }

  // The HTTP status of GET Path inside the machine; "000" without an answer.
  std::string Status(const std::string& Path, const std::vector<std::string>& Extra = {}, int Port = 8080) const {
    std::vector<std::string> Argv{"curl", "-s", "-o", "/dev/null", "--max-time", "5", "-w", "%{http_code}"};
    Argv.insert(Argv.end(), Extra.begin(), Extra.end());
    Argv.push_back("http://127.0.0.1:" + std::to_string(Port) + Path);
    return Run(Argv).Stdout;
  }
  // The body of GET Path, with the credentials when they are set.
  std::string Body(const std::string& Path) const {
    std::vector<std::string> Argv{"curl", "-s", "--max-time", "20"};
    if (WithCredentials) Argv.insert(Argv.end(), {"-u", "guest:" + kPassword});
    Argv.push_back("http://127.0.0.1:8080" + Path);
    return Run(Argv).Stdout;
  }
  // The HTTP status of GET /help asked from the simulated socket's address.
  std::string StatusFromTheLan() const {
    return RunProgram({kSource + "/tests/lan/simlan", "exec", Lan->SocketNamespace(1), "/usr/bin/curl", "-s", "-o",
                       "/dev/null", "--max-time", "2", "-w", "%{http_code}", "http://192.0.2.1:8080/help"})
        .Stdout;
  }

  // A file of the machine, written from outside with Mode.
  void Put(const std::string& Path, const std::string& Text, mode_t Mode = 0644) const {
    fs::create_directories(fs::path(Machine->Root() + Path).parent_path());
    WriteFile(Machine->Root() + Path, Text);
    ASSERT_EQ(chmod((Machine->Root() + Path).c_str(), Mode), 0);
  }
  void Remove(const std::string& Path) const { fs::remove_all(Machine->Root() + Path); }
  void SetCredentials(const std::string& Line) const {
    fs::create_directories(Machine->Root() + "/etc/voloctl");
    ASSERT_EQ(chmod((Machine->Root() + "/etc/voloctl").c_str(), 0700), 0);
    Put(kCredentials, Line + "\n", 0600);
  }
  void ReloadUnits() const { ASSERT_EQ(Run({"systemctl", "daemon-reload"}).ExitStatus, 0); }

  // Where the journal ends now.
  std::string JournalCursor() const {
    const std::string Text = Run({"journalctl", "-n", "1", "--show-cursor", "-q", "-o", "cat"}).Stdout;
    const std::size_t At = Text.rfind("-- cursor: ");
    return At == std::string::npos ? "" : FirstLine(Text.substr(At + 11));
  }
  // What the service's processes (VoloCtl and the unit's check before it)
  // wrote to the journal after Cursor, one entry a line; systemd's own lines
  // about the unit are left out.
  std::vector<std::string> ServiceLines(const std::string& Cursor) const {
    std::vector<std::string> Found;
    // "TIME HOST NAME[PID]: TEXT"
    const std::regex Entry("^[^ ]+ [^ ]+ ([^ []+)\\[[0-9]+\\]: (.*)$");
    std::smatch Match;
    for (const std::string& Line : Lines(Run({"journalctl", "-u", kUnit, "--after-cursor=" + Cursor, "-o",
                                              "short-unix", "-q", "--no-pager"})
                                             .Stdout)) {
      if (std::regex_match(Line, Match, Entry) && Match.str(1) != "systemd") Found.push_back(Match.str(2));
    }
    return Found;
  }

  void InstallThePackage();
  void LetTheLanIn();
  void SetTheCredentials();
  void BridgeToABroker();
  void FailedStarts();
  void AdministratorMendsAMistake();
  void RefusedSendsAreNamed();
  void ListenBelow1024();
  void ComeBackAfterDeathAndStop();
  void UpgradeKeepsTheCredentials();
  void RemoveAndPurge();

  TTempDir Stage;
  std::string Deb;
  std::string Upgrade;
  std::unique_ptr<TSimLan> Lan;
  std::unique_ptr<TSimSocket> Socket;
  std::unique_ptr<TBootedMachine> Machine;  // gone first
  bool WithCredentials = false;
};

void SystemTest::InstallThePackage() {
  // A copy of a machine that has the package already starts from none.
  if (!InstalledVersion().empty()) {
    ASSERT_EQ(Apt({"purge", "voloctl"}).ExitStatus, 0);
  }
  const TRunResult Installed = Apt({"install", "/var/tmp/" + fs::path(Deb).filename().string()});
  ASSERT_EQ(Installed.ExitStatus, 0) << Describe(Installed);
  EXPECT_EQ(InstalledVersion(), "1.0.0.0");
  EXPECT_EQ(Output({"systemctl", "is-enabled", kUnit}), "enabled");
  // Type=notify: active only once VoloCtl listens.
  EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "active");
  EXPECT_EQ(Status("/help"), "200");
  // The unit's allow-list keeps 192.0.2.0/24, not a private range, out.
  EXPECT_EQ(StatusFromTheLan(), "000");

  // The exposure that the README gives is the running unit's.
  std::smatch Match;
  const std::string Readme = ReadFile(kSource + "/README.md");
  ASSERT_TRUE(std::regex_search(Readme, Match, std::regex("rates the running unit's exposure ([0-9]\\.[0-9])")));
  const std::string Security = Run({"systemd-analyze", "security", "--no-pager", kUnit}).Stdout;
  EXPECT_THAT(Security, testing::HasSubstr("Overall exposure level for voloctl.service: " + Match.str(1) + " "));
}

void SystemTest::LetTheLanIn() {
  // As the README tells: a drop-in with the LAN's range.
  Put(kDropIns + "/lan.conf", ReadFile(kSource + "/docs/examples/voloctl-lan.conf"));
  ReloadUnits();
  ASSERT_EQ(Systemctl("restart"), 0);
  EXPECT_EQ(StatusFromTheLan(), "200");
  const std::string Scan = "{\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"" + kMac + "\", \"state\": ";
  EXPECT_EQ(Body("/scan"), Scan + "\"off\"}");
  EXPECT_EQ(Body("/on/" + kMac), "{\"result\": true}");
  EXPECT_EQ(Body("/scan"), Scan + "\"on\"}");
}

void SystemTest::SetTheCredentials() {
  SetCredentials("guest:" + kPassword);
  ASSERT_EQ(Systemctl("restart"), 0);
  WithCredentials = true;
  EXPECT_EQ(Status("/help"), "401");
  EXPECT_EQ(Status("/help", {"-u", "guest:its a big one"}), "401");
  EXPECT_EQ(Status("/help", {"-u", "guest:" + kPassword}), "200");
  EXPECT_THAT(Body("/scan"), testing::HasSubstr(kMac));
  // Neither the process list nor the status shows the password.
  const std::string MainPid = Property("MainPID");
  const std::string CommandLine = Run({"cat", "/proc/" + MainPid + "/cmdline"}).Stdout;
  EXPECT_THAT(CommandLine, testing::StartsWith("/usr/bin/VoloCtl")) << "the service's own process";
  EXPECT_THAT(CommandLine, testing::Not(testing::HasSubstr("it's")));
  EXPECT_THAT(Run({"systemctl", "status", "--no-pager", kUnit}).Stdout, testing::Not(testing::HasSubstr("it's")));
}

void SystemTest::BridgeToABroker() {
  // A broker of the test's own, beside any the machine runs, that asks for a
  // password; the service gets its own from the root-only file, as the
  // README tells.
  const std::string Broker = "/etc/volo-test-broker";
  const std::string BrokerPassword = "br0ker pass";
  Put(Broker + "/mosquitto.conf", "listener 1884 127.0.0.1\nallow_anonymous false\npassword_file " + Broker +
                                      "/passwd\npersistence false\nuser root\nlog_dest none\n");
  ASSERT_EQ(Run({"mosquitto_passwd", "-b", "-c", Broker + "/passwd", "voloctl", BrokerPassword}).ExitStatus, 0);
  ASSERT_EQ(Run({"systemd-run", "--unit=volo-test-broker", "mosquitto", "-c", Broker + "/mosquitto.conf"}).ExitStatus, 0);
  Put("/etc/voloctl/mqtt-password", BrokerPassword + "\n", 0600);
  const std::string Settings = ReadFile(Machine->Root() + kSettings);
  Put(kSettings, Settings + "VOLO_MQTT=mqtt://voloctl@127.0.0.1:1884\nVOLO_REFRESH=5\n");
  ASSERT_EQ(Systemctl("restart"), 0) << UnitReport();
  // The retained message of Topic, as a hub sees it once it subscribes.
  auto Retained = [this, &BrokerPassword](const std::string& Topic) {
    return Output({"mosquitto_sub", "-h", "127.0.0.1", "-p", "1884", "-u", "voloctl", "-P", BrokerPassword, "-t", Topic,
                   "--retained-only", "-C", "1", "-W", "2"});
  };
  const std::string State = "voloctl/" + kMac + "/state";
  EXPECT_TRUE(WaitUntil([&] { return Retained("voloctl/status") == "online"; }, 20000)) << UnitReport();
  EXPECT_TRUE(WaitUntil([&] { return Retained(State) == "on"; }, 20000)) << UnitReport();
  EXPECT_THAT(Retained("homeassistant/switch/voloctl_7a76190b9428/config"), testing::HasSubstr("\"unique_id\""));
  ASSERT_EQ(Run({"mosquitto_pub", "-h", "127.0.0.1", "-p", "1884", "-u", "voloctl", "-P", BrokerPassword, "-t",
                 "voloctl/" + kMac + "/set", "-m", "off"})
                .ExitStatus,
            0);
  EXPECT_TRUE(WaitUntil([&] { return Retained(State) == "off"; }, 20000)) << UnitReport();
  EXPECT_EQ(Body("/scan"), "{\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"" + kMac + "\", \"state\": \"off\"}");
  const std::string CommandLine = Run({"cat", "/proc/" + Property("MainPID") + "/cmdline"}).Stdout;
  EXPECT_THAT(CommandLine, testing::Not(testing::HasSubstr("br0ker")));
  // Without a broker again: the clean end said "offline".
  Put(kSettings, Settings);
  ASSERT_EQ(Systemctl("restart"), 0) << UnitReport();
  EXPECT_EQ(Retained("voloctl/status"), "offline");
  Run({"systemctl", "stop", "volo-test-broker"});
  Remove("/etc/voloctl/mqtt-password");
  Remove(Broker);
}

// A setting that keeps VoloCtl from starting, and what it must give.
struct FailedStartCase {
  std::string Name;
  std::function<void()> Apply;
  std::string Line;  // of the service's in the journal
  // 2: a setting; the unit is failed at once, with this line alone, and one
  // restart after Undo serves. 1: a passing cause; the start is tried again.
  int Status;
  bool UntilFailed;  // for status 1: whether to wait for the start limit
  std::function<void()> Undo;
  std::string Secret = "";  // what neither the journal nor systemctl status shows
};

void SystemTest::FailedStarts() {
  const std::string Settings = ReadFile(Machine->Root() + kSettings);
  auto Set = [this, &Settings](const std::string& Line) { Put(kSettings, Settings + Line + "\n"); };
  auto Restore = [this, &Settings] { Put(kSettings, Settings); };
  const std::string NoPort = " is not a TCP port: give a number from 1 to 65535";
  const std::vector<FailedStartCase> Cases{
      {"malformed credentials file",
       [this] { SetCredentials("guest hello"); },
       "ECredentialsError: credentials file " + kCredentials + ": no \":\" between user name and password: "
       "write user:password",
       2, false,
       [this] { SetCredentials("guest:" + kPassword); },
       "hello"},
      // The earlier package took the credentials from VOLO_AUTH_ARGS in the
      // settings, which dpkg keeps when the administrator changed them. Not
      // read any more, they must stop the service rather than leave it
      // serving everyone.
      {"credentials left in the settings",
       [&] {
         Remove(kCredentials);
         Set("VOLO_AUTH_ARGS=-a guest:hello");
       },
       kSettings + " sets VOLO_AUTH_ARGS, which is no longer read: move the credentials into " + kCredentials +
           " (one line user:password, see VoloCtl(1)) and delete the setting",
       2, false,
       [&] {
         Restore();
         SetCredentials("guest:" + kPassword);
       },
       "hello"},
      {"port out of range", [&] { Set("VOLO_PORT=70000"); }, kSettings + ": VOLO_PORT=70000" + NoPort, 2, false,
       Restore},
      {"empty port", [&] { Set("VOLO_PORT="); }, kSettings + ": VOLO_PORT=" + NoPort, 2, false, Restore},
      // Once the usage text.
      {"port not a number", [&] { Set("VOLO_PORT=http"); }, kSettings + ": VOLO_PORT=http" + NoPort, 2, false,
       Restore},
      {"time-out not a number", [&] { Set("VOLO_TIMEOUT=15s"); },
       kSettings + ": VOLO_TIMEOUT=15s is not a number of seconds: give a whole number from 0 to 2147483647", 2,
       false, Restore},
      {"bind address not an address", [&] { Set("VOLO_BIND=localhost"); },
       kSettings +
           ": VOLO_BIND=localhost is not an IPv4 address: give one such as 127.0.0.1, or leave it empty for every "
           "address",
       2, false, Restore},
      {"port in use",
       [this] {
         ASSERT_EQ(Systemctl("stop"), 0);
         ASSERT_EQ(Run({"systemd-run", "--quiet", "--unit=volo-port-holder", "/usr/bin/VoloCtl", "-l", "8080", "-q"})
                       .ExitStatus,
                   0);
         ASSERT_TRUE(WaitUntil([this] { return Status("/help") != "000"; }, 10000));
       },
       "EIdHTTPServerError: Cannot listen on 0.0.0.0:8080: Address already in use", 1, true,
       [this] { ASSERT_EQ(Run({"systemctl", "stop", "volo-port-holder"}).ExitStatus, 0); }},
      {"port below 1024", [&] { Set("VOLO_PORT=80"); },
       "EIdHTTPServerError: Cannot listen on 0.0.0.0:80: Permission denied", 1, false, Restore}};
  for (const FailedStartCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    ASSERT_EQ(Run({"systemctl", "reset-failed", kUnit}).ExitStatus, 0);
    ASSERT_NO_FATAL_FAILURE(Case.Apply());
    const std::string Cursor = JournalCursor();
    EXPECT_NE(Systemctl("restart"), 0) << "the start must fail";
    std::vector<std::string> Said;
    EXPECT_TRUE(WaitUntil(
        [&] {
          Said = ServiceLines(Cursor);
          return std::find(Said.begin(), Said.end(), Case.Line) != Said.end();
        },
        10000))
        << testing::PrintToString(Said);
    const auto First = std::find_if(Said.begin(), Said.end(), [](const std::string& Line) { return !Line.empty(); });
    std::cout << "journal: " << Case.Name << ": " << (First == Said.end() ? "(none)" : *First) << " ("
              << Said.size() << " lines)" << std::endl;
    EXPECT_EQ(Property("ExecMainStatus"), std::to_string(Case.Status)) << "the unit shows the exit status";
    if (Case.Status == 2) {
      // Failed at once, not waiting to be tried again, with its line alone.
      EXPECT_EQ(Output({"systemctl", "is-failed", kUnit}), "failed") << UnitReport();
      EXPECT_EQ(Said, std::vector<std::string>{Case.Line});
      EXPECT_EQ(Status("/help"), "000");
    } else if (Case.UntilFailed) {
      // Restarts stop at the start limit; meanwhile nothing is served.
      EXPECT_TRUE(WaitUntil([this] { return Output({"systemctl", "is-failed", kUnit}) == "failed"; }, 40000))
          << Property("ActiveState") << " " << Property("SubState");
      EXPECT_GE(std::stoi(Property("NRestarts")), 1) << "tried again";
    }
    if (!Case.Secret.empty()) {
      EXPECT_THAT(Said, testing::Each(testing::Not(testing::HasSubstr(Case.Secret))));
      EXPECT_THAT(Run({"systemctl", "status", "--no-pager", kUnit}).Stdout,
                  testing::Not(testing::HasSubstr(Case.Secret)));
    }
    ASSERT_NO_FATAL_FAILURE(Case.Undo());
    if (Case.Status == 2) {
      // Mended: one restart serves.
      EXPECT_EQ(Systemctl("restart"), 0) << UnitReport();
      EXPECT_EQ(Status("/help", {"-u", "guest:" + kPassword}), "200");
    }
  }
  ASSERT_EQ(Run({"systemctl", "reset-failed", kUnit}).ExitStatus, 0);
  // The earlier package's own settings had VOLO_AUTH_ARGS empty: no
  // credential is lost, so the service starts.
  Set("VOLO_AUTH_ARGS=");
  ASSERT_EQ(Systemctl("restart"), 0);
  EXPECT_EQ(Status("/help", {"-u", "guest:" + kPassword}), "200");
  Restore();
  ASSERT_EQ(Systemctl("restart"), 0);
  EXPECT_EQ(Status("/help", {"-u", "guest:" + kPassword}), "200");
}

// As an administrator meets a mistake: the credentials file broken, a
// restart that fails, the file mended within 10 s, and one restart that
// serves; no reset-failed between them. Meanwhile systemd must not try the
// failed start again (which used up the start limit).
void SystemTest::AdministratorMendsAMistake() {
  // A service that has run a while: the starts of the steps before are out of
  // the start limit's count.
  ASSERT_EQ(Run({"systemctl", "reset-failed", kUnit}).ExitStatus, 0);
  const std::string Restarts = Property("NRestarts");
  SetCredentials("guest " + kPassword);
  const auto Broken = std::chrono::steady_clock::now();
  EXPECT_NE(Systemctl("restart"), 0);
  EXPECT_EQ(Output({"systemctl", "is-failed", kUnit}), "failed");
  // The administrator takes 10 s to mend it; a start tried again meanwhile
  // would show.
  EXPECT_FALSE(WaitUntil(
      [&] { return Property("NRestarts") != Restarts || Output({"systemctl", "is-failed", kUnit}) != "failed"; },
      10000))
      << "the failed start was tried again: " << UnitReport();
  SetCredentials("guest:" + kPassword);
  EXPECT_EQ(Systemctl("restart"), 0) << UnitReport();
  std::cout << "mended and restarted " << MillisecondsSince(Broken) << " ms after breaking" << std::endl;
  EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "active");
  EXPECT_EQ(Status("/help", {"-u", "guest:" + kPassword}), "200");
  EXPECT_EQ(Body("/on/" + kMac), "{\"result\": true}");
}

// An address filter narrower than the unit's (the limited broadcast taken
// out): the refused sends are named once a run, with the way to mend them.
void SystemTest::RefusedSendsAreNamed() {
  Put(kDropIns + "/narrow.conf", "[Service]\nIPAddressAllow=\nIPAddressAllow=localhost 192.0.2.0/24\n");
  ReloadUnits();
  const std::string Cursor = JournalCursor();
  ASSERT_EQ(Systemctl("restart"), 0) << UnitReport();
  EXPECT_EQ(Status("/scan", {"-u", "guest:" + kPassword}), "500");
  EXPECT_EQ(Status("/scan", {"-u", "guest:" + kPassword}), "500");
  std::vector<std::string> Named;
  for (const std::string& Line : ServiceLines(Cursor)) {
    if (Line.find("IPAddressAllow=") != std::string::npos) Named.push_back(Line);
  }
  EXPECT_EQ(Named, std::vector<std::string>{"VoloCtl: sending to 255.255.255.255 was refused (EPERM), as an address "
                                            "filter such as the voloctl unit's IPAddressAllow= does: allow the LAN "
                                            "with a drop-in as README shows (docs/examples/voloctl-lan.conf)"});
  Remove(kDropIns + "/narrow.conf");
  ReloadUnits();
  ASSERT_EQ(Systemctl("restart"), 0);
}

void SystemTest::ListenBelow1024() {
  // The machine boots this host's own root, so its services (a web server
  // on port 80, say) may hold some low ports: take one that none holds.
  const std::string Listening = Run({"ss", "-Hltn"}).Stdout;
  int Port = 80;
  while (Port < 1024 && Listening.find(":" + std::to_string(Port) + " ") != std::string::npos) ++Port;
  ASSERT_LT(Port, 1024) << Listening;
  const std::string Settings = ReadFile(Machine->Root() + kSettings);
  Put(kSettings, Settings + "VOLO_PORT=" + std::to_string(Port) + "\n");
  Put(kDropIns + "/low-port.conf", ReadFile(kSource + "/docs/examples/voloctl-low-port.conf"));
  ReloadUnits();
  ASSERT_EQ(Systemctl("restart"), 0) << UnitReport();
  EXPECT_EQ(Status("/help", {"-u", "guest:" + kPassword}, Port), "200");
  Put(kSettings, Settings);
  Remove(kDropIns + "/low-port.conf");
  ReloadUnits();
  ASSERT_EQ(Systemctl("restart"), 0);
}

void SystemTest::ComeBackAfterDeathAndStop() {
  const std::string Killed = Property("MainPID");
  ASSERT_EQ(Run({"kill", "-KILL", Killed}).ExitStatus, 0);
  EXPECT_TRUE(WaitUntil(
      [&] {
        const std::string Now = Property("MainPID");
        return Now != Killed && Now != "0" && Output({"systemctl", "is-active", kUnit}) == "active";
      },
      20000));

  const auto Start = std::chrono::steady_clock::now();
  ASSERT_EQ(Systemctl("stop"), 0);
  std::cout << "stop: " << MillisecondsSince(Start) << " ms" << std::endl;
  // Ended by itself on SIGTERM, with status 0, not killed after a time-out.
  EXPECT_EQ(Property("Result"), "success");
  EXPECT_EQ(Property("ExecMainCode"), "1");
  EXPECT_EQ(Property("ExecMainStatus"), "0");
  ASSERT_EQ(Systemctl("start"), 0);
}

void SystemTest::UpgradeKeepsTheCredentials() {
  const std::string Before = Property("MainPID");
  const TRunResult Upgraded = Apt({"install", "/var/tmp/" + fs::path(Upgrade).filename().string()});
  ASSERT_EQ(Upgraded.ExitStatus, 0) << Describe(Upgraded);
  EXPECT_EQ(InstalledVersion(), "1.0.0.1");
  EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "active");
  EXPECT_NE(Property("MainPID"), Before) << "restarted on the new files";
  EXPECT_EQ(ReadFile(Machine->Root() + kCredentials), "guest:" + kPassword + "\n");
  EXPECT_EQ(Status("/help"), "401");
  EXPECT_EQ(Status("/help", {"-u", "guest:" + kPassword}), "200");
}

void SystemTest::RemoveAndPurge() {
  // The administrator's own drop-ins are not the package's to remove.
  Remove(kDropIns);
  ReloadUnits();
  const TRunResult Removed = Apt({"remove", "voloctl"});
  ASSERT_EQ(Removed.ExitStatus, 0) << Describe(Removed);
  EXPECT_EQ(Output({"systemctl", "is-active", kUnit}), "inactive");
  // Not masked: a later install, also from source, can start it.
  EXPECT_FALSE(fs::exists(Machine->Root() + "/etc/systemd/system/" + kUnit));
  EXPECT_NE(Output({"systemctl", "is-enabled", kUnit}), "masked");
  EXPECT_TRUE(fs::exists(Machine->Root() + kCredentials)) << "kept until the purge";

  const TRunResult Purged = Apt({"purge", "voloctl"});
  ASSERT_EQ(Purged.ExitStatus, 0) << Describe(Purged);
  EXPECT_EQ(InstalledVersion(), "");
  for (const std::string& Package : {Deb, Upgrade}) Remove("/var/tmp/" + fs::path(Package).filename().string());
  // Nothing of the package is left among the files written inside (names
  // only: removed files of the machine's own are character devices there).
  std::vector<std::string> Left;
  for (const auto& Entry : fs::recursive_directory_iterator(Machine->Upper())) {
    const std::string Name = Entry.path().filename().string();
    if (std::regex_search(Name, std::regex("voloctl", std::regex::icase)) && !Entry.is_character_file()) {
      Left.push_back(Entry.path().string().substr(Machine->Upper().size()));
    }
  }
  EXPECT_THAT(Left, testing::IsEmpty());
}

TEST_F(SystemTest, TheServiceInstallsServesFailsVisiblyUpgradesAndGoesAway) {
  for (const auto& [Name, Step] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"install", [this] { InstallThePackage(); }},
           {"LAN drop-in", [this] { LetTheLanIn(); }},
           {"credentials", [this] { SetTheCredentials(); }},
           {"MQTT broker", [this] { BridgeToABroker(); }},
           {"failed starts", [this] { FailedStarts(); }},
           {"administrator mends a mistake", [this] { AdministratorMendsAMistake(); }},
           {"refused sends", [this] { RefusedSendsAreNamed(); }},
           {"port below 1024", [this] { ListenBelow1024(); }},
           {"restart and stop", [this] { ComeBackAfterDeathAndStop(); }},
           {"upgrade", [this] { UpgradeKeepsTheCredentials(); }},
           {"remove and purge", [this] { RemoveAndPurge(); }}}) {
    SCOPED_TRACE(Name);
    const auto Start = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(Step());
    std::cout << "step " << Name << ": " << MillisecondsSince(Start) << " ms" << std::endl;
  }
}

}  // namespace
