// Readiness as systemd sees it (Type=notify): the datagram itself, to a socket
// at a path and to one in the abstract namespace, with the sender's
// credentials that systemd checks; and VoloCtl's HTTP mode, run in the
// simulated LAN with NOTIFY_SOCKET naming a datagram socket of the test's,
// sends "READY=1" once it listens, and never when it cannot start.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/service_readiness.h"
#include "tests/support/build_tree.h"
#include "tests/support/sim_lan.h"
#include "tests/support/test_names.h"

namespace {

// The service manager's end: a datagram socket, as systemd's NOTIFY_SOCKET
// is, at a path or, for a Name that begins with "@", in the abstract
// namespace. It asks for the sender's credentials, as systemd does.
class TNotifySocket {
 public:
  explicit TNotifySocket(const std::string& Name) : Name(Name) {
    Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::memcpy(Address.sun_path, Name.data(), std::min(Name.size(), sizeof Address.sun_path));
    if (Name[0] == '@') Address.sun_path[0] = '\0';
    const int On = 1;
    const auto Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Name.size());
    if (Fd < 0 || bind(Fd, reinterpret_cast<sockaddr*>(&Address), Length) != 0 ||
        setsockopt(Fd, SOL_SOCKET, SO_PASSCRED, &On, sizeof On) != 0) {
      ADD_FAILURE() << "cannot bind " << Name << ": " << std::strerror(errno);
    }
  }
  TNotifySocket(const TNotifySocket&) = delete;
  TNotifySocket& operator=(const TNotifySocket&) = delete;
  ~TNotifySocket() {
    if (Fd >= 0) close(Fd);
  }

  struct TNotification {
    std::string Text;
    pid_t Sender = 0;  // the sending process, as the kernel tells it
  };

  // The next notification, or none within TimeoutMs.
  std::optional<TNotification> ReceiveFrom(int TimeoutMs) {
    pollfd Poll{Fd, POLLIN, 0};
    if (poll(&Poll, 1, TimeoutMs) != 1) return std::nullopt;
    char Buffer[512];
    alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(ucred))];
    iovec Part{Buffer, sizeof Buffer};
    msghdr Message{};
    Message.msg_iov = &Part;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof Control;
    const ssize_t Count = recvmsg(Fd, &Message, 0);
    if (Count < 0) return std::nullopt;
    TNotification Got{std::string(Buffer, static_cast<std::size_t>(Count))};
    for (cmsghdr* Header = CMSG_FIRSTHDR(&Message); Header != nullptr; Header = CMSG_NXTHDR(&Message, Header)) {
      if (Header->cmsg_level == SOL_SOCKET && Header->cmsg_type == SCM_CREDENTIALS) {
        ucred Credentials;
        std::memcpy(&Credentials, CMSG_DATA(Header), sizeof Credentials);
        Got.Sender = Credentials.pid;
      }
    }
    return Got;
  }

  // The text of the next notification, or none within TimeoutMs.
  std::optional<std::string> Receive(int TimeoutMs) {
    const std::optional<TNotification> Got = ReceiveFrom(TimeoutMs);
    if (!Got) return std::nullopt;
    return Got->Text;
  }

  const std::string Name;

 private:
  int Fd = -1;
};

// NOTIFY_SOCKET set to Value for the life of the instance.
class TNotifyVariable {
 public:
  explicit TNotifyVariable(const char* Value) {
    if (Value == nullptr) {
      unsetenv("NOTIFY_SOCKET");
    } else {
      setenv("NOTIFY_SOCKET", Value, 1);
    }
  }
  TNotifyVariable(const TNotifyVariable&) = delete;
  TNotifyVariable& operator=(const TNotifyVariable&) = delete;
  ~TNotifyVariable() { unsetenv("NOTIFY_SOCKET"); }
};

// The datagram, as the service manager receives it: the state text alone, and
// from this process, whichever form the socket's name takes.
struct DatagramCase {
  std::string Name;
  bool Abstract;
};

void PrintTo(const DatagramCase& Case, std::ostream* Out) { *Out << Case.Name; }

class NotifyDatagram : public testing::TestWithParam<DatagramCase> {};

TEST_P(NotifyDatagram, CarriesTheStateFromThisProcess) {
  TTempDir Stage;
  const std::string Name =
      GetParam().Abstract ? "@volo/notify-test/" + std::to_string(getpid()) : Stage.Path + "/notify";
  TNotifySocket Manager(Name);
  TNotifyVariable Variable(Name.c_str());
  ASSERT_TRUE(NotifyServiceReady());
  const std::optional<TNotifySocket::TNotification> Got = Manager.ReceiveFrom(5000);
  ASSERT_TRUE(Got.has_value()) << "nothing arrived at " << Name;
  EXPECT_EQ(Got->Text, "READY=1");
  EXPECT_EQ(Got->Sender, getpid()) << "systemd takes only a notification whose sender it can tell";
  EXPECT_EQ(Manager.Receive(0), std::nullopt) << "one datagram";
}

INSTANTIATE_TEST_SUITE_P(Table, NotifyDatagram,
                         testing::Values(DatagramCase{"Path", false}, DatagramCase{"Abstract", true}),
                         [](const auto& Info) { return CaseName(Info.index, Info.param.Name); });

// Nothing to notify: no variable, or one that names no socket. Nothing is
// sent and the caller hears so.
TEST(NotifyServiceReady, WithoutASocketToNameSendsNothing) {
  for (const char* Value : {static_cast<const char*>(nullptr), "", "@", "relative/notify", "/nonexistent/notify"}) {
    TNotifyVariable Variable(Value);
    EXPECT_FALSE(NotifyServiceReady()) << (Value == nullptr ? "unset" : Value);
  }
}

class ServiceReadiness : public testing::Test {
 protected:
  // VoloCtl with Arguments, told to notify the test's socket.
  std::vector<std::string> Notifying(const std::vector<std::string>& Arguments) const {
    std::vector<std::string> Argv{"/usr/bin/env", "NOTIFY_SOCKET=" + Notify.Name, VoloCtlPath()};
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
  TNotifySocket Notify{Stage.Path + "/notify"};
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
