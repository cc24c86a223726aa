#include "platform/service_readiness.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

bool NotifyServiceManager(const std::string& State) {
  const char* Name = std::getenv("NOTIFY_SOCKET");
  if (Name == nullptr) return false;
  const std::size_t Length = std::strlen(Name);
  // A path or an abstract name, and room for it: the path's terminating zero
  // is not needed, as the address's length is given.
  if ((Name[0] != '/' && Name[0] != '@') || Length < 2 || Length > sizeof(sockaddr_un::sun_path)) return false;
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  std::memcpy(Address.sun_path, Name, Length);
  if (Name[0] == '@') Address.sun_path[0] = '\0';  // the abstract namespace
  const auto AddressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Length);

  const int Fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return false;
  ssize_t Sent;
  do {
    Sent = ::sendto(Fd, State.data(), State.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&Address),
                    AddressLength);
  } while (Sent < 0 && errno == EINTR);
  ::close(Fd);
  return Sent == static_cast<ssize_t>(State.size());
}

bool NotifyServiceReady() { return NotifyServiceManager("READY=1"); }
