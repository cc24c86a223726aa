/*
 * Moves the calling thread into a new network namespace and turns on its loopback through two
 * ioctl calls on a throwaway socket, reporting failures as exceptions built from errno.
 */
#include "tests/fuzz/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

std::runtime_error SystemError(const std::string& What) {
  return std::runtime_error(What + ": " + std::strerror(errno));
}

}  // namespace

void EnterPrivateNetwork() {
  if (unshare(CLONE_NEWNET) != 0) throw SystemError("cannot make a network namespace (run as root)");
  const int Fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw SystemError("cannot open a socket");
  ifreq Request{};
  std::strncpy(Request.ifr_name, "lo", IFNAMSIZ - 1);
  bool Up = ioctl(Fd, SIOCGIFFLAGS, &Request) == 0;
  if (Up) {
    Request.ifr_flags = static_cast<short>(Request.ifr_flags | IFF_UP);
    Up = ioctl(Fd, SIOCSIFFLAGS, &Request) == 0;
  }
  // close may overwrite errno, so the ioctl's code is saved here and put back before SystemError
  // reads it.
  const int Code = errno;
  close(Fd);
  if (!Up) {
    errno = Code;
    throw SystemError("cannot bring the loopback up");
  }
}
