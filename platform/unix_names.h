// What the kernel tells about abstract UNIX socket names and the processes
// that hold them, for the turn at a UDP port (platform/port_turn.h): which
// names under a prefix are bound in this network namespace, which process
// holds a name, and what that process is called and whether it is stopped.
//
// Every function reads /proc (and, for a holder, asks the kernel for a
// listening socket's credentials); none of them waits. A view that the
// system does not allow (a confined service sees only its own processes)
// gives "unknown" instead of an error. Reentrant; safe from any thread.
#ifndef VOLO_PLATFORM_UNIX_NAMES_H_
#define VOLO_PLATFORM_UNIX_NAMES_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One bound abstract name, as /proc/net/unix lists it.
struct TBoundName {
  std::string Name;    // without the leading zero byte
  uint64_t Inode = 0;  // of the socket that holds it
  bool Stream = false; // SOCK_STREAM (else another type)
};

// The abstract names bound in the caller's network namespace that begin
// with Prefix; nothing when /proc/net/unix cannot be read.
std::optional<std::vector<TBoundName>> ReadBoundNames(const std::string& Prefix);

// A process as far as the caller may see it.
struct TProcessView {
  pid_t Pid = 0;         // 0: not known
  std::string Program;   // its command name ("VoloCtl"); empty when hidden
  bool Stopped = false;  // stopped by a signal or a tracer
};

// Name and state of process Pid; Program stays empty when /proc hides it.
TProcessView ViewProcess(pid_t Pid);

// True when process Pid is stopped (by SIGSTOP, SIGTSTP or a tracer).
bool IsProcessStopped(pid_t Pid);

// The process that holds the abstract name Name: the credentials of a
// stream socket listening there, or else the process that has a descriptor
// of socket Inode open. 0 when neither can be found out.
pid_t FindNameHolder(const std::string& Name, uint64_t Inode);

// Binds the abstract name Name with a socket of Type (SOCK_DGRAM or
// SOCK_STREAM; a stream socket also listens). The descriptor, or -1 with
// errno set (EADDRINUSE when the name is taken).
int BindAbstractName(const std::string& Name, int Type);

#endif  // VOLO_PLATFORM_UNIX_NAMES_H_
