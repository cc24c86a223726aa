/*
 * Makes an output that blocks its writer, either a named pipe filled to the brim or a
 * pseudo-terminal stopped by a typed XOFF. The constructor sets up the blockage, and a shell
 * wrapper then points a command's standard output at the path. Releasing it drains the pipe or
 * types XON, and later reads add to one buffer that holds all output so far.
 */
#include "tests/support/blocked_output.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace {

constexpr char kFiller = '\x01';
constexpr char kPause = '\x13';   // Ctrl-S
constexpr char kResume = '\x11';  // Ctrl-Q

// Reads errno, so call it right after the failed call, before another can change it.
std::runtime_error Failure(const std::string& What) {
  return std::runtime_error("blocked output: " + What + ": " + std::strerror(errno));
}

}  // namespace

TBlockedOutput::TBlockedOutput(TKind Kind) : Kind(Kind) {
  if (Kind == TKind::kFullPipe) {
    char Template[] = "/tmp/volo-output-XXXXXX";
    if (mkdtemp(Template) == nullptr) throw Failure("mkdtemp");
    Directory = Template;
    Path = Directory + "/pipe";
    if (mkfifo(Path.c_str(), 0600) != 0) throw Failure("mkfifo");
    // The read end must come first: a non-blocking open for writing fails with ENXIO while a FIFO
    // has no reader.
    ReadFd = open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int WriteFd = open(Path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (ReadFd < 0 || WriteFd < 0) throw Failure("open the pipe");
    // The buffer stays full while the read end is open: the next writer waits.
    const std::string Block(4096, kFiller);
    // The write end is non-blocking, so a full pipe ends this loop with an error instead of
    // hanging it.
    while (write(WriteFd, Block.data(), Block.size()) > 0) {
    }
    close(WriteFd);
    return;
  }
  ReadFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (ReadFd < 0 || grantpt(ReadFd) != 0 || unlockpt(ReadFd) != 0) throw Failure("posix_openpt");
  Path = ptsname(ReadFd);
  SlaveFd = open(Path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (SlaveFd < 0) throw Failure("open the terminal");
  termios Settings{};
  tcgetattr(SlaveFd, &Settings);
  Settings.c_iflag |= IXON;
  Settings.c_lflag &= static_cast<tcflag_t>(~ECHO);
  tcsetattr(SlaveFd, TCSANOW, &Settings);
  // As a user pauses a terminal: Ctrl-S typed into it.
  if (write(ReadFd, &kPause, 1) != 1) throw Failure("pause the terminal");
  // Lets the read loop in Written stop once nothing is waiting.
  fcntl(ReadFd, F_SETFL, O_NONBLOCK);
}

TBlockedOutput::~TBlockedOutput() {
  if (ReadFd >= 0) close(ReadFd);
  if (SlaveFd >= 0) close(SlaveFd);
  if (!Directory.empty()) {
    std::error_code Ignored;
    std::filesystem::remove_all(Directory, Ignored);
  }
}

std::vector<std::string> TBlockedOutput::RedirectedTo(const std::vector<std::string>& Argv) const {
  // "sh" fills $0 and Path becomes $1; after the shift, "$@" is exactly Argv, so its arguments
  // need no quoting. exec keeps the process ID.
  std::vector<std::string> Shell = {"/bin/sh", "-c", "target=$1; shift; exec \"$@\" >\"$target\"", "sh", Path};
  Shell.insert(Shell.end(), Argv.begin(), Argv.end());
  return Shell;
}

void TBlockedOutput::Release() {
  if (Kind == TKind::kPausedTerminal && write(ReadFd, &kResume, 1) != 1) throw Failure("resume the terminal");
  // The returned text can be dropped, since Text keeps it for later calls.
  Written();
}

std::string TBlockedOutput::Written() {
  char Buffer[4096];
  for (;;) {
    const ssize_t Got = read(ReadFd, Buffer, sizeof Buffer);
    if (Got <= 0) break;
    Text.append(Buffer, static_cast<std::size_t>(Got));
  }
  std::string Shown = Text;
  // Only the copy is filtered; Text stays raw.
  Shown.erase(std::remove(Shown.begin(), Shown.end(), kFiller), Shown.end());
  // A terminal turns each line feed into CR LF.
  Shown.erase(std::remove(Shown.begin(), Shown.end(), '\r'), Shown.end());
  return Shown;
}

void PrintTo(TBlockedOutput::TKind Kind, std::ostream* Out) {
  *Out << (Kind == TBlockedOutput::TKind::kFullPipe ? "FullPipe" : "PausedTerminal");
}
