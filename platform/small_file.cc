/*
 * Opens, checks and reads a file through one descriptor, so the type tested is that of the very
 * file read, and reports failed system calls in the result.
 */
#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// An open descriptor, closed with its owner; Fd is negative when the open failed.
struct TDescriptor {
  explicit TDescriptor(int Fd) : Fd(Fd) {}
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;
  ~TDescriptor() {
    if (Fd >= 0) ::close(Fd);
  }
  const int Fd;
};

}  // namespace

TSmallFile ReadSmallFile(const std::string& Path, std::size_t MaxSize) {
  TSmallFile Result;
  const TDescriptor File(::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (File.Fd < 0) {
    Result.Fault = TSmallFile::kCannotOpen;
    // Taken before File's destructor runs.
    Result.Error = errno;
    return Result;
  }
  struct stat Status {};
  if (::fstat(File.Fd, &Status) != 0) {
    Result.Fault = TSmallFile::kCannotRead;
    Result.Error = errno;
    return Result;
  }
  if (!S_ISREG(Status.st_mode)) {
    Result.Fault = TSmallFile::kNotRegular;
    Result.Mode = Status.st_mode;
    return Result;
  }
  // One byte more than allowed: with MaxSize 100, a file of 100 bytes ends at a read of 0 with
  // Size 100, while a longer one fills all 101 and is refused below.
  Result.Text.assign(MaxSize + 1, '\0');
  std::size_t Size = 0;
  while (Size < Result.Text.size()) {
    const ssize_t Count = ::read(File.Fd, Result.Text.data() + Size, Result.Text.size() - Size);
    if (Count < 0 && errno == EINTR) continue;
    if (Count < 0) {
      // Replaces the whole result, so a read that fails midway leaves no partial text.
      Result = TSmallFile{TSmallFile::kCannotRead, errno, 0, {}};
      return Result;
    }
    if (Count == 0) break;
    Size += static_cast<std::size_t>(Count);
  }
  if (Size > MaxSize) return TSmallFile{TSmallFile::kTooLarge, 0, 0, {}};
  Result.Text.resize(Size);
  return Result;
}
