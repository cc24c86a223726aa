#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {
std::mutex OutputMutex;  // keeps concurrent lines whole
}  // namespace

void WriteOut(const std::string& Text) {
  std::lock_guard<std::mutex> Lock(OutputMutex);
  const char* Data = Text.data();
  std::size_t Left = Text.size();
  while (Left > 0) {
    ssize_t Written = ::write(STDOUT_FILENO, Data, Left);
    if (Written < 0 && errno == EINTR) continue;
    if (Written <= 0) {
      throw EInOutError(std::string("I/O error: ") + (Written < 0 ? std::strerror(errno) : "nothing written"));
    }
    Data += Written;
    Left -= static_cast<std::size_t>(Written);
  }
}

void WriteLine(const std::string& Text) { WriteOut(Text + "\n"); }
