// A shim for fault tests, loaded with LD_PRELOAD: closing a chosen UNIX
// socket takes a while, as on a loaded machine where a thread may lose the
// processor between two closes.
//
//   VOLO_SLOW_CLOSE_OF  the start of the abstract socket names whose sockets
//                       close slowly; unset or empty: every close is as usual
//   VOLO_SLOW_CLOSE_MS  how long such a close waits before it closes the
//                       socket (default 300)
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "tests/shims/shim_support.h"

namespace {

using TClose = int (*)(int);

// Whether Fd is a UNIX socket bound to an abstract name that starts with Wanted.
bool IsNamedSocket(int Fd, const char* Wanted) {
  sockaddr_un Address{};
  socklen_t Size = sizeof(Address);
  if (getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Size) != 0 || Address.sun_family != AF_UNIX) {
    return false;
  }
  const std::size_t Path = offsetof(sockaddr_un, sun_path);
  if (Size <= Path + 1 || Address.sun_path[0] != '\0') return false;
  const std::size_t Length = Size - Path - 1;
  const std::size_t WantedLength = std::strlen(Wanted);
  return Length >= WantedLength && std::memcmp(Address.sun_path + 1, Wanted, WantedLength) == 0;
}

}  // namespace

extern "C" int close(int Fd) {
  static const TClose kReal = reinterpret_cast<TClose>(dlsym(RTLD_NEXT, "close"));
  const char* Wanted = std::getenv("VOLO_SLOW_CLOSE_OF");
  if (Wanted != nullptr && *Wanted != '\0') {
    const int Saved = errno;  // getsockname may set it
    if (IsNamedSocket(Fd, Wanted)) ShimSleep(ShimSetting("VOLO_SLOW_CLOSE_MS", 300));
    errno = Saved;
  }
  return kReal(Fd);
}
