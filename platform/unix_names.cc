/*
 * Finds out which process holds an abstract socket name, and binds such names. ReadBoundNames
 * gives each name with its socket's inode, and FindNameHolder takes both: it first connects to the
 * name and asks for the peer's credentials, then searches the descriptors under /proc for the
 * inode. Binding and connecting build their address with the same helper, so both mean the same
 * name. Nothing is kept between calls, so an answer may be outdated once the process ends or
 * closes its socket.
 */
#include "platform/unix_names.h"

#include <dirent.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// The address of abstract name Name, and its length.
socklen_t AbstractAddress(const std::string& Name, sockaddr_un& Address) {
  Address = sockaddr_un{};
  Address.sun_family = AF_UNIX;
  // At most 107 bytes of Name fit; longer names that agree in those bytes give the same address.
  const std::size_t Length = std::min(Name.size(), sizeof(Address.sun_path) - 1);
  // sun_path[0] stays 0: an abstract name, without a file.
  std::memcpy(Address.sun_path + 1, Name.data(), Length);
  // Every byte within the length belongs to an abstract name, zeros too, so only the bytes used
  // are counted: "abc" gives 2 + 1 + 3 = 6.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Length);
}

// Closes its descriptor.
struct TFd {
  int Fd;
  ~TFd() {
    if (Fd >= 0) close(Fd);
  }
};

pid_t PeerOfListener(const std::string& Name) {
  // Non-blocking, so that a listener with a full backlog makes connect fail instead of wait.
  TFd Socket{socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
  if (Socket.Fd < 0) return 0;
  sockaddr_un Address;
  const socklen_t Size = AbstractAddress(Name, Address);
  if (connect(Socket.Fd, reinterpret_cast<const sockaddr*>(&Address), Size) != 0) return 0;
  ucred Credentials{};
  socklen_t Length = sizeof(Credentials);
  if (getsockopt(Socket.Fd, SOL_SOCKET, SO_PEERCRED, &Credentials, &Length) != 0) return 0;
  // The kernel reports pid 0 for a peer outside the caller's PID namespace.
  return Credentials.pid > 0 ? Credentials.pid : 0;
}

bool IsNumber(const char* Text) {
  if (*Text == '\0') return false;
  for (; *Text != '\0'; ++Text) {
    if (*Text < '0' || *Text > '9') return false;
  }
  return true;
}

// The process with a descriptor of socket Inode open; 0 when none is seen.
pid_t OwnerOfSocket(uint64_t Inode) {
  const std::string Wanted = "socket:[" + std::to_string(Inode) + "]";
  DIR* Processes = opendir("/proc");
  if (Processes == nullptr) return 0;
  pid_t Found = 0;
  while (Found == 0) {
    const dirent* Process = readdir(Processes);
    if (Process == nullptr) break;
    if (!IsNumber(Process->d_name)) continue;
    const std::string FdDir = std::string("/proc/") + Process->d_name + "/fd";
    DIR* Fds = opendir(FdDir.c_str());
    // The process has ended or its descriptors may not be read; the search goes on with the next.
    if (Fds == nullptr) continue;
    while (const dirent* Fd = readdir(Fds)) {
      if (!IsNumber(Fd->d_name)) continue;
      char Target[64];
      // readlink adds no terminating zero, hence the explicit length. A longer target is cut to 63
      // bytes and cannot match, as Wanted has at most 29.
      const ssize_t Length = readlink((FdDir + "/" + Fd->d_name).c_str(), Target, sizeof(Target) - 1);
      if (Length > 0 && std::string(Target, static_cast<std::size_t>(Length)) == Wanted) {
        Found = static_cast<pid_t>(std::stol(Process->d_name));
        // Leaves the inner loop only; Found ends the outer one, so both directories get closed.
        break;
      }
    }
    closedir(Fds);
  }
  closedir(Processes);
  return Found;
}

// The state letter of process Pid from /proc/PID/stat; 0 when unreadable.
char StateOf(pid_t Pid) {
  std::ifstream Stat("/proc/" + std::to_string(Pid) + "/stat");
  std::string Text;
  if (!std::getline(Stat, Text)) return 0;
  // "PID (COMMAND) STATE ...": the command may hold blanks and ")".
  const std::size_t Close = Text.rfind(')');
  // In "42 (a) b) S 1" the last ")" is at 8 and the state at 10.
  if (Close == std::string::npos || Close + 2 >= Text.size()) return 0;
  return Text[Close + 2];
}

}  // namespace

std::optional<std::vector<TBoundName>> ReadBoundNames(const std::string& Prefix) {
  std::ifstream Table("/proc/net/unix");
  if (!Table) return std::nullopt;
  std::vector<TBoundName> Names;
  std::string Line;
  std::getline(Table, Line);  // the column titles
  // The table shows the leading zero byte as "@".
  const std::string Wanted = "@" + Prefix;
  while (std::getline(Table, Line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream Fields(Line);
    std::string Num, RefCount, Protocol, Flags, Type, State, Path;
    uint64_t Inode = 0;
    // Sockets without a name have no Path, so reading it fails and skips them.
    if (!(Fields >> Num >> RefCount >> Protocol >> Flags >> Type >> State >> Inode >> Path)) continue;
    if (Path.compare(0, Wanted.size(), Wanted) != 0) continue;
    Names.push_back({Path.substr(1), Inode, Type == "0001"});
  }
  return Names;
}

bool IsProcessStopped(pid_t Pid) {
  const char State = StateOf(Pid);
  return State == 'T' || State == 't';
}

TProcessView ViewProcess(pid_t Pid) {
  TProcessView View;
  View.Pid = Pid;
  if (Pid <= 0) return View;
  std::ifstream Comm("/proc/" + std::to_string(Pid) + "/comm");
  std::getline(Comm, View.Program);
  View.Stopped = IsProcessStopped(Pid);
  return View;
}

pid_t FindNameHolder(const std::string& Name, uint64_t Inode) {
  if (const pid_t Pid = PeerOfListener(Name)) return Pid;
  return Inode == 0 ? 0 : OwnerOfSocket(Inode);
}

int BindAbstractName(const std::string& Name, int Type) {
  const int Fd = socket(AF_UNIX, Type | SOCK_CLOEXEC, 0);
  if (Fd < 0) return -1;
  sockaddr_un Address;
  const socklen_t Size = AbstractAddress(Name, Address);
  if (bind(Fd, reinterpret_cast<const sockaddr*>(&Address), Size) != 0 ||
      (Type == SOCK_STREAM && listen(Fd, SOMAXCONN) != 0)) {
    // close may change errno, which the caller reads.
    const int Code = errno;
    close(Fd);
    errno = Code;
    return -1;
  }
  return Fd;
}
