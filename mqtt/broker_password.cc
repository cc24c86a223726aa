#include "mqtt/broker_password.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

std::string Fault(const std::string& Path, const std::string& What) {
  return "broker password file " + Path + ": " + What;
}

// Closes the descriptor it holds.
class TFileDescriptor {
 public:
  explicit TFileDescriptor(int AHandle) : Handle(AHandle) {}
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  ~TFileDescriptor() {
    if (Handle >= 0) ::close(Handle);
  }
  int Get() const { return Handle; }

 private:
  const int Handle;
};

}  // namespace

std::string ReadPasswordFile(const std::string& Path) {
  const TFileDescriptor File(::open(Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (File.Get() < 0) throw EBrokerPasswordError(Fault(Path, std::string("cannot be opened: ") + std::strerror(errno)));
  struct stat Status {};
  if (::fstat(File.Get(), &Status) != 0) {
    throw EBrokerPasswordError(Fault(Path, std::string("cannot be read: ") + std::strerror(errno)));
  }
  if (!S_ISREG(Status.st_mode)) throw EBrokerPasswordError(Fault(Path, "not a regular file"));
  std::string Text;
  char Buffer[1024];
  for (;;) {
    const ssize_t Count = ::read(File.Get(), Buffer, sizeof Buffer);
    if (Count < 0 && errno == EINTR) continue;
    if (Count < 0) throw EBrokerPasswordError(Fault(Path, std::string("cannot be read: ") + std::strerror(errno)));
    if (Count == 0) break;
    Text.append(Buffer, static_cast<std::size_t>(Count));
    // The size may grow while it is read: the bound holds for what is read.
    if (Text.size() > kMaxPasswordFileSize) {
      throw EBrokerPasswordError(Fault(Path, "larger than " + std::to_string(kMaxPasswordFileSize) + " bytes"));
    }
  }
  if (Text.ends_with('\n')) Text.pop_back();
  if (Text.find('\n') != std::string::npos) {
    throw EBrokerPasswordError(Fault(Path, "holds more than one line: write the password alone on one"));
  }
  if (Text.find('\0') != std::string::npos) throw EBrokerPasswordError(Fault(Path, "holds a NUL byte"));
  return Text;
}

std::optional<std::string> BrokerPassword(const std::string& PasswordFile) {
  std::string Password;
  if (!PasswordFile.empty()) {
    Password = ReadPasswordFile(PasswordFile);
  } else {
    const char* Directory = std::getenv("CREDENTIALS_DIRECTORY");
    if (Directory == nullptr || *Directory == '\0') return std::nullopt;
    const std::string Path = std::string(Directory) + "/" + kBrokerCredentialName;
    if (::access(Path.c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
    Password = ReadPasswordFile(Path);
    if (Password == kNoBrokerPassword) return std::nullopt;
  }
  if (Password.empty()) return std::nullopt;
  return Password;
}
