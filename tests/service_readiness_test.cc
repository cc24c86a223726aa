// Readiness as systemd sees it (Type=notify): VoloCtl's HTTP mode, run in the
// simulated LAN with NOTIFY_SOCKET naming a datagram socket of the test's,
// sends "READY=1" once it listens, and never when it cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/build_tree.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

namespace {

// The service manager's end: a datagram socket at a path, as systemd's
// NOTIFY_SOCKET is.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& Directory) : Path(Directory + "/notify") {
    Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::strncpy(Address.sun_path, Path.c_str(), sizeof Address.sun_path - 1);
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
      ADD_FAILURE() << "cannot bind " << Path << ": " << std::strerror(errno);
    }
  }
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;
  ~TNotifySocket() {
    if (Fd >= 0) close(Fd);
  }

  // The next notification, or none within TimeoutMs.
  std::optional<std::string> Receive(int TimeoutMs) {
    pollfd Poll{Fd, POLLIN, 0};
    if (poll(&Poll, 1, TimeoutMs) != 1) return std::nullopt;
    char Buffer[512];
    const ssize_t Count = recv(Fd, Buffer, sizeof Buffer, 0);
    if (Count < 0) return std::nullopt;
    return std::string(Buffer, static_cast<std::size_t>(Count));
  }

  const std::string Path;

 private:
  int Fd = -1;
};

class ServiceReadiness : public testing::Test {
 protected:
  // VoloCtl with Arguments, told to notify the test's socket.
  std::vector<std::string> Notifying(const std::vector<std::string>& Arguments) const {
    std::vector<std::string> Argv{"/usr/bin/env", "NOTIFY_SOCKET=" + Notify.Path, VoloCtlPath()};
    Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
    return Argv;
  }

  // The HTTP status of GET /help on the controller's port 8080; "000" without
  // an answer.
  std::string HelpStatus() {
    return Lan.RunInController({"/usr/bin/curl", "-s", "-o", "/dev/null", "--max-time", "5", "-w", "%{http_code}",
                                "http://" + TSimLan::ControllerIp() + ":8080/help"},
                               10000)
        .Stdout;
  }

  TSimLan Lan{1};
  TTempDir Stage;
  TNotifySocket Notify{Stage.Path};
};

TEST_F(ServiceReadiness, TheHttpModeSaysReadyOnceItListens) {
  auto Server = Lan.SpawnInController(Notifying({"-l", "8080", "-q"}));
  EXPECT_EQ(Notify.Receive(10000), "READY=1") << Server->Stdout();
  // At once: systemd starts what waits for the service now.
  EXPECT_EQ(HelpStatus(), "200");
  EXPECT_EQ(Notify.Receive(500), std::nullopt) << "one notification";
}

TEST_F(ServiceReadiness, OtherModesSayNothing) {
  auto Socket = Lan.StartSocket(1, {"--mac", "7A-76-19-0B-94-28"});
  const TRunResult Scan = Lan.RunInController(Notifying({"-s", "-t", "2"}), 20000);
  EXPECT_THAT(Scan.Stdout, testing::HasSubstr("Scanned WiFi Socket")) << Describe(Scan);
  EXPECT_EQ(Notify.Receive(0), std::nullopt);
}

// Starts that fail: the run ends with its error line and systemd never hears
// that it is ready, so the unit's start fails.
struct FailedStartCase {
  std::string Name;
  std::vector<std::string> Arguments;
  std::string Line;  // what the run prints
};

void PrintTo(const FailedStartCase& Case, std::ostream* Out) { *Out << Case.Name; }

class ServiceReadinessFailedStart : public ServiceReadiness, public testing::WithParamInterface<FailedStartCase> {};

TEST_P(ServiceReadinessFailedStart, EndsWithoutSayingReady) {
  // The port of the first case is taken by a run that is not told to notify.
  auto Holder = Lan.SpawnInController({VoloCtlPath(), "-l", "8080"});
  ASSERT_TRUE(Holder->WaitForStdout("http://localhost:8080/\n", 10000)) << Holder->Stdout();

  const TRunResult Result = Lan.RunInController(Notifying(GetParam().Arguments), 20000);
  EXPECT_FALSE(Result.TimedOut);
  EXPECT_THAT(Result.Stdout, testing::HasSubstr(GetParam().Line)) << Describe(Result);
  EXPECT_EQ(Notify.Receive(0), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ServiceReadinessFailedStart,
    testing::Values(FailedStartCase{"PortInUse", {"-l", "8080", "-q"}, "Address already in use"},
                    FailedStartCase{"PortOutOfRange", {"-l", "70000", "-q"}, "Invalid port 70000"},
                    FailedStartCase{"NotAPort", {"-l", "http", "-q"}, "VoloCtl v"},
                    FailedStartCase{"Credentials", {"-l", "8081", "-qa", "user:pass"}, "ECredentialsError: "}),
    [](const auto& Info) { return CaseName(Info.index, Info.param.Name); });

}  // namespace
