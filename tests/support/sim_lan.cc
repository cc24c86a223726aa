/*
 * Builds and removes a LAN of network namespaces through a shell script, and runs programs inside
 * them. TProcess is the base of it: it forks, enters a namespace, executes the program and
 * collects its output on a reader thread until Wait reaps it. TSimSocket and the relay are such
 * processes, taken as started once their ready file exists; what a simulated socket has received
 * is read back from its log file. TSimLan owns the names, the directory and the relay, and must
 * put the calling thread back into its own namespace before the LAN is taken down.
 */
#include "tests/support/sim_lan.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

#include "tests/support/tree_paths.h"

namespace {

std::string SimLanScript() { return SourceDir() + "/tests/lan/simlan"; }

// From the steady clock, so that setting the system's time does not move a deadline.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Reads errno, so call it before anything else that may change errno, such as closing descriptors.
std::runtime_error SystemError(const std::string& What) {
  return std::runtime_error(What + ": " + std::strerror(errno));
}

// Leaves -1 behind, so closing the same variable again does nothing.
void CloseFd(int& Fd) {
  if (Fd >= 0) close(Fd);
  Fd = -1;
}

// Runs the LAN script with Arguments in the caller's namespace.
TRunResult RunSimLan(const std::vector<std::string>& Arguments) {
  std::vector<std::string> Argv{"/bin/bash", SimLanScript()};
  Argv.insert(Argv.end(), Arguments.begin(), Arguments.end());
  // The empty namespace name keeps the script where the caller is. After 30 seconds it is killed
  // and the exit status is -1, which callers see as a failure.
  return TProcess("", Argv).Wait(30000);
}

// Each LAN keeps its files in /tmp/volo-simlan-PREFIX.
const char* const kTemporaryDirectory = "/tmp";
const std::string kTemporaryName = "volo-simlan-";

// Removes the files of LANs whose owner (the pid after "vl") has died.
void RemoveStaleDirectories() {
  const std::string Start = kTemporaryName + "vl";
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator(kTemporaryDirectory, Error)) {
    const std::string Name = Entry.path().filename();
    if (!Name.starts_with(Start)) continue;
    // The digits after the prefix are the owner's pid: "volo-simlan-vl123n0" gives "123".
    const std::string Owner =
        Name.substr(Start.size(), Name.find_first_not_of("0123456789", Start.size()) - Start.size());
    if (!Owner.empty() && !std::filesystem::exists("/proc/" + Owner)) std::filesystem::remove_all(Entry.path(), Error);
  }
}

void SleepMs(int Milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(Milliseconds)); }

// Starts one of the LAN's tools (Argv, with "--ready ReadyPath" among its
// arguments) in Namespace and waits until it has written its ready file.
std::unique_ptr<TProcess> StartTool(const std::string& Namespace, const std::vector<std::string>& Argv,
                                    const std::string& ReadyPath) {
  auto Process = std::make_unique<TProcess>(Namespace, Argv);
  // Counts the sleeps rather than the clock, so the limit of 5000 ms is approximate.
  for (int Waited = 0; !std::filesystem::exists(ReadyPath); Waited += 5) {
    // A tool that has already ended will write no ready file; noticing that reports its error at
    // once instead of after the full limit.
    if (Process->HasEnded() || Waited >= 5000) {
      // Wait(0) kills the tool if it still runs and gathers its error output for the message.
      const TRunResult Result = Process->Wait(0);
      throw std::runtime_error(std::filesystem::path(Argv[0]).filename().string() + " did not start in " + Namespace +
                               ": " + Result.Stderr);
    }
    SleepMs(5);
  }
  return Process;
}

}  // namespace

std::string SocketSimPath() { return BinaryDir() + "/tools/SocketSim"; }

std::string VoloCtlPath() { return BinaryDir() + "/app/VoloCtl"; }

std::string LossRelayPath() { return BinaryDir() + "/tools/LossRelay"; }

bool IsInSimulatedLan() {
  struct stat Own {};
  // A namespace is identified by device and inode, not by name. The path is that of the thread
  // because setns moves only the calling thread, and other threads may be elsewhere.
  if (stat("/proc/thread-self/ns/net", &Own) != 0) return false;
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator("/run/netns", Error)) {
    struct stat Named {};
    if (Entry.path().filename().string().starts_with("vl") && stat(Entry.path().c_str(), &Named) == 0 &&
        Named.st_dev == Own.st_dev && Named.st_ino == Own.st_ino) {
      return true;
    }
  }
  return false;
}

bool IsInRootNetNamespace() {
  struct stat Own {};
  struct stat Root {};
  // When the thread's own namespace cannot be read, the answer is the cautious one: the machine's
  // own.
  if (stat("/proc/thread-self/ns/net", &Own) != 0) return true;
  if (stat("/proc/1/ns/net", &Root) != 0) return !IsInSimulatedLan();
  return Own.st_dev == Root.st_dev && Own.st_ino == Root.st_ino;
}

TProcess::TProcess(const std::string& Namespace, const std::vector<std::string>& Argv) {
  if (Argv.empty()) throw std::runtime_error("TProcess: no program");
  std::vector<char*> Args;
  // The argument array is built before the fork, since the child must not allocate memory. It
  // points into Argv's strings, which outlive the exec.
  for (const std::string& Arg : Argv) Args.push_back(const_cast<char*>(Arg.c_str()));
  Args.push_back(nullptr);

  int NetFd = -1;
  if (!Namespace.empty()) {
    NetFd = open(("/run/netns/" + Namespace).c_str(), O_RDONLY | O_CLOEXEC);
    if (NetFd < 0) throw SystemError("cannot open namespace " + Namespace);
  }
  int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int Out[2] = {-1, -1};
  int Err[2] = {-1, -1};
  int Status[2] = {-1, -1};  // carries errno when the child cannot exec
  // Close-on-exec matters most for Status: a successful exec closes the child's write end, and the
  // parent then reads end of file instead of an error code.
  if (Null < 0 || pipe2(Out, O_CLOEXEC) != 0 || pipe2(Err, O_CLOEXEC) != 0 || pipe2(Status, O_CLOEXEC) != 0) {
    // The message is made before the descriptors are closed, as close may change errno.
    const std::runtime_error Error = SystemError("cannot make pipes");
    for (int* Fd : {&NetFd, &Null, &Out[0], &Out[1], &Err[0], &Err[1], &Status[0], &Status[1]}) CloseFd(*Fd);
    throw Error;
  }
  const pid_t Parent = getpid();
  StartNs = NowNs();
  Id = fork();
  if (Id == 0) {
    // Only async-signal-safe calls until exec: the test may have threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, its death signal would not come; the changed
    // parent pid reveals that and the child gives up. The copies made by dup2 lack close-on-exec,
    // so they stay open in the new program.
    if (getppid() == Parent && (NetFd < 0 || setns(NetFd, CLONE_NEWNET) == 0) && dup2(Null, 0) == 0 &&
        dup2(Out[1], 1) == 1 && dup2(Err[1], 2) == 2) {
      // Sockets and files of the test stay with the test.
      syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
      execv(Args[0], Args.data());
    }
    // Reached only when a step above failed or execv returned; the code travels to the parent
    // through the Status pipe.
    const int Code = errno;
    if (write(Status[1], &Code, sizeof Code) < 0) _exit(127);
    _exit(127);
  }
  // Saved here because closing the descriptors below may overwrite it.
  const int ForkErrno = errno;
  // The parent must drop its write ends before it reads: with its own copy of Status[1] open, the
  // read below would not see end of file after a successful exec.
  for (int* Fd : {&NetFd, &Null, &Out[1], &Err[1], &Status[1]}) CloseFd(*Fd);
  int Code = 0;
  ssize_t Got = -1;
  if (Id > 0) {
    do {
      Got = read(Status[0], &Code, sizeof Code);
    } while (Got < 0 && errno == EINTR);
  }
  CloseFd(Status[0]);
  // A whole int means that the child failed before or at exec; zero bytes mean that the program
  // runs.
  if (Id < 0 || Got == static_cast<ssize_t>(sizeof Code)) {
    if (Id > 0) waitpid(Id, nullptr, 0);
    CloseFd(Out[0]);
    CloseFd(Err[0]);
    throw std::runtime_error("cannot start " + Argv[0] + ": " + std::strerror(Id < 0 ? ForkErrno : Code));
  }
  // The child has not been reaped yet, so Id still names it, and the pidfd keeps referring to this
  // process from here on.
  ProcessFd = static_cast<int>(syscall(SYS_pidfd_open, Id, 0));
  StopFd = eventfd(0, EFD_CLOEXEC);
  OutFd = Out[0];
  ErrFd = Err[0];
  // Read empties a pipe until it would block; on a blocking descriptor the reader would hang there
  // and miss StopFd.
  fcntl(OutFd, F_SETFL, O_NONBLOCK);
  fcntl(ErrFd, F_SETFL, O_NONBLOCK);
  if (ProcessFd < 0 || StopFd < 0) {
    const std::runtime_error Error = SystemError("cannot watch " + Argv[0]);
    kill(Id, SIGKILL);
    waitpid(Id, nullptr, 0);
    for (int* Fd : {&ProcessFd, &StopFd, &OutFd, &ErrFd}) CloseFd(*Fd);
    throw Error;
  }
  // Started last, since the thread uses the descriptors set above.
  Reader = std::thread([this] { Read(); });
}

TProcess::~TProcess() {
  // Wait also joins Reader; destroying a thread that is still joinable would end the test program.
  if (!Reaped) {
    kill(Id, SIGKILL);
    Wait(0);
  }
  CloseFd(ProcessFd);
}

void TProcess::Read() {
  pollfd Fds[3] = {{OutFd, POLLIN, 0}, {ErrFd, POLLIN, 0}, {StopFd, POLLIN, 0}};
  std::string* Texts[2] = {&OutText, &ErrText};
  bool Stop = false;
  // Ends when both pipes are closed or Wait signals StopFd. The signal is needed because a
  // grandchild may hold the pipes open after the process has ended, and end of file would then not
  // come.
  while (!Stop && (Fds[0].fd >= 0 || Fds[1].fd >= 0)) {
    if (poll(Fds, 3, -1) < 0 && errno != EINTR) break;
    Stop = Fds[2].revents != 0;
    // Draining both pipes after the stop signal collects the last output.
    for (int I = 0; I < 2; ++I) {
      if (Fds[I].fd < 0 || (!Stop && Fds[I].revents == 0)) continue;
      char Buffer[4096];
      ssize_t Got;
      while ((Got = read(Fds[I].fd, Buffer, sizeof Buffer)) > 0) {
        std::lock_guard<std::mutex> Lock(Mutex);
        Texts[I]->append(Buffer, static_cast<size_t>(Got));
      }
      // End of file or a real error retires the pipe: poll skips negative descriptors. EAGAIN only
      // means that it is empty for now.
      if (Got == 0 || (errno != EAGAIN && errno != EINTR)) Fds[I].fd = -1;
    }
    OutputChanged.notify_all();
  }
}

std::string TProcess::Stdout() {
  std::lock_guard<std::mutex> Lock(Mutex);
  return OutText;
}

std::string TProcess::Stderr() {
  std::lock_guard<std::mutex> Lock(Mutex);
  return ErrText;
}

bool TProcess::WaitForStdout(const std::string& Text, int TimeoutMs) {
  std::unique_lock<std::mutex> Lock(Mutex);
  // Read notifies after its rounds of reading, and the whole text is searched again each time, so
  // a Text that arrives in two pieces is still found.
  return OutputChanged.wait_for(Lock, std::chrono::milliseconds(TimeoutMs),
                                [&] { return OutText.find(Text) != std::string::npos; });
}

void TProcess::Signal(int Number) {
  // An ended but unreaped process keeps its pid; after reaping, the number may belong to another
  // one.
  if (!Reaped) kill(Id, Number);
}

bool TProcess::HasEnded() const {
  pollfd Fd{ProcessFd, POLLIN, 0};
  return Reaped || poll(&Fd, 1, 0) > 0;
}

TRunResult TProcess::Wait(int TimeoutMs) {
  // Later calls return the stored result, whatever their time-out.
  if (Reaped) return Result;
  const int64_t DeadlineNs = NowNs() + int64_t{TimeoutMs} * 1000000;
  pollfd Fd{ProcessFd, POLLIN, 0};
  int Ready = 0;
  for (;;) {
    // Rounded up to whole milliseconds: with 400000 ns left this gives 1, not 0, so poll sleeps
    // through the rest instead of spinning.
    const int64_t LeftMs = (DeadlineNs - NowNs() + 999999) / 1000000;
    Ready = poll(&Fd, 1, static_cast<int>(std::max<int64_t>(LeftMs, 0)));
    if (Ready > 0 || (Ready == 0 && LeftMs <= 0) || (Ready < 0 && errno != EINTR)) break;
  }
  Result.ElapsedMs = static_cast<int>((NowNs() - StartNs) / 1000000);
  // A failed poll is treated like a time-out; the kill keeps waitpid below from blocking on a
  // process that would run on.
  if (Ready <= 0) {
    Result.TimedOut = true;
    kill(Id, SIGKILL);
  }
  int Status = 0;
  while (waitpid(Id, &Status, 0) < 0 && errno == EINTR) {
  }
  Reaped = true;
  Result.ExitStatus = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;

  const uint64_t One = 1;
  // The process is dead by now, so what it wrote is already in the pipes, and the reader's last
  // round collects it.
  if (write(StopFd, &One, sizeof One) < 0) kill(Id, SIGKILL);  // cannot fail on a fresh eventfd
  // The join must come before the descriptors are closed, or the reader could read from a number
  // that has been given out again.
  Reader.join();
  for (int* Fd : {&StopFd, &OutFd, &ErrFd}) CloseFd(*Fd);
  Result.Stdout = Stdout();
  Result.Stderr = Stderr();
  return Result;
}

TSimSocket::TSimSocket(const std::string& Namespace, const std::string& Ip, const std::string& FileBase,
                       std::vector<std::string> Options)
    : Address(Ip), LogPath(FileBase + ".log") {
  const std::string ReadyPath = FileBase + ".ready";
  std::vector<std::string> Argv{SocketSimPath()};
  Argv.insert(Argv.end(), Options.begin(), Options.end());
  Argv.insert(Argv.end(), {"--log", LogPath, "--ready", ReadyPath});
  Process = StartTool(Namespace, Argv, ReadyPath);
}

TSimSocket::~TSimSocket() { Kill(); }

std::vector<TLoggedDatagram> TSimSocket::Received() const {
  std::vector<TLoggedDatagram> Datagrams;
  std::ifstream Log(LogPath);
  std::string Line;
  // The simulator flushes whole lines; a line still being written has no end yet.
  while (std::getline(Log, Line) && !Log.eof()) {
    const size_t Space = Line.find(' ');
    const size_t Colon = Line.rfind(':', Space);
    // Skips other lines, such as those starting with "button ", which have no colon before their
    // first space.
    if (Space == std::string::npos || Colon == std::string::npos) continue;
    Datagrams.push_back(
        {Line.substr(0, Colon), std::atoi(Line.substr(Colon + 1, Space - Colon - 1).c_str()), Line.substr(Space + 1)});
  }
  return Datagrams;
}

std::vector<TLoggedDatagram> TSimSocket::WaitForReceived(size_t Count, int TimeoutMs) const {
  std::vector<TLoggedDatagram> Datagrams = Received();
  // Reads the whole log anew every 5 ms. After the time-out the result may hold fewer than Count
  // datagrams, so the caller must check its size.
  for (int Waited = 0; Datagrams.size() < Count && Waited < TimeoutMs; Waited += 5) {
    SleepMs(5);
    Datagrams = Received();
  }
  return Datagrams;
}

bool TSimSocket::PressButton(int TimeoutMs) {
  // Counts over the socket's life, like the log: the third press waits for three "button" lines. A
  // press that timed out still counts.
  ++Presses;
  Process->Signal(SIGUSR1);
  // The simulator logs each press as a line "button ..." once it is done.
  auto Pressed = [this] {
    std::ifstream Log(LogPath);
    std::string Line;
    int Count = 0;
    while (std::getline(Log, Line) && !Log.eof()) Count += Line.starts_with("button ") ? 1 : 0;
    return Count >= Presses;
  };
  for (int Waited = 0; !Pressed(); Waited += 5) {
    if (Waited >= TimeoutMs) return false;
    SleepMs(5);
  }
  return true;
}

int TSimSocket::Kill() {
  // May be called again, as the destructor does after an explicit Kill: the signal is then skipped
  // and the stored status returned. A simulator that ignores SIGTERM for 3 seconds is killed and
  // gives -1.
  Process->Signal(SIGTERM);
  return Process->Wait(3000).ExitStatus;
}

TSimLan::TSimLan(int SocketCount) : TSimLan(SocketCount, std::nullopt) {}

// The explicit optional selects the private constructor; passing Link as it is would select this
// one again.
TSimLan::TSimLan(int SocketCount, const TLossyLink& Link) : TSimLan(SocketCount, std::optional<TLossyLink>(Link)) {}

TSimLan::TSimLan(int SocketCount, const std::optional<TLossyLink>& Link) : SocketCount(SocketCount) {
  // Tells apart the LANs of one process: pid 123 makes "vl123n0", then "vl123n1".
  static std::atomic<int> Instances{0};
  // "vl" and the owner's pid: the LAN script clears away LANs of dead owners.
  Name = "vl" + std::to_string(getpid()) + "n" + std::to_string(Instances++);
  RemoveStaleDirectories();
  Directory = std::string(kTemporaryDirectory) + "/" + kTemporaryName + Name;
  std::error_code Error;
  std::filesystem::remove_all(Directory, Error);  // left by a dead process with our pid
  if (!std::filesystem::create_directory(Directory, Error)) {
    throw std::runtime_error("cannot make " + Directory + ": " + Error.message());
  }
  // "up" first removes the LANs of dead owners.
  std::vector<std::string> Arguments{"up", Name, std::to_string(SocketCount)};
  if (Link) Arguments.push_back("relay");
  const TRunResult Up = RunSimLan(Arguments);
  if (Up.ExitStatus != 0) {
    std::error_code Ignored;
    std::filesystem::remove_all(Directory, Ignored);
    throw std::runtime_error("cannot set up the simulated LAN " + Name + ": " + Up.Stderr);
  }
  if (!Link) return;
  const std::string ReadyPath = Directory + "/relay.ready";
  try {
    Relay = StartTool(Name + "-r", {LossRelayPath(), "--between", "c", "lan", "--loss", std::to_string(Link->LossPercent),
                                    "--delay-ms", std::to_string(Link->DelayMs), "--jitter-ms",
                                    std::to_string(Link->JitterMs), "--seed", std::to_string(Link->Seed), "--ready",
                                    ReadyPath},
                      ReadyPath);
  } catch (...) {
    // No destructor runs for an object whose constructor throws, so the namespaces and the
    // directory are removed here.
    RunSimLan({"down", Name});
    std::error_code Ignored;
    std::filesystem::remove_all(Directory, Ignored);
    throw;
  }
}

std::string TSimLan::StopRelay() {
  if (!Relay) return "";
  Relay->Signal(SIGTERM);
  const TRunResult Result = Relay->Wait(5000);
  Relay.reset();
  // Only the first line is the report. Without a line break End is npos, and substr returns the
  // whole text.
  const std::size_t End = Result.Stdout.find('\n');
  return Result.Stdout.substr(0, End);
}

TSimLan::~TSimLan() {
  // The relay is ended before its namespace is removed. The thread then returns to its original
  // namespace, because the script runs in the caller's and a thread left inside would keep the
  // controller's namespace alive.
  Relay.reset();
  if (OriginalNetFd >= 0) {
    setns(OriginalNetFd, CLONE_NEWNET);
    CloseFd(OriginalNetFd);
  }
  RunSimLan({"down", Name});
  std::error_code Ignored;
  std::filesystem::remove_all(Directory, Ignored);
}

std::string TSimLan::SocketNamespace(int Index) const { return Name + "-s" + std::to_string(Index); }

// Index 1 is 192.0.2.11.
std::string TSimLan::SocketIp(int Index) const { return "192.0.2." + std::to_string(10 + Index); }

void TSimLan::EnterController() {
  // A second call must not run on: it would save the controller's namespace as the original one.
  if (OriginalNetFd >= 0) return;
  const int Original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int Target = open(("/run/netns/" + Controller()).c_str(), O_RDONLY | O_CLOEXEC);
  const bool Entered = Original >= 0 && Target >= 0 && setns(Target, CLONE_NEWNET) == 0;
  // Kept for the message, since the close calls below may change errno.
  const int Code = errno;
  if (Target >= 0) close(Target);
  if (!Entered) {
    if (Original >= 0) close(Original);
    throw std::runtime_error("cannot enter namespace " + Controller() + ": " + std::strerror(Code));
  }
  // Stored before the check, so that the destructor can move the thread back even when the check
  // throws.
  OriginalNetFd = Original;
  if (!IsInSimulatedLan()) throw std::runtime_error("not inside the simulated LAN after entering it");
}

std::unique_ptr<TSimSocket> TSimLan::StartSocket(int Index, std::vector<std::string> Options) {
  if (Index < 1 || Index > SocketCount) throw std::runtime_error("no socket " + std::to_string(Index));
  // The running number gives a socket started again fresh files; it would otherwise find the ready
  // file of its predecessor and count as started too early.
  const std::string FileBase = Directory + "/s" + std::to_string(Index) + "-" + std::to_string(SocketsStarted++);
  return std::make_unique<TSimSocket>(SocketNamespace(Index), SocketIp(Index), FileBase, std::move(Options));
}

TRunResult TSimLan::RunInController(const std::vector<std::string>& Argv, int TimeoutMs) {
  return TProcess(Controller(), Argv).Wait(TimeoutMs);
}

std::unique_ptr<TProcess> TSimLan::SpawnInController(const std::vector<std::string>& Argv) {
  return std::make_unique<TProcess>(Controller(), Argv);
}

std::string ControlStates(const TSimSocket& Socket) {
  std::string States;
  for (const TLoggedDatagram& Datagram : Socket.Received()) {
    // Two hex digits make a byte, so offset 8 is the fifth byte; requests without 6463 there are
    // passed over.
    if (Datagram.Hex.substr(8, 4) != "6463") continue;
    const char State = Datagram.Hex.back();
    // Only changes are kept: requests ending in 1, 1, 0 give "10".
    if (States.empty() || States.back() != State) States += State;
  }
  return States;
}
