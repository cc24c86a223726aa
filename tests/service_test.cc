// The confinement of the voloctl service: systemd-analyze's offline security
// assessment of the installed unit, and VoloCtl doing its three jobs in the
// simulated LAN under the unit's system-call filter, address families and
// write-or-execute rule, applied by tests/confine/volo_confine (systemd is
// not the init process here, so the unit itself cannot be started).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/load_test.h"
#include "tests/support/sim_lan.h"
#include "tests/support/tree_paths.h"

namespace {

const std::string kPrefix = "/opt/voloctl";
const std::string kMac = "7A-76-19-0B-94-28";

// The unit as installed, with ExecStart naming the staged settings check and
// executable, so that systemd-analyze finds them.
class ServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    Analyze = FindProgram("systemd-analyze");
    ASSERT_FALSE(Analyze.empty()) << "systemd-analyze is missing: run scripts/setup";
    const std::string Root = Stage.Path + "/root";
    const TRunResult Installed = Install(Root, kPrefix);
    ASSERT_EQ(Installed.ExitStatus, 0) << Describe(Installed);
    Unit = ReadFile(Root + InstalledUnitPath(kPrefix));
    Check = kPrefix + "/" + CacheValue("CMAKE_INSTALL_LIBEXECDIR") + "/voloctl/voloctl-settings-check";
    const std::string Binary = kPrefix + "/bin/VoloCtl";
    const std::size_t Exec = Unit.find("\nExecStart=" + Check + " ");
    ASSERT_NE(Exec, std::string::npos) << Unit;
    const std::size_t Program = Unit.find(" " + Binary + " ", Exec);
    ASSERT_NE(Program, std::string::npos) << Unit;
    Unit.replace(Program + 1, Binary.size(), Root + Binary);
    Unit.replace(Exec + 11, Check.size(), Root + Check);
    Check = Root + Check;
    UnitCopy = Stage.Path + "/voloctl.service";
    WriteFile(UnitCopy, Unit);
  }

  // The values of Key= in the unit's [Service] section, in order.
  std::vector<std::string> Values(const std::string& Key) const {
    std::vector<std::string> Found;
    for (const std::string& Line : Lines(Unit)) {
      if (Line.starts_with(Key + "=")) Found.push_back(Line.substr(Key.size() + 1));
    }
    return Found;
  }

  TTempDir Stage;
  std::string Analyze;
  std::string Check;  // the staged settings check
  std::string Unit;
  std::string UnitCopy;
};

TEST_F(ServiceTest, OfflineSecurityAssessmentRatesTheExposureAtMostTwo) {
  const TRunResult Result = RunProgram({Analyze, "security", "--offline=true", "--no-pager", UnitCopy});
  std::smatch Match;
  const std::regex Overall("Overall exposure level for voloctl\\.service: ([0-9]+\\.[0-9])");
  ASSERT_TRUE(std::regex_search(Result.Stdout, Match, Overall)) << Describe(Result);
  EXPECT_LE(std::stod(Match.str(1)), 2.0) << Result.Stdout;
  // What the service still needs: no capability, Internet and local sockets.
  EXPECT_THAT(Values("CapabilityBoundingSet"), testing::ElementsAre(""));
  EXPECT_THAT(Values("RestrictAddressFamilies"), testing::ElementsAre("AF_INET AF_INET6 AF_UNIX"));
}

// The system calls of a set of systemd-analyze's, nested sets expanded.
void ExpandSyscallSet(const std::string& Analyze, const std::string& Set, std::set<std::string>& Calls,
                      std::set<std::string>& Seen) {
  if (!Seen.insert(Set).second) return;
  const TRunResult Listing = RunProgram({Analyze, "syscall-filter", "--no-pager", Set});
  ASSERT_EQ(Listing.ExitStatus, 0) << Describe(Listing);
  bool First = true;
  for (const std::string& Line : Lines(Listing.Stdout)) {
    std::istringstream Words(Line);
    std::string Word;
    if (!(Words >> Word) || Word.starts_with("#")) continue;
    if (First) {  // the set's own name heads the listing
      First = false;
      continue;
    }
    if (Word.starts_with("@")) {
      ExpandSyscallSet(Analyze, Word, Calls, Seen);
    } else {
      Calls.insert(Word);
    }
  }
}

std::set<std::string> ExpandSyscallSets(const std::string& Analyze, const std::string& Sets) {
  std::set<std::string> Calls;
  std::set<std::string> Seen;
  std::istringstream Words(Sets);
  for (std::string Word; Words >> Word;) {
    if (Word.starts_with("@")) {
      ExpandSyscallSet(Analyze, Word, Calls, Seen);
    } else {
      Calls.insert(Word);
    }
  }
  return Calls;
}

class ConfinedServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (HasFatalFailure()) return;
    // The sanitizers' runtimes need calls that the filter refuses (the leak
    // check stops the threads with ptrace).
    if (IsSanitizedRun()) GTEST_SKIP() << "the service's filter does not admit the sanitizers' runtimes";
#ifndef VOLO_CONFINE
    FAIL() << "volo_confine was not built: libseccomp-dev is missing, run scripts/setup";
#else
    // SystemCallFilter=: the first line allows, a "~" line then takes away.
    std::set<std::string> Allowed;
    for (const std::string& Value : Values("SystemCallFilter")) {
      if (Value.starts_with("~")) {
        for (const std::string& Call : ExpandSyscallSets(Analyze, Value.substr(1))) Allowed.erase(Call);
      } else {
        Allowed.merge(ExpandSyscallSets(Analyze, Value));
      }
    }
    ASSERT_TRUE(Allowed.contains("sendto") && !Allowed.contains("setuid")) << "the filter was not read";
    std::string List;
    for (const std::string& Call : Allowed) List += Call + "\n";
    SyscallFile = Stage.Path + "/syscalls";
    WriteFile(SyscallFile, List);
    ASSERT_THAT(Values("RestrictAddressFamilies"), testing::SizeIs(1));
    Families = std::regex_replace(Values("RestrictAddressFamilies")[0], std::regex(" +"), ",");
    ASSERT_THAT(Values("MemoryDenyWriteExecute"), testing::ElementsAre("yes"));
#endif
  }

  // Argv of VoloCtl with Arguments, confined as the unit confines it, or with
  // the address families Only; as the unit starts it, after its settings
  // check, when ThroughCheck.
  std::vector<std::string> Confined(const std::vector<std::string>& Arguments, const std::string& Only = "",
                                    bool ThroughCheck = false) const {
    std::vector<std::string> Argv;
#ifdef VOLO_CONFINE
    Argv = {BinaryDir() + "/" VOLO_CONFINE, "--syscalls", SyscallFile, "--families", Only.empty() ? Families : Only,
            "--deny-write-execute", "--"};
#endif
    if (ThroughCheck) Argv.insert(Argv.end(), {Check, "/etc/default/voloctl"});
    Argv.push_back(VoloCtlPath());
    Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
    return Argv;
  }

  std::string SyscallFile;
  std::string Families;
};

TEST_F(ConfinedServiceTest, ScansSwitchesAndServesUnderTheFilterOfTheUnit) {
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--mac", kMac, "--state", "0"});

  const TRunResult Scan = Lan.RunInController(Confined({"-s", "-t", "5"}), 20000);
  EXPECT_EQ(Scan.Stdout, "Scanning...\nScanned WiFi Socket: 192.0.2.11, " + kMac + ", off\n") << Describe(Scan);
  const TRunResult On = Lan.RunInController(Confined({"-o", kMac, "-t", "5"}), 20000);
  EXPECT_EQ(On.Stdout, "Discovering...\nFound WiFi Socket: 192.0.2.11\nTurned On\n") << Describe(On);

  auto Service = Lan.SpawnInController(Confined({"-l", "8080", "-t", "5", "-a", "guest:hello", "--bind="}, "", true));
  ASSERT_TRUE(Service->WaitForStdout("http://localhost:8080/\n", 10000)) << Service->Stdout() << Service->Stderr();
  const std::string Curl = FindProgram("curl");
  ASSERT_FALSE(Curl.empty()) << "curl is missing: run scripts/setup";
  for (const auto& [Path, Body] : std::vector<std::pair<std::string, std::string>>{
           {"/off/" + kMac, "{\"result\": true}"},
           {"/scan", "{\"result\": true, \"ip\": \"192.0.2.11\", \"mac\": \"" + kMac + "\", \"state\": \"off\"}"}}) {
    const TRunResult Answer =
        Lan.RunInController({Curl, "-s", "-S", "-f", "-u", "guest:hello", "http://127.0.0.1:8080" + Path}, 30000);
    EXPECT_EQ(Answer.Stdout, Body) << Path << "\n" << Describe(Answer);
  }
  Service->Signal(SIGTERM);
  const TRunResult End = Service->Wait(10000);
  EXPECT_EQ(End.ExitStatus, 0) << Describe(End);
}

TEST_F(ConfinedServiceTest, WithoutTheInternetFamiliesNoScanGetsOut) {
  // The same run with only local sockets allowed must fail: the confinement
  // is in force, so the run above passed under it and not beside it.
  TSimLan Lan(1);
  auto Socket = Lan.StartSocket(1, {"--mac", kMac});
  const TRunResult Scan = Lan.RunInController(Confined({"-s", "-t", "1"}, "AF_UNIX"), 20000);
  EXPECT_THAT(Scan.Stdout, testing::Not(testing::HasSubstr("Scanned WiFi Socket"))) << Describe(Scan);
}

}  // namespace
