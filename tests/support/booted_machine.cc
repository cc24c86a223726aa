#include "tests/support/booted_machine.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr int kLeaderWaitMs = 60000;  // until the container's systemd runs
constexpr int kBootWaitMs = 120000;   // until its start-up has finished
constexpr int kPowerOffMs = 30000;    // then systemd-nspawn is killed
const std::string kNspawnRun = "/run/systemd/nspawn";

// The child of Parent whose command is systemd, or -1.
pid_t SystemdChildOf(pid_t Parent) {
  std::error_code Error;
  for (const auto& Entry : fs::directory_iterator("/proc", Error)) {
    const std::string Name = Entry.path().filename();
    if (Name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string Stat = ReadFile(Entry.path() / "stat");
    // pid (comm) state ppid ...: the command may hold blanks and parentheses.
    const std::size_t Open = Stat.find('(');
    const std::size_t Close = Stat.rfind(')');
    if (Open == std::string::npos || Close == std::string::npos || Close < Open) continue;
    if (Stat.substr(Open + 1, Close - Open - 1) != "systemd") continue;
    int ParentPid = 0;
    char State = 0;
    if (std::sscanf(Stat.c_str() + Close + 1, " %c %d", &State, &ParentPid) == 2 && ParentPid == Parent) {
      return static_cast<pid_t>(std::stoi(Name));
    }
  }
  return -1;
}

// Leaves out what makes a booted copy of this machine behave unlike a plain
// Debian system: a policy-rc.d that refuses every start (kept by container
// images), and the manual page index that dpkg's trigger rebuilds on every
// install for seconds.
void PrepareRoot(const std::string& Root) {
  for (const char* Path : {"/usr/sbin/policy-rc.d", "/var/lib/man-db/auto-update"}) {
    std::error_code Ignored;
    fs::remove(Root + Path, Ignored);
  }
}

}  // namespace

TBootedMachine::TBootedMachine(const std::string& Namespace) : Name("volo" + std::to_string(getpid())) {
  try {
    Boot(Namespace);
  } catch (...) {
    PowerOff();
    throw;
  }
}

TBootedMachine::~TBootedMachine() { PowerOff(); }

void TBootedMachine::Boot(const std::string& Namespace) {
  if (geteuid() != 0) {
    Reason = "booting a container needs root";
    return;
  }
  const std::string Nspawn = FindProgram("systemd-nspawn");
  if (Nspawn.empty()) throw std::runtime_error("systemd-nspawn is missing: run scripts/setup");
  if (access("/lib/systemd/systemd", X_OK) != 0) {
    Reason = "this machine has no systemd to boot (/lib/systemd/systemd)";
    return;
  }
  for (const char* Layer : {"/upper", "/work", "/merged"}) fs::create_directory(Stage.Path + Layer);
  const std::string Options = "lowerdir=/,upperdir=" + Upper() + ",workdir=" + Stage.Path + "/work";
  if (mount("overlay", Root().c_str(), "overlay", 0, Options.c_str()) != 0) {
    Reason = "cannot mount an overlay of / here: " + std::string(std::strerror(errno));
    return;
  }
  Mounted = true;
  PrepareRoot(Root());

  NspawnRunDirExisted = fs::exists(kNspawnRun);
  this->Nspawn = std::make_unique<TProcess>(
      "", std::vector<std::string>{Nspawn, "--quiet", "--register=no", "--keep-unit", "-b", "-D", Root(),
                                   "--machine=" + Name, "--network-namespace-path=/run/netns/" + Namespace,
                                   "--system-call-filter=bpf", "--console=read-only"});
  const auto Start = std::chrono::steady_clock::now();
  auto WaitedMs = [&Start] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - Start).count();
  };
  while ((Leader = SystemdChildOf(this->Nspawn->Pid())) < 0) {
    if (this->Nspawn->HasEnded()) {
      const TRunResult Result = this->Nspawn->Wait(0);
      Reason = "systemd-nspawn cannot boot this machine: " + Result.Stdout + Result.Stderr;
      return;
    }
    if (WaitedMs() > kLeaderWaitMs) throw std::runtime_error("the container's systemd did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Until the container's systemd takes requests, then until it has booted.
  std::string State;
  while (State != "running" && State != "degraded") {
    if (this->Nspawn->HasEnded() || WaitedMs() > kBootWaitMs) {
      throw std::runtime_error("the container did not finish booting (" + State + "): " + this->Nspawn->Stdout());
    }
    const TRunResult Result = Run({"systemctl", "is-system-running", "--wait"});
    State = Result.Stdout.substr(0, Result.Stdout.find('\n'));
    if (State != "running" && State != "degraded") std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

TRunResult TBootedMachine::Run(const std::vector<std::string>& Argv,
                               const std::vector<std::string>& Environment) const {
  std::vector<std::string> CommandLine{FindProgram("nsenter"),
                                   "--target",
                                   std::to_string(Leader),
                                   "--all",
                                   "/usr/bin/env",
                                   "-i",
                                   "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                   "LC_ALL=C.UTF-8"};
  CommandLine.insert(CommandLine.end(), Environment.begin(), Environment.end());
  CommandLine.insert(CommandLine.end(), Argv.begin(), Argv.end());
  return RunProgram(CommandLine);
}

void TBootedMachine::PowerOff() {
  if (Nspawn) {
    // SIGTERM makes systemd-nspawn shut the container down cleanly; Wait
    // kills it when that takes too long.
    if (!Nspawn->HasEnded()) Nspawn->Signal(SIGTERM);
    Nspawn->Wait(kPowerOffMs);
    Nspawn.reset();
  }
  Leader = -1;
  if (Mounted && umount2(Root().c_str(), 0) != 0 && umount2(Root().c_str(), MNT_DETACH) != 0) {
    // Never remove the directories through a mount of the machine's root.
    Stage.Path.clear();
  }
  Mounted = false;
  std::error_code Ignored;
  for (const char* Kind : {"/propagate/", "/unix-export/"}) fs::remove_all(kNspawnRun + Kind + Name, Ignored);
  if (!NspawnRunDirExisted && fs::exists(kNspawnRun, Ignored)) {
    // Only what is empty now: another container may be running.
    for (const auto& Entry : fs::directory_iterator(kNspawnRun, Ignored)) {
      if (Entry.is_directory(Ignored)) fs::remove(Entry.path(), Ignored);
    }
    fs::remove(kNspawnRun, Ignored);
  }
}
